// The stored host data of one host id (host_config rows of the main database).
#ifndef DEVICE_DB_HOST_INFO_H_
#define DEVICE_DB_HOST_INFO_H_

#include <cstdint>
#include <string>
#include <vector>

namespace oxa {

// One layer-two target (app-server) host. Only the id is stored; the name
// loads as empty.
struct L2TargetHost {
  std::string name;
  uint32_t host_id = 0;

  bool operator==(const L2TargetHost&) const = default;
};

struct HostInfo {
  uint32_t host_id = 0;
  std::string gateway_addr;
  std::string l1_crypt_key;
  std::string l2_crypt_key;
  std::vector<L2TargetHost> L2_target_host_list;
  std::string stun_server_host;
  uint16_t stun_server_port = 0;

  bool operator==(const HostInfo&) const = default;
};

}  // namespace oxa

#endif  // DEVICE_DB_HOST_INFO_H_
