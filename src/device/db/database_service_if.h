// The database service as the transport code sees it: connection keys,
// connection records, next hops and availability. Keys are byte strings of
// any length and value; connection ids are chosen by the transport. Results
// are 0, -1 (failure) or -2 (no row) unless an operation says otherwise.
#ifndef DEVICE_DB_DATABASE_SERVICE_IF_H_
#define DEVICE_DB_DATABASE_SERVICE_IF_H_

#include <cstdint>
#include <string>

#include "device/db/next_hop_sqlite_db.h"
#include "device/db/tolm_application_type.h"

namespace oxa {

class DatabaseServiceIf {
 public:
  virtual ~DatabaseServiceIf();

  // 0 found; -1 absent, failed, or no next-hop table.
  virtual int32_t GetNextHopInfo(uint64_t connection_id, NextHopInfo* info) = 0;
  virtual bool SaveNextSendHopInfo(uint64_t connection_id, uint64_t next_send_hop) = 0;
  virtual bool SaveNextRecvHopInfo(uint64_t connection_id, uint64_t next_recv_hop) = 0;
  virtual int32_t DeleteNextHopInfo(uint64_t connection_id) = 0;

  // 0 also for a connection without rows (every output empty, time 0).
  virtual int32_t LoadAllKey(uint64_t connection_id, std::string* master_key,
                             std::string* transport_key,
                             std::string* old_transport_key,
                             int64_t* transport_update_time, std::string* auth_key,
                             std::string* old_auth_key) = 0;
  virtual int32_t SaveMasterKey(uint64_t connection_id, const std::string& key) = 0;
  virtual int32_t LoadMasterKey(uint64_t connection_id, std::string* key) = 0;
  // |unused| is never read.
  virtual int32_t LoadMasterKeyCreateTime(uint64_t connection_id, uint64_t unused,
                                          int64_t* create_time) = 0;
  virtual int32_t LoadTransportKey(uint64_t connection_id, std::string* key,
                                   std::string* old_key, int64_t* update_time) = 0;
  virtual int32_t LoadTransportKey(uint64_t connection_id, std::string* key) = 0;
  virtual int32_t SaveTransportKey(uint64_t connection_id, const std::string& key) = 0;
  // Current and old values of both keys, all or nothing.
  virtual int32_t SaveAllKey(uint64_t connection_id, const std::string& transport_key,
                             const std::string& auth_key) = 0;
  // Current values of both keys, all or nothing.
  virtual int32_t SaveCurrentKey(uint64_t connection_id,
                                 const std::string& transport_key,
                                 const std::string& auth_key) = 0;
  // Old values of both existing rows, all or nothing; -2 when a row is absent.
  virtual int32_t SaveOldKey(uint64_t connection_id,
                             const std::string& old_transport_key,
                             const std::string& old_auth_key) = 0;
  virtual int32_t SaveAuthKey(uint64_t connection_id, const std::string& key) = 0;
  virtual int32_t LoadAuthKey(uint64_t connection_id, std::string* key,
                              std::string* old_key) = 0;
  virtual int32_t LoadAuthKey(uint64_t connection_id, std::string* key) = 0;
  virtual int32_t LoadOldTransportKey(uint64_t connection_id, std::string* old_key) = 0;
  virtual int32_t LoadOldAuthKey(uint64_t connection_id, std::string* old_key) = 0;
  virtual int32_t LoadTransportKeyUpdateTime(uint64_t connection_id,
                                             int64_t* update_time) = 0;
  virtual int32_t SaveLayerTwoConnInfo(uint64_t connection_id, uint32_t client_host_id,
                                       uint32_t server_host_id,
                                       const std::string& cipher_suite) = 0;
  virtual int32_t SaveLayerOneConnInfo(uint64_t connection_id, uint32_t client_host_id,
                                       const std::string& cipher_suite) = 0;
  virtual bool IsAvailable() = 0;
  virtual int32_t DeleteHostConnKey(uint64_t connection_id) = 0;

  // directory + "/oxa" (or "/oxaServer" for AppServer) + host name + ".db".
  // An empty directory or a host name that fails IsSafeDbFileName gives the
  // empty path, which opens and removes nothing.
  static std::string GetDBFilePath(const std::string& directory,
                                   const std::string& host_name,
                                   TolmApplicationType app_type);
  // Removes that file; a missing file is no error. Always true.
  static bool RmDBFile(const std::string& directory, const std::string& host_name,
                       TolmApplicationType app_type);
};

}  // namespace oxa

#endif  // DEVICE_DB_DATABASE_SERVICE_IF_H_
