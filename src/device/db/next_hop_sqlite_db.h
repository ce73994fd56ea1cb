// The two running packet-number hops of each transport connection (table
// next_hop), kept so that they survive a restart.
#ifndef DEVICE_DB_NEXT_HOP_SQLITE_DB_H_
#define DEVICE_DB_NEXT_HOP_SQLITE_DB_H_

#include <cstdint>

namespace SQLite {
class Database;
}

namespace oxa {

struct NextHopInfo {
  uint64_t connection_id = 0;
  uint64_t next_send_hop = 0;
  uint64_t next_recv_hop = 0;
};

class NextHopSqliteDB {
 public:
  // |db| stays owned and open by the creator. The CREATE statement throws.
  explicit NextHopSqliteDB(SQLite::Database* db);
  ~NextHopSqliteDB();
  NextHopSqliteDB(const NextHopSqliteDB&) = delete;
  NextHopSqliteDB& operator=(const NextHopSqliteDB&) = delete;

  // 0, or -1 (also for an existing connection id).
  int32_t AddNextHopInfo(const NextHopInfo& record);
  // 0 with |record| filled; -1 when there is no row (|record| untouched) or
  // on failure.
  int32_t GetNextHopInfo(uint64_t connection_id, NextHopInfo* record);
  // 0 also when no row matched, or -1.
  int32_t UpdateNextHopInfo(const NextHopInfo& record);
  // 0 also when no row matched, or -1.
  int32_t DeleteNextHopInfo(uint64_t connection_id);
  // The first save of either hop creates the row with the other hop 0.
  bool SaveNextSendHop(uint64_t connection_id, uint64_t hop);
  bool SaveNextRecvHop(uint64_t connection_id, uint64_t hop);

 private:
  bool SaveHop(uint64_t connection_id, uint64_t hop, bool send);

  SQLite::Database* db_;
};

}  // namespace oxa

#endif  // DEVICE_DB_NEXT_HOP_SQLITE_DB_H_
