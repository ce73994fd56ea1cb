/*
 * Turns configuration items into file names and opens, re-keys, fills and deletes the databases
 * behind them. Opened databases live in db_handler_ for the device and sub_process_dbs_ for the
 * list entries, so an open call has to succeed before a save or resume call can work. Each save
 * writes the main database first, then walks the sub-process ones, deriving a separate host id
 * from the vector position. Bootstrap files take another path: they get no key, and a new store
 * object is built for each use. Configuration is read afresh on each call, so a changed item moves
 * later calls to other files.
 */
#include "device/provision/device_storage.h"

#include <unistd.h>

#include <cerrno>

#include "device/db/database_service.h"
#include "device/db/db_file_path.h"
#include "device/provision/device_provision_db.h"
#include "device/provision/provision_log.h"
#include "engine/tolm_endpoint_config.h"
#include "engine/util/string_util.h"

namespace oxa {
namespace {

constexpr char kName[] = "oxa::TolmDeviceEndpointImp";

// The cast comes before the shift because shifting a 32-bit value by 32 is undefined. Host id 5
// gives 0x0000000500000000; the low half stays zero.
uint64_t ConnectionId(uint32_t host_id) { return static_cast<uint64_t>(host_id) << 32; }

// The && chain runs left to right and stops at the first failure, so the connection row precedes
// its keys, and a false return can leave earlier rows written.
bool SaveLayerOneConnKey(uint32_t host_id, const std::string& km, const std::string& kt,
                         const std::string& ka, DatabaseService* db) {
  const uint64_t id = ConnectionId(host_id);
  return db->SaveLayerOneConnInfo(id, host_id, "0") == 0 && db->SaveMasterKey(id, km) == 0 &&
         db->SaveTransportKey(id, kt) == 0 && db->SaveAuthKey(id, ka) == 0;
}

bool StoreDataToDB(uint32_t host_id, const std::string& key, const HostInfo& info,
                   DatabaseService* db) {
  // Re-keying comes before the write: if it fails, no host record is saved.
  if (db->ReplaceKey(key) != 0) {
    PROV_ERROR("%s: replace database key fail !!", "StoreDataToDB");
    return false;
  }
  // One info serves all databases of a StoreDataToDBList call, so the id is changed in a copy.
  HostInfo copy = info;
  copy.host_id = host_id;
  if (db->SaveHostInfo(copy) != 0) {
    PROV_ERROR("%s: add database data fail !!", "StoreDataToDB");
    return false;
  }
  return true;
}

}  // namespace

DeviceStorage::DeviceStorage(std::shared_ptr<TolmEndpointConfig> config)
    : config_(std::move(config)) {}

DeviceStorage::~DeviceStorage() = default;

// An absent item means the current directory, while a present but empty one yields an empty root,
// which DeviceNamesSafe and BootstrapPath reject.
std::string DeviceStorage::GetDatabaseRoot() const {
  return config_->HasConfig("tolm_endpoint_database_root")
             ? config_->GetString("tolm_endpoint_database_root", false, "")
             : ".";
}

std::string DeviceStorage::GetEndpointHostName() const {
  return config_->HasConfig("tolm_endpoint_hostname")
             ? config_->GetString("tolm_endpoint_hostname", false, "")
             : "oxa";
}

// Sorting makes positions independent of the order in the configuration: "b,a,b" gives a at 0 and
// b at 1. Host ids come from these positions, so adding or removing a name can shift the ids of
// the names after it.
std::vector<std::string> DeviceStorage::GetSubProcessNameList() const {
  if (!config_->HasConfig("dev_sub_process_list")) return {};
  return split_sort_unique(config_->GetString("dev_sub_process_list", false, ""), ',');
}

bool DeviceStorage::DeviceNamesSafe() const {
  return !GetDatabaseRoot().empty() && IsSafeDbFileName(GetEndpointHostName());
}

bool DeviceStorage::SubProcessNamesSafe() const {
  for (const auto& name : GetSubProcessNameList())
    if (!IsSafeDbFileName(name)) return false;
  return true;
}

// Position 0 with host id 5 gives 0x10000005, position 6 gives 0x70000005. The + 1 keeps the first
// sub-process apart from the device itself. The position must stay below 15 to fit the four bits,
// which the cap kMaxSubProcessDatabases ensures.
uint32_t DeviceStorage::SubProcessHostId(size_t index, uint32_t host_id) {
  return (static_cast<uint32_t>(index + 1) << 28) | host_id;
}

// Since the position is merged with OR, a high bit already set could hide it: host id 0x10000005
// at position 0 would give 0x10000005 again, the device's own id.
bool DeviceStorage::SubProcessHostIdsUsable(uint32_t host_id) {
  return (host_id & 0xF0000000u) == 0;
}

// An empty result stands for a refused root or name. Root "." and name "oxa" give
// "./oxaoxa.bootstrap.db".
std::string DeviceStorage::BootstrapPath(const std::string& name) const {
  const std::string root = GetDatabaseRoot();
  if (root.empty() || !IsSafeDbFileName(name)) return std::string();
  return root + "/oxa" + name + ".bootstrap.db";
}

std::shared_ptr<DeviceProvisionDB> DeviceStorage::GetDeviceProvisionDB() const {
  const std::string path = BootstrapPath(GetEndpointHostName());
  PROV_INFO("%s::get_device_provision_db, db_filepath: %s", kName, path.c_str());
  return std::make_shared<DeviceProvisionDB>(path);
}

bool DeviceStorage::ClearBootstrapDB() const {
  const std::string path = BootstrapPath(GetEndpointHostName());
  if (path.empty()) return false;
  // A file that is already gone counts as cleared, so the call can be repeated; other unlink
  // errors, such as a missing permission, give false.
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

void DeviceStorage::RemoveDatabaseFile() const {
  DatabaseServiceIf::RmDBFile(GetDatabaseRoot(), GetEndpointHostName(),
                              TolmApplicationType::Device);
}

void DeviceStorage::RemoveSubProcessDatabaseFiles() const {
  for (const auto& name : GetSubProcessNameList()) {
    if (!IsSafeDbFileName(name)) continue;  // RmDBFile refuses it as well
    DatabaseServiceIf::RmDBFile(GetDatabaseRoot(), name, TolmApplicationType::Device);
  }
}

std::shared_ptr<DatabaseService> DeviceStorage::OpenDatabase(const std::string& key) {
  // The old handle goes first, so a failed open leaves no handler rather than one opened with an
  // earlier key.
  db_handler_.reset();
  auto db = std::make_shared<DatabaseService>(
      DatabaseServiceIf::GetDBFilePath(GetDatabaseRoot(), GetEndpointHostName(),
                                       TolmApplicationType::Device),
      key);
  if (!db->IsAvailable()) {
    PROV_ERROR("%s::OpenDatabase, main database not available", kName);
    return nullptr;
  }
  db_handler_ = db;
  return db;
}

// Sub-process databases of an earlier open are dropped before the main one is tried. Because one
// failure abandons the whole set, success means that vector position i equals list position i,
// from which the save loops derive the host id.
bool DeviceStorage::OpenDatabaseAndSubProcessDBs(const std::string& key) {
  ReleaseSubProcessDBs();
  if (!OpenDatabase(key)) return false;
  const auto names = GetSubProcessNameList();
  for (size_t i = 0; i < names.size() && i < kMaxSubProcessDatabases; ++i) {
    auto db = std::make_shared<DatabaseService>(
        DatabaseServiceIf::GetDBFilePath(GetDatabaseRoot(), names[i], TolmApplicationType::Device),
        key);
    if (!db->IsAvailable()) {
      PROV_ERROR("%s::OpenSubProcessDBs, sub-process database %zu not available", kName, i);
      ReleaseSubProcessDBs();
      ReleaseDBHandler();
      return false;
    }
    sub_process_dbs_.push_back(std::move(db));
  }
  return true;
}

// Leaves db_handler_ alone; the main database is opened separately. A return of 0 can mean an
// empty list as well as failed opens.
size_t DeviceStorage::OpenAvailableSubProcessDBs(const std::string& key) {
  ReleaseSubProcessDBs();
  const auto names = GetSubProcessNameList();
  for (size_t i = 0; i < names.size() && i < kMaxSubProcessDatabases; ++i) {
    if (!IsSafeDbFileName(names[i])) continue;
    auto db = std::make_shared<DatabaseService>(
        DatabaseServiceIf::GetDBFilePath(GetDatabaseRoot(), names[i], TolmApplicationType::Device),
        key);
    if (!db->IsAvailable()) {
      PROV_ERROR("%s::OpenSubProcessDBs, sub-process database %zu not available, left out",
                 kName, i);
      continue;
    }
    sub_process_dbs_.push_back(std::move(db));
  }
  return sub_process_dbs_.size();
}

void DeviceStorage::ReleaseDBHandler() { db_handler_.reset(); }

void DeviceStorage::ReleaseSubProcessDBs() { sub_process_dbs_.clear(); }

// Re-keys the main database alone; the sub-process ones get a new key through StoreDataToDBList.
bool DeviceStorage::ReplaceDatabaseKey(const std::string& new_key) {
  return db_handler_ && db_handler_->ReplaceKey(new_key) == 0;
}

bool DeviceStorage::SaveLayerOneConnKeyList(uint32_t host_id, const std::string& km,
                                            const std::string& kt, const std::string& ka) {
  if (!db_handler_ || !SaveLayerOneConnKey(host_id, km, kt, ka, db_handler_.get())) return false;
  if (!sub_process_dbs_.empty() && !SubProcessHostIdsUsable(host_id)) {
    PROV_ERROR("%s::SaveLayerOneConnKeyList, host id %u uses bits 28 to 31: no sub-process "
               "databases for it",
               kName, host_id);
    // After this the loop below has nothing to visit, so the call still returns true once the main
    // database holds the keys.
    ReleaseSubProcessDBs();
  }
  for (size_t i = 0; i < sub_process_dbs_.size(); ++i) {
    if (!SaveLayerOneConnKey(SubProcessHostId(i, host_id), km, kt, ka, sub_process_dbs_[i].get()))
      return false;
  }
  return true;
}

// Host id 0 is refused before anything is re-keyed. Each database is re-keyed and filled before
// the next is touched, so after a false return the earlier ones already use the new key and the
// later ones still the old.
bool DeviceStorage::StoreDataToDBList(const HostInfo& info, const std::string& key) {
  if (!db_handler_ || info.host_id == 0) return false;
  if (!StoreDataToDB(info.host_id, key, info, db_handler_.get())) return false;
  for (size_t i = 0; i < sub_process_dbs_.size(); ++i) {
    if (!StoreDataToDB(SubProcessHostId(i, info.host_id), key, info, sub_process_dbs_[i].get()))
      return false;
  }
  return true;
}

bool DeviceStorage::ResumeInfoFromDB(uint32_t host_id, HostInfo* info) const {
  if (!db_handler_) return false;
  // Loading into a local keeps *info unchanged when the load fails.
  HostInfo loaded;
  if (db_handler_->LoadHostInfo(host_id, &loaded) != 0) {
    PROV_ERROR("%s: get database data fail !!", "ResumeInfoFromDB");
    return false;
  }
  // The host record always carries "fgw": an empty one keeps the stored gateway.
  if (config_->HasConfig("fgw")) {
    const std::string fgw = config_->GetString("fgw", false, "");
    if (!fgw.empty()) loaded.gateway_addr = fgw;
  }
  *info = loaded;
  return true;
}

bool DeviceStorage::SaveProvisionStatusToDB(uint32_t host_id, int32_t status) const {
  // One store object serves both writes; if the host id cannot be saved, the status is not
  // written.
  auto store = GetDeviceProvisionDB();
  return store->SaveHostID(host_id) && store->SaveProvisionStatus(status);
}

void DeviceStorage::SyncSubProcessProvisionDB(uint32_t host_id, int32_t status) const {
  if (!SubProcessHostIdsUsable(host_id)) return;
  // Read once from the device's own file, so that the sub-process files all get the same UUID.
  const std::string uuid = GetDeviceProvisionDB()->LoadUuid();
  const auto names = GetSubProcessNameList();
  for (size_t i = 0; i < names.size() && i < kMaxSubProcessDatabases; ++i) {
    DeviceProvisionDB store(BootstrapPath(names[i]));
    // A failed save skips the remaining items of this sub-process only; the loop goes on with the
    // next.
    if (!store.SaveHostID(SubProcessHostId(i, host_id)) || !store.SaveProvisionStatus(status) ||
        !store.SaveUuid(uuid))
      PROV_ERROR("%s::SyncSubProcessProvisionDB, sub-process %zu not saved", kName, i);
  }
}

}  // namespace oxa
