// The STUN client factory of the layer-one bypass: the pool of "stunclient"
// threads that the NAT behaviour test runs on, and the list of servers it
// asks. The device endpoint builds one at start and installs it with
// SetSTUNClientFactory.
#ifndef CLIENT_KORVANE_STUN_CLIENT_FACTORY_H_
#define CLIENT_KORVANE_STUN_CLIENT_FACTORY_H_

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace base {
class Thread;
}
class KorvaneSTUNClient;

class KorvaneSTUNClientFactory {
 public:
  // Logs the server list and takes the first |thread_number| of the
  // process-wide threads "stunclient0"... (128 KiB stacks), starting those
  // not made yet. A count of 0 is a broken caller ("thread_number > 0").
  // The threads are never stopped: a factory replaced while a test runs
  // neither waits for it nor leaves its clients on a dead thread.
  KorvaneSTUNClientFactory(int32_t thread_number, const std::vector<std::string>& server_list,
                           uint16_t server_port);
  virtual ~KorvaneSTUNClientFactory();
  KorvaneSTUNClientFactory(const KorvaneSTUNClientFactory&) = delete;
  KorvaneSTUNClientFactory& operator=(const KorvaneSTUNClientFactory&) = delete;

  // A client for |host| on the next pool thread. Null only when no thread
  // could be started.
  virtual std::shared_ptr<KorvaneSTUNClient> CreateClient(const std::string& host);
  // A copy of the server list in the order given.
  virtual std::vector<std::string> GetServerList();

  uint16_t server_port() const { return server_port_; }
  size_t thread_count() const { return threads_.size(); }

 private:
  std::vector<std::string> server_addr_list_;
  uint16_t server_port_;
  // The first entries of the process-wide list.
  std::vector<std::shared_ptr<base::Thread>> threads_;
  // Picks the pool thread of the next client.
  std::atomic<uint32_t> next_thread_{0};
};

// The process-wide factory that the NAT behaviour test uses; replacing it
// releases the previous one. Empty until the device endpoint installs one.
void SetSTUNClientFactory(std::shared_ptr<KorvaneSTUNClientFactory> factory);
std::shared_ptr<KorvaneSTUNClientFactory> GetSTUNClientFactory();

#endif  // CLIENT_KORVANE_STUN_CLIENT_FACTORY_H_
