// MemoryDatabase: the application-server peer's key store, kept in memory
// only: its own layer-one keys and, per device, the layer-two keys of the
// device's EAP exchange. Rows are keyed by connection id; every operation
// takes one mutex, since the layer-one and layer-two loops both read it.
#ifndef TOOLS_APP_SERVER_PEER_MEMORY_DATABASE_H_
#define TOOLS_APP_SERVER_PEER_MEMORY_DATABASE_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "device/db/database_service_if.h"

namespace app_server_peer {

// Each method from the destructor to DeleteHostConnKey overrides oxa::DatabaseServiceIf, so
// signatures and return types have to change there and here together. The mutex member makes the
// class neither copyable nor movable, so its users share one instance by pointer or reference.
class MemoryDatabase : public oxa::DatabaseServiceIf {
 public:
  MemoryDatabase() = default;
  ~MemoryDatabase() override;

  int32_t GetNextHopInfo(uint64_t connection_id, oxa::NextHopInfo* info) override;
  bool SaveNextSendHopInfo(uint64_t connection_id, uint64_t next_send_hop) override;
  bool SaveNextRecvHopInfo(uint64_t connection_id, uint64_t next_recv_hop) override;
  int32_t DeleteNextHopInfo(uint64_t connection_id) override;
  int32_t LoadAllKey(uint64_t connection_id, std::string* master_key, std::string* transport_key,
                     std::string* old_transport_key, int64_t* transport_update_time,
                     std::string* auth_key, std::string* old_auth_key) override;
  int32_t SaveMasterKey(uint64_t connection_id, const std::string& key) override;
  int32_t LoadMasterKey(uint64_t connection_id, std::string* key) override;
  int32_t LoadMasterKeyCreateTime(uint64_t connection_id, uint64_t unused,
                                  int64_t* create_time) override;
  // The overloads differ in their outputs: this form also yields the old key and the update time,
  // the next one the key alone.
  int32_t LoadTransportKey(uint64_t connection_id, std::string* key, std::string* old_key,
                           int64_t* update_time) override;
  int32_t LoadTransportKey(uint64_t connection_id, std::string* key) override;
  int32_t SaveTransportKey(uint64_t connection_id, const std::string& key) override;
  int32_t SaveAllKey(uint64_t connection_id, const std::string& transport_key,
                     const std::string& auth_key) override;
  int32_t SaveCurrentKey(uint64_t connection_id, const std::string& transport_key,
                         const std::string& auth_key) override;
  int32_t SaveOldKey(uint64_t connection_id, const std::string& old_transport_key,
                     const std::string& old_auth_key) override;
  int32_t SaveAuthKey(uint64_t connection_id, const std::string& key) override;
  int32_t LoadAuthKey(uint64_t connection_id, std::string* key, std::string* old_key) override;
  int32_t LoadAuthKey(uint64_t connection_id, std::string* key) override;
  int32_t LoadOldTransportKey(uint64_t connection_id, std::string* old_key) override;
  int32_t LoadOldAuthKey(uint64_t connection_id, std::string* old_key) override;
  int32_t LoadTransportKeyUpdateTime(uint64_t connection_id, int64_t* update_time) override;
  int32_t SaveLayerTwoConnInfo(uint64_t connection_id, uint32_t client_host_id,
                               uint32_t server_host_id, const std::string& cipher_suite) override;
  int32_t SaveLayerOneConnInfo(uint64_t connection_id, uint32_t client_host_id,
                               const std::string& cipher_suite) override;
  // Reads no row, so it has no need of lock_.
  bool IsAvailable() override { return true; }
  int32_t DeleteHostConnKey(uint64_t connection_id) override;

 private:
  // A new Row has empty keys, zero times and has_hops false. The flag is kept apart from the two
  // hop values because both start at zero, and a zero alone could not tell an unset hop from a
  // stored one.
  struct Row {
    std::string master, transport, old_transport, auth, old_auth;
    int64_t master_time = 0;
    int64_t transport_time = 0;
    bool has_hops = false;
    uint64_t next_send_hop = 0;
    uint64_t next_recv_hop = 0;
  };
  // Takes a pointer so that it works on the stored value and not on a copy. Being static it cannot
  // reach lock_, so a caller that passes part of a row in rows_ has to hold the lock already.
  static void Wipe(std::string* text);
  static void Wipe(Row* row);

  // Not recursive: a method that holds it must not call another that takes it.
  std::mutex lock_;
  // operator[] would insert a default Row for an unknown id, so a lookup that must not create one
  // needs find().
  std::map<uint64_t, Row> rows_;  // under lock_
};

}  // namespace app_server_peer

#endif  // TOOLS_APP_SERVER_PEER_MEMORY_DATABASE_H_
