// FlowSession: what is known of one TCP or UDP flow of the device, made once
// and never changed.
#ifndef VPN_FLOW_SESSION_H_
#define VPN_FLOW_SESSION_H_

#include <cstdint>
#include <string>

namespace net {

class FlowSession {
 public:
  FlowSession(std::string dest_host, uint32_t dest_port, std::string source_host,
              uint32_t source_port);

  const std::string& dest_host() const { return dest_host_; }
  uint32_t dest_port() const { return dest_port_; }
  const std::string& source_host() const { return source_host_; }
  uint32_t source_port() const { return source_port_; }
  // "dest:source(<dest host>:<dest port>;<source host>:<source port> )".
  std::string description() const { return description_; }

 private:
  const std::string dest_host_;
  const uint32_t dest_port_;
  const std::string source_host_;
  const uint32_t source_port_;
  const std::string description_;
};

}  // namespace net

#endif  // VPN_FLOW_SESSION_H_
