/*
 * Stores named text attributes in a small SQLite table and converts host id and provision status
 * to and from text. The typed loads and saves go through GetAttribute and SetAttribute, which
 * check |table_|: it is set only when the constructor got both the connection and the table, and a
 * null one makes loads read empty and saves fail. Loads fall back to plain defaults, host id 0,
 * status 1 and an empty UUID, so a caller cannot tell a missing value from an unreadable one.
 */
#include "device/provision/device_provision_db.h"

#include <SQLiteCpp/Database.h>

#include <exception>

#include "base/file_util.h"
#include "device/db/stored_setting_names.h"
#include "device/db/table_host_bootstrap_sqlite.h"
#include "device/provision/provision_log.h"

namespace oxa {

const char* ProvisionStatusText(int32_t status) {
  switch (status) {
    case 2:
      return kProvisionStatusActived;
    case 3:
      return kProvisionStatusHostProhibited;
    case 4:
      return kProvisionStatusLocked;
    default:
      return kProvisionStatusUnactived;
  }
}

// Not an exact inverse of ProvisionStatusText: status 7 is stored as "Unactived" and comes back as
// 1.
int32_t ProvisionStatusFromText(const std::string& text) {
  if (text == kProvisionStatusActived) return 2;
  if (text == kProvisionStatusHostProhibited) return 3;
  if (text == kProvisionStatusLocked) return 4;
  return 1;
}

uint32_t ParseStoredHostId(const std::string& text) {
  // Ten digits is the length of 4294967295; the cap also keeps |value| far from overflowing 64
  // bits, as it can reach 9999999999 at most.
  if (text.empty() || text.size() > 10) return 0;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  // 4294967296 has ten digits and passes the loop, but is one too large and gives 0. A stored "0"
  // gives 0 as well, so the result does not tell it from a bad text.
  return value > 0xFFFFFFFFull ? 0 : static_cast<uint32_t>(value);
}

DeviceProvisionDB::DeviceProvisionDB(const std::string& file_path) {
  // SQLite would open a private temporary database for "".
  if (file_path.empty()) {
    PROV_ERROR("oxa::DeviceProvisionDB::DeviceProvisionDB, empty file path, store unusable");
    return;
  }
  // Owner-only before SQLite opens it: the device UUID here is half of the
  // main database's key. A file that stays wider is logged and still opened.
  std::string mode_error;
  if (!base::PrepareOwnerOnlyFile(base::FilePath(file_path), &mode_error))
    PROV_ERROR("oxa::DeviceProvisionDB::DeviceProvisionDB, %s: owner-only mode: %s",
               file_path.c_str(), mode_error.c_str());
  try {
    // Held in a local until the table exists, so a throw from either constructor leaves both
    // members null.
    auto db = std::make_shared<SQLite::Database>(file_path,
                                                 SQLite::OPEN_READWRITE | SQLite::OPEN_CREATE);
    table_ = std::make_shared<db::TableHostBootstrapSqlite>(db.get(), db::kHostBootstrapTableName);
    // Moving the shared pointer does not move the connection, so the raw pointer given to the
    // table stays valid.
    db_ = std::move(db);
  } catch (const std::exception& e) {
    PROV_ERROR("oxa::DeviceProvisionDB::DeviceProvisionDB, %s: %s, store unusable",
               file_path.c_str(), e.what());
    table_.reset();
  }
}

DeviceProvisionDB::~DeviceProvisionDB() {
  table_.reset();  // before the connection it uses
}

std::string DeviceProvisionDB::GetAttribute(const std::string& name) {
  PROV_INFO("oxa::DeviceProvisionDB::GetAttribute, attr_name: %s", name.c_str());
  if (!table_) return std::string();
  std::string value;
  const int32_t ret = table_->Select(name, &value);
  if (ret != 0) {
    PROV_INFO("oxa::DeviceProvisionDB::GetAttribute, ret: %d", ret);
    return std::string();
  }
  return value;
}

bool DeviceProvisionDB::SetAttribute(const std::string& name, const std::string& value) {
  // Values are not logged: one of them is the device UUID.
  PROV_INFO("oxa::DeviceProvisionDB::SetAttribute, attr_name: %s", name.c_str());
  if (!table_) return false;
  int32_t ret = table_->Update(name, value);
  // -2 from Update is the one code that leads to an Insert, which covers a name not stored yet;
  // other errors go straight to the failure below.
  if (ret == -2) ret = table_->Insert(name, value);
  if (ret != 0) {
    PROV_ERROR("oxa::DeviceProvisionDB::SetAttribute, attr_name: %s, ret: %d", name.c_str(), ret);
    return false;
  }
  return true;
}

uint32_t DeviceProvisionDB::LoadHostID() {
  PROV_INFO("oxa::DeviceProvisionDB::LoadHostID");
  return ParseStoredHostId(GetAttribute(kBootstrapHostIdAttr));
}

bool DeviceProvisionDB::SaveHostID(uint32_t host_id) {
  PROV_INFO("oxa::DeviceProvisionDB::SaveHostID, host_id: %u", host_id);
  return SetAttribute(kBootstrapHostIdAttr, std::to_string(host_id));
}

int32_t DeviceProvisionDB::LoadProvisionStatus() {
  PROV_INFO("oxa::DeviceProvisionDB::LoadProvisionStatus, begin");
  return ProvisionStatusFromText(GetAttribute(kBootstrapProvisionStatusAttr));
}

bool DeviceProvisionDB::SaveProvisionStatus(int32_t status) {
  PROV_INFO("oxa::DeviceProvisionDB::SaveProvisionStatus, prov_status: %d(%s)", status,
            ProvisionStatusText(status));
  return SetAttribute(kBootstrapProvisionStatusAttr, ProvisionStatusText(status));
}

std::string DeviceProvisionDB::LoadUuid() {
  PROV_INFO("oxa::DeviceProvisionDB::LoadUuid");
  return GetAttribute(kBootstrapDeviceUuidAttr);
}

bool DeviceProvisionDB::SaveUuid(const std::string& uuid) {
  PROV_INFO("oxa::DeviceProvisionDB::SaveUuid");
  return SetAttribute(kBootstrapDeviceUuidAttr, uuid);
}

}  // namespace oxa
