// Where the device endpoint keeps its durable state and how it opens,
// removes, re-keys and fills it: the encrypted main database and the plain
// bootstrap database of the device, and one pair per configured sub-process
// (at most seven), whose rows use the host id ((i + 1) << 28) | H.
//
// Names from configuration become file paths, so a root that is empty, or a
// host or sub-process name that fails IsSafeDbFileName, opens and removes
// nothing. Keys are never logged. Used on the endpoint's event thread only.
#ifndef DEVICE_PROVISION_DEVICE_STORAGE_H_
#define DEVICE_PROVISION_DEVICE_STORAGE_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/db/host_info.h"

namespace oxa {

class DatabaseService;
class DeviceProvisionDB;
class TolmEndpointConfig;

// Sub-processes that get databases; further list entries only get their
// old files removed.
inline constexpr size_t kMaxSubProcessDatabases = 7;

class DeviceStorage {
 public:
  explicit DeviceStorage(std::shared_ptr<TolmEndpointConfig> config);
  ~DeviceStorage();
  DeviceStorage(const DeviceStorage&) = delete;
  DeviceStorage& operator=(const DeviceStorage&) = delete;

  // "tolm_endpoint_database_root" ("."), "tolm_endpoint_hostname" ("oxa"),
  // "dev_sub_process_list" (split, trimmed, sorted, unique).
  std::string GetDatabaseRoot() const;
  std::string GetEndpointHostName() const;
  std::vector<std::string> GetSubProcessNameList() const;

  // Non-empty root and a safe host name.
  bool DeviceNamesSafe() const;
  // Every sub-process entry passes IsSafeDbFileName.
  bool SubProcessNamesSafe() const;

  // Sub-process host id of list position |index|; usable only when the
  // device's host id leaves bits 28 to 31 clear.
  static uint32_t SubProcessHostId(size_t index, uint32_t host_id);
  static bool SubProcessHostIdsUsable(uint32_t host_id);

  // A fresh store on the device's bootstrap file each call (unusable when
  // the names are unsafe).
  std::shared_ptr<DeviceProvisionDB> GetDeviceProvisionDB() const;
  bool ClearBootstrapDB() const;

  void RemoveDatabaseFile() const;
  // Every entry of the list (not only seven); unsafe names are skipped.
  void RemoveSubProcessDatabaseFiles() const;

  // The main database under |key|, kept as the handler; null when it is not
  // available.
  std::shared_ptr<DatabaseService> OpenDatabase(const std::string& key);
  // The main database, then the first seven sub-process databases; false
  // (and nothing kept) when any of them is not available.
  bool OpenDatabaseAndSubProcessDBs(const std::string& key);
  // The resume form: sub-process databases that do not open are logged and
  // left out. Returns how many opened.
  size_t OpenAvailableSubProcessDBs(const std::string& key);

  const std::shared_ptr<DatabaseService>& db_handler() const { return db_handler_; }
  const std::vector<std::shared_ptr<DatabaseService>>& sub_process_dbs() const {
    return sub_process_dbs_;
  }
  void ReleaseDBHandler();
  void ReleaseSubProcessDBs();

  // True only when the database accepted the new key.
  bool ReplaceDatabaseKey(const std::string& new_key);

  // The layer-one connection row and the three keys under (host id << 32),
  // in the main database, then in each sub-process database. A host id with
  // bits 28 to 31 set releases the sub-process databases first (their ids
  // would collide). False at the first failed save.
  bool SaveLayerOneConnKeyList(uint32_t host_id, const std::string& km, const std::string& kt,
                               const std::string& ka);
  // Re-keys each database with |key| and saves |info| under its own host id
  // (the device's, then each sub-process's). False at the first failure;
  // nothing after it runs.
  bool StoreDataToDBList(const HostInfo& info, const std::string& key);
  // The stored host data of |host_id|; "fgw", when present and not empty,
  // replaces the gateway text. False when nothing could be loaded.
  bool ResumeInfoFromDB(uint32_t host_id, HostInfo* info) const;

  // Host id and status into the device's bootstrap file.
  bool SaveProvisionStatusToDB(uint32_t host_id, int32_t status) const;
  // The same, with the device UUID, into each of the first seven
  // sub-process bootstrap files. Failures are logged only.
  void SyncSubProcessProvisionDB(uint32_t host_id, int32_t status) const;

  std::string BootstrapPath(const std::string& name) const;

 private:
  std::shared_ptr<TolmEndpointConfig> config_;
  std::shared_ptr<DatabaseService> db_handler_;
  std::vector<std::shared_ptr<DatabaseService>> sub_process_dbs_;
};

}  // namespace oxa

#endif  // DEVICE_PROVISION_DEVICE_STORAGE_H_
