/*
 * Keeps connection keys and next-hop values in memory, one row per connection id, with lock_ taken
 * by the public operations. Most saves create a missing row, so a row may exist with some or all
 * of its values unset. Loads therefore test the value they need, an empty key or a clear has_hops
 * counting as absent. Keys are overwritten with zeros before a row is deleted or the database is
 * destroyed.
 */
#include "memory_database.h"

#include <ctime>

namespace app_server_peer {

namespace {

// Wall-clock time in whole seconds, used to stamp the master and transport keys.
int64_t Now() { return static_cast<int64_t>(std::time(nullptr)); }

}  // namespace

// Takes no lock, so no other thread may still be using the database at this point.
MemoryDatabase::~MemoryDatabase() {
  for (auto& entry : rows_) Wipe(&entry.second);
}

void MemoryDatabase::Wipe(std::string* text) {
  // Volatile stores, so that the wipe of a dying key is not optimised out.
  volatile char* bytes = text->data();
  // Must run before clear(), which sets the size to zero and would leave this loop nothing to
  // overwrite.
  for (size_t i = 0; i < text->size(); ++i) bytes[i] = 0;
  text->clear();
}

// Covers the five key strings; times and hops are left as they are.
void MemoryDatabase::Wipe(Row* row) {
  for (std::string* key :
       {&row->master, &row->transport, &row->old_transport, &row->auth, &row->old_auth}) {
    Wipe(key);
  }
}

// A row that holds keys but no hops is reported like a missing row, with -1 where the key loads
// use -2. On failure info is left untouched.
int32_t MemoryDatabase::GetNextHopInfo(uint64_t connection_id, oxa::NextHopInfo* info) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = rows_.find(connection_id);
  if (it == rows_.end() || !it->second.has_hops) return -1;
  info->connection_id = connection_id;
  info->next_send_hop = it->second.next_send_hop;
  info->next_recv_hop = it->second.next_recv_hop;
  return 0;
}

// Saving one direction is enough to make the hop info present; the other direction keeps whatever
// value the row had.
bool MemoryDatabase::SaveNextSendHopInfo(uint64_t connection_id, uint64_t next_send_hop) {
  std::lock_guard<std::mutex> lock(lock_);
  Row& row = rows_[connection_id];
  row.has_hops = true;
  row.next_send_hop = next_send_hop;
  return true;
}

bool MemoryDatabase::SaveNextRecvHopInfo(uint64_t connection_id, uint64_t next_recv_hop) {
  std::lock_guard<std::mutex> lock(lock_);
  Row& row = rows_[connection_id];
  row.has_hops = true;
  row.next_recv_hop = next_recv_hop;
  return true;
}

int32_t MemoryDatabase::DeleteNextHopInfo(uint64_t connection_id) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = rows_.find(connection_id);
  if (it == rows_.end() || !it->second.has_hops) return -2;
  it->second.has_hops = false;
  // Zeroed so that a later save of one direction does not revive the other. After a delete, saving
  // send hop 5 yields 5 and 0, not the earlier receive hop. The keys in the row stay.
  it->second.next_send_hop = it->second.next_recv_hop = 0;
  return 0;
}

// Unlike the single-key loads, this succeeds for an unknown connection and hands back the values
// of a default Row, so callers must look at the strings themselves.
int32_t MemoryDatabase::LoadAllKey(uint64_t connection_id, std::string* master_key,
                                   std::string* transport_key, std::string* old_transport_key,
                                   int64_t* transport_update_time, std::string* auth_key,
                                   std::string* old_auth_key) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = rows_.find(connection_id);
  const Row empty;
  // Binds to the stored row or to the local empty one without copying keys. Using find instead of
  // operator[] keeps a load from creating a row.
  const Row& row = it != rows_.end() ? it->second : empty;
  *master_key = row.master;
  *transport_key = row.transport;
  *old_transport_key = row.old_transport;
  *transport_update_time = row.transport_time;
  *auth_key = row.auth;
  *old_auth_key = row.old_auth;
  return 0;
}

int32_t MemoryDatabase::SaveMasterKey(uint64_t connection_id, const std::string& key) {
  std::lock_guard<std::mutex> lock(lock_);
  Row& row = rows_[connection_id];
  row.master = key;
  // Saving again restamps the key, so the create time that is loaded later is that of the latest
  // save.
  row.master_time = Now();
  return 0;
}

int32_t MemoryDatabase::LoadMasterKey(uint64_t connection_id, std::string* key) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = rows_.find(connection_id);
  // The row may have been made by a hop or connection-info save, so finding it does not prove
  // there is a master key.
  if (it == rows_.end() || it->second.master.empty()) return -2;
  *key = it->second.master;
  return 0;
}

int32_t MemoryDatabase::LoadMasterKeyCreateTime(uint64_t connection_id, uint64_t /*unused*/,
                                                int64_t* create_time) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = rows_.find(connection_id);
  if (it == rows_.end() || it->second.master.empty()) return -2;
  *create_time = it->second.master_time;
  return 0;
}

// Success depends on the current key alone; the old key may come back empty.
int32_t MemoryDatabase::LoadTransportKey(uint64_t connection_id, std::string* key,
                                         std::string* old_key, int64_t* update_time) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = rows_.find(connection_id);
  if (it == rows_.end() || it->second.transport.empty()) return -2;
  *key = it->second.transport;
  *old_key = it->second.old_transport;
  *update_time = it->second.transport_time;
  return 0;
}

