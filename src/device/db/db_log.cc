/*
 * Maps each database channel value to a log item, and uses that item both to test the switch and
 * to print, so the two cannot disagree about the channel.
 */
#include "device/db/db_log.h"

#include <cstdarg>

#include "engine/log_item.h"
#include "engine/registered_parameters.h"

namespace oxa::db {
namespace {

// One channel per table class for the whole process: every instance shares
// the switch "module:<name>".
OXA_DEFINE_LOG_ITEM(module_NextHopSqliteDB, 4, "module", "NextHopSqliteDB", 0);
OXA_DEFINE_LOG_ITEM(module_TableHostConnKeySqlite, 4, "module", "TableHostConnKeySqlite", 0);

LogItem& Channel(DbLogChannel channel) {
  switch (channel) {
    case DbLogChannel::kDatabase:
      // The parameter named channel does not hide the namespace here, since lookup before "::"
      // ignores variables.
      return channel::module_Database();
    case DbLogChannel::kNextHop:
      return module_NextHopSqliteDB();
    case DbLogChannel::kHostConnKey:
      // Leaves the switch for the final return, which also covers a value outside the enum.
      break;
  }
  return module_TableHostConnKeySqlite();
}

}  // namespace

bool DbChannelEnabled(DbLogChannel channel) { return Channel(channel).IsEnabled(); }

void DbChannelPrintf(DbLogChannel channel, const char* file, int line,
                     const char* format, ...) {
  va_list args;
  va_start(args, format);
  // Printing does not test the switch here; DB_CHANNEL_LOG does that before the call.
  Channel(channel).VPrintf(file, line, nullptr, nullptr, format, args);
  va_end(args);
}

}  // namespace oxa::db
