// The bootstrap identity store: host id, provision status and device UUID in
// the unencrypted bootstrap database, read at every start to choose between
// activation and resume. No attribute value is ever logged (the UUID is half
// of the main database key).
#ifndef DEVICE_PROVISION_DEVICE_PROVISION_DB_H_
#define DEVICE_PROVISION_DEVICE_PROVISION_DB_H_

#include <cstdint>
#include <memory>
#include <string>

namespace SQLite {
class Database;
}

namespace oxa {

namespace db {
class TableHostBootstrapSqlite;
}

// Provision status texts as stored.
inline constexpr char kProvisionStatusActived[] = "Actived";
inline constexpr char kProvisionStatusHostProhibited[] = "HostProhibited";
inline constexpr char kProvisionStatusLocked[] = "Locked";
inline constexpr char kProvisionStatusUnactived[] = "Unactived";

// The stored text of a provision status (2, 3, 4; anything else "Unactived"),
// and the status of a stored text (unknown or empty texts give 1).
const char* ProvisionStatusText(int32_t status);
int32_t ProvisionStatusFromText(const std::string& text);

// Strict unsigned 32-bit decimal: digits only, no sign, no blanks, at most
// 4294967295; anything else gives 0.
uint32_t ParseStoredHostId(const std::string& text);

class DeviceProvisionDB {
 public:
  // Opens (creating it when missing) the plain SQLite file at |file_path|.
  // An empty path, or a file that can neither be opened nor created, leaves
  // the store unusable: loads read empty and saves fail.
  explicit DeviceProvisionDB(const std::string& file_path);
  ~DeviceProvisionDB();
  DeviceProvisionDB(const DeviceProvisionDB&) = delete;
  DeviceProvisionDB& operator=(const DeviceProvisionDB&) = delete;

  bool IsUsable() const { return table_ != nullptr; }

  // The stored value, or empty when absent or unreadable.
  std::string GetAttribute(const std::string& name);
  // Update, else Insert; false (old value kept) when the write failed.
  bool SetAttribute(const std::string& name, const std::string& value);

  uint32_t LoadHostID();
  bool SaveHostID(uint32_t host_id);
  int32_t LoadProvisionStatus();
  bool SaveProvisionStatus(int32_t status);
  std::string LoadUuid();
  bool SaveUuid(const std::string& uuid);

 private:
  std::shared_ptr<SQLite::Database> db_;
  std::shared_ptr<db::TableHostBootstrapSqlite> table_;
};

}  // namespace oxa

#endif  // DEVICE_PROVISION_DEVICE_PROVISION_DB_H_