int32_t MemoryDatabase::LoadTransportKey(uint64_t connection_id, std::string* key) {
  std::string old_key;
  int64_t time = 0;
  // Calls the longer overload without locking first, since that one takes lock_ and a std::mutex
  // must not be locked twice by one thread.
  return LoadTransportKey(connection_id, key, &old_key, &time);
}

// Replaces the current key and its time. The previous key is not moved into old_transport; that
// takes a separate save.
int32_t MemoryDatabase::SaveTransportKey(uint64_t connection_id, const std::string& key) {
  std::lock_guard<std::mutex> lock(lock_);
  Row& row = rows_[connection_id];
  row.transport = key;
  row.transport_time = Now();
  return 0;
}

int32_t MemoryDatabase::SaveAllKey(uint64_t connection_id, const std::string& transport_key,
                                   const std::string& auth_key) {
  std::lock_guard<std::mutex> lock(lock_);
  Row& row = rows_[connection_id];
  // Current and old start out equal. After this call with T1 and then SaveCurrentKey with T2, the
  // transport key is T2 and the old one is still T1.
  row.transport = row.old_transport = transport_key;
  row.auth = row.old_auth = auth_key;
  row.transport_time = Now();
  return 0;
}

// Leaves both old keys alone, so they go on holding what SaveAllKey or SaveOldKey last put there.
int32_t MemoryDatabase::SaveCurrentKey(uint64_t connection_id, const std::string& transport_key,
                                       const std::string& auth_key) {
  std::lock_guard<std::mutex> lock(lock_);
  Row& row = rows_[connection_id];
  row.transport = transport_key;
  row.auth = auth_key;
  row.transport_time = Now();
  return 0;
}

int32_t MemoryDatabase::SaveOldKey(uint64_t connection_id, const std::string& old_transport_key,
                                   const std::string& old_auth_key) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = rows_.find(connection_id);
  // Old keys are accepted only beside a complete current pair; otherwise nothing is stored and no
  // row is created. The update time does not move.
  if (it == rows_.end() || it->second.transport.empty() || it->second.auth.empty()) return -2;
  it->second.old_transport = old_transport_key;
  it->second.old_auth = old_auth_key;
  return 0;
}

int32_t MemoryDatabase::SaveAuthKey(uint64_t connection_id, const std::string& key) {
  std::lock_guard<std::mutex> lock(lock_);
  // Changes no time: transport_time follows transport key saves, not this one.
  rows_[connection_id].auth = key;
  return 0;
}

int32_t MemoryDatabase::LoadAuthKey(uint64_t connection_id, std::string* key,
                                    std::string* old_key) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = rows_.find(connection_id);
  if (it == rows_.end() || it->second.auth.empty()) return -2;
  *key = it->second.auth;
  *old_key = it->second.old_auth;
  return 0;
}

int32_t MemoryDatabase::LoadAuthKey(uint64_t connection_id, std::string* key) {
  std::string old_key;
  return LoadAuthKey(connection_id, key, &old_key);
}

// Judged by the old key alone, whether or not a current one is set.
int32_t MemoryDatabase::LoadOldTransportKey(uint64_t connection_id, std::string* old_key) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = rows_.find(connection_id);
  if (it == rows_.end() || it->second.old_transport.empty()) return -2;
  *old_key = it->second.old_transport;
  return 0;
}

int32_t MemoryDatabase::LoadOldAuthKey(uint64_t connection_id, std::string* old_key) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = rows_.find(connection_id);
  if (it == rows_.end() || it->second.old_auth.empty()) return -2;
  *old_key = it->second.old_auth;
  return 0;
}

// Reports the time of the last SaveTransportKey, SaveAllKey or SaveCurrentKey, whichever came
// latest.
int32_t MemoryDatabase::LoadTransportKeyUpdateTime(uint64_t connection_id, int64_t* update_time) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = rows_.find(connection_id);
  if (it == rows_.end() || it->second.transport.empty()) return -2;
  *update_time = it->second.transport_time;
  return 0;
}

int32_t MemoryDatabase::SaveLayerTwoConnInfo(uint64_t connection_id, uint32_t /*client_host_id*/,
                                             uint32_t /*server_host_id*/,
                                             const std::string& /*cipher_suite*/) {
  std::lock_guard<std::mutex> lock(lock_);
  // operator[] creates an empty row if there is none and leaves an existing one unchanged. The
  // host ids and cipher suite are not stored, so key loads on a new row still return -2, while
  // DeleteHostConnKey now finds it.
  rows_[connection_id];
  return 0;
}

int32_t MemoryDatabase::SaveLayerOneConnInfo(uint64_t connection_id, uint32_t /*client_host_id*/,
                                             const std::string& /*cipher_suite*/) {
  std::lock_guard<std::mutex> lock(lock_);
  rows_[connection_id];
  return 0;
}

// Removes the whole row, hops included, so a second call for the same id returns -2.
int32_t MemoryDatabase::DeleteHostConnKey(uint64_t connection_id) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = rows_.find(connection_id);
  if (it == rows_.end()) return -2;
  // Has to come before the erase, which releases the strings and ends access to their bytes.
  Wipe(&it->second);
  rows_.erase(it);
  return 0;
}

}  // namespace app_server_peer
