// The policy service of app-server-peer: S's answer to the policy
// synchroniser of each device. It listens on a Tolm datagram socket bound to
// S on the EAP service port, reads the devices' confirmations and sends a
// device its policy set whenever the confirmation names another one.
#ifndef APP_SERVER_PEER_POLICY_SERVICE_H_
#define APP_SERVER_PEER_POLICY_SERVICE_H_

#include <cstdint>
#include <functional>
#include <string>

namespace app_server_peer {

// Datagrams longer than this do not fit a Tolm datagram socket.
constexpr size_t kMaxPolicyDatagram = 65527;

struct PolicySet {
  uint32_t id = 0;
  int64_t version = 0;
  std::string content;
};

// Reads the content text of |path|; false with |error| set when the file
// cannot be read or its datagram would be longer than kMaxPolicyDatagram.
bool LoadPolicySet(const std::string& path, uint32_t id, int64_t version, PolicySet* out,
                   std::string* error);

// The datagram that carries |set| to |device|.
std::string ComposePolicyDatagram(uint32_t device, const PolicySet& set);

// A confirmation, as a device sends it.
struct PolicyConfirmation {
  uint32_t host = 0;
  uint32_t set = 0;
  int64_t version = 0;
};
// False unless |data| is exactly one confirmation.
bool ParsePolicyConfirmation(const char* data, size_t length, PolicyConfirmation* out);

// Opens the socket and serves on a thread of its own, for the life of the
// process; every output line goes through |say|. False (after saying why)
// when the socket layer refuses the socket or the bind.
bool StartPolicyService(uint32_t host, uint16_t port, const PolicySet& set,
                        std::function<void(const std::string&)> say);

}  // namespace app_server_peer

#endif  // APP_SERVER_PEER_POLICY_SERVICE_H_
