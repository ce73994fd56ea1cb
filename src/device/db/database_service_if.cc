/*
 * Builds the path of a host's database file from a root directory, a host name and an application
 * type, and removes that file through the same builder, so naming and removal cannot drift apart.
 */
#include "device/db/database_service_if.h"

#include <unistd.h>

#include "base/logging.h"
#include "device/db/db_file_path.h"

namespace oxa {

DatabaseServiceIf::~DatabaseServiceIf() = default;

std::string DatabaseServiceIf::GetDBFilePath(const std::string& directory,
                                             const std::string& host_name,
                                             TolmApplicationType app_type) {
  const char* prefix = "/oxa";
  // Any value other than Device must be AppServer; another one stops the process at the CHECK
  // instead of yielding a path.
  if (app_type != TolmApplicationType::Device) {
    CHECK(app_type == TolmApplicationType::AppServer);
    prefix = "/oxaServer";
  }
  // Both come from configuration: an empty root or a name that could leave
  // the root gives no file at all.
  if (directory.empty() || !IsSafeDbFileName(host_name)) return std::string();
  // Nothing separates prefix and name: directory "/data" with host "a1", if the name passes the
  // check, gives "/data/oxaa1.db" for Device and "/data/oxaServera1.db" for AppServer.
  return directory + prefix + host_name + ".db";
}

bool DatabaseServiceIf::RmDBFile(const std::string& directory,
                                 const std::string& host_name,
                                 TolmApplicationType app_type) {
  LOG(INFO) << "DatabaseServiceIf::" << "oxa::DatabaseServiceIf::RmDBFile"
            << ", pathname: " << directory << ", hostname: " << host_name;
  const std::string path = GetDBFilePath(directory, host_name, app_type);
  LOG(INFO) << "DatabaseServiceIf::" << "oxa::DatabaseServiceIf::RmDBFile"
            << ", filepath: " << path;
  if (path.empty()) {
    LOG(INFO) << "DatabaseServiceIf::" << "oxa::DatabaseServiceIf::RmDBFile"
              << ", refused: empty database root or unsafe host name";
    return true;
  }
  // A missing file is no error.
  ::unlink(path.c_str());
  return true;
}

}  // namespace oxa
