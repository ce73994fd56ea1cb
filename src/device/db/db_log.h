// The one logging seam of the database library. Channel lines (the
// "module" log channels "Database", "NextHopSqliteDB" and
// "TableHostConnKeySqlite", off by default) go through DB_CHANNEL_LOG; plain
// info and verbose lines use base LOG/VLOG directly. Values of keys, host
// configuration attributes and bootstrap attributes never reach either.
#ifndef DEVICE_DB_DB_LOG_H_
#define DEVICE_DB_DB_LOG_H_

namespace oxa::db {

enum class DbLogChannel {
  kDatabase,       // "module" / "Database"
  kNextHop,        // "module" / "NextHopSqliteDB"
  kHostConnKey,    // "module" / "TableHostConnKeySqlite"
};

bool DbChannelEnabled(DbLogChannel channel);

// Writes one printf-formatted line to |channel| (callers test it first).
void DbChannelPrintf(DbLogChannel channel, const char* file, int line,
                     const char* format, ...)
    __attribute__((format(printf, 4, 5)));

}  // namespace oxa::db

// The arguments are not evaluated while the channel is off.
#define DB_CHANNEL_LOG(channel, ...)                                      \
  do {                                                                    \
    if (::oxa::db::DbChannelEnabled(channel))                             \
      ::oxa::db::DbChannelPrintf(channel, __FILE__, __LINE__, __VA_ARGS__); \
  } while (0)

#endif  // DEVICE_DB_DB_LOG_H_
