// The DNS side of the application-server test peer: a Tolm datagram socket
// on S:DnsService:Port takes a device's question records (type 3), asks an
// upstream resolver over kernel UDP for the name's A record (a 2-s
// deadline, one retry) and answers with a result record (type 4) holding
// the first address. A name without an address gets no record: the format
// has no negative answer, so the device's asker times out.
//
// Threads: one reads the Tolm socket and sends the questions, one reads the
// upstream's answers and resends or gives up at the deadlines. Never
// destroyed while the process runs.
#ifndef TOOLS_APP_SERVER_PEER_DNS_SERVICE_H_
#define TOOLS_APP_SERVER_PEER_DNS_SERVICE_H_

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "proxy_service.h"

namespace app_server_peer {

struct DnsSettings {
  uint32_t host = 0;  // S, host order
  uint16_t port = 51;
  sockaddr_in upstream{};
  int64_t deadline_ms = 2000;
  size_t max_pending = 1024;
  PeerSay say;
};

// The upstream query for |name|'s A record (RFC 1035 4.1, recursion
// desired); empty when the name does not encode.
std::string BuildUpstreamQuery(uint16_t id, const std::string& name);
// The first IN A address (network order) of an answer to |id| whose
// question names |name| (ASCII case aside). False when the message is cut,
// is not that answer, or holds no A record.
bool ReadUpstreamAnswer(const uint8_t* data, size_t length, uint16_t id, const std::string& name,
                        uint32_t* address);

class DnsService : public std::enable_shared_from_this<DnsService> {
 public:
  explicit DnsService(DnsSettings settings);
  ~DnsService();
  // Binds S:port and connects the upstream socket; false with errno set
  // when either is refused.
  bool Start();
  size_t pending() const;

 private:
  struct Question;
  void ReadTolm();
  void ReadUpstream();
  void Ask(const sockaddr_in& from, uint16_t transaction, const std::string& name);
  // Under lock_: the question is done, answered or not.
  void Drop(uint16_t wire_id, bool answered, uint32_t address);

  const DnsSettings settings_;
  int tolm_fd_ = -1;
  int upstream_fd_ = -1;
  mutable std::mutex lock_;
  std::map<uint16_t, std::unique_ptr<Question>> pending_;  // by wire id, under lock_
  uint16_t next_id_ = 1;                                    // under lock_
};

}  // namespace app_server_peer

#endif  // TOOLS_APP_SERVER_PEER_DNS_SERVICE_H_
