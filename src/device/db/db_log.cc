#include "device/db/db_log.h"

#include <cstdarg>
#include <cstdio>

#include "base/logging.h"

namespace oxa::db {
namespace {

struct ChannelInfo {
  const char* group;
  const char* name;
};

const ChannelInfo& Info(DbLogChannel channel) {
  static const ChannelInfo kDatabase{"module", "Database"};
  static const ChannelInfo kNextHop{"module", "NextHopSqliteDB"};
  static const ChannelInfo kHostConnKey{"module", "TableHostConnKeySqlite"};
  switch (channel) {
    case DbLogChannel::kDatabase:
      return kDatabase;
    case DbLogChannel::kNextHop:
      return kNextHop;
    case DbLogChannel::kHostConnKey:
      break;
  }
  return kHostConnKey;
}

}  // namespace

// Until the engine's switchable channels are linked in, a channel counts as
// on while verbose level 1 is shown, and its lines go to the base log.
bool DbChannelEnabled(DbLogChannel) { return base::VlogIsOn(1); }

void DbChannelPrintf(DbLogChannel channel, const char* file, int line,
                     const char* format, ...) {
  char buffer[2048];
  va_list args;
  va_start(args, format);
  vsnprintf(buffer, sizeof(buffer), format, args);
  va_end(args);
  const ChannelInfo& info = Info(channel);
  ::base::LogMessage(file, line, -1).stream()
      << "[" << info.group << ":" << info.name << "] [INNER] " << buffer;
}

}  // namespace oxa::db
