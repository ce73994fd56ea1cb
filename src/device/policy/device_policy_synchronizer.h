// The policy synchroniser: exchanges policy sets with the EAP service over
// one Tolm datagram socket bound to the device's host id. It tells the
// service which set the device holds (a 16-byte confirmation), reads every
// policy-set datagram waiting after a wake-up, keeps the last valid one of
// the burst and hands a newer set to the policy handler. Receiving and
// sending run on module 7 ("oxad_policy_synchor_send_thread"); the poller
// on module 8 only wakes it.
//
// Policy-set datagram (big-endian): total length (4, header included, at
// least 20), device host id (4), set id (4, signed), version (8, signed),
// then the content text. Confirmation: host id (4), set id (4), version (8).
#ifndef DEVICE_POLICY_DEVICE_POLICY_SYNCHRONIZER_H_
#define DEVICE_POLICY_DEVICE_POLICY_SYNCHRONIZER_H_

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/message_loop.h"
#include "device/policy/epoll_event_observer.h"
#include "engine/util/tolm_socket_calls.h"

namespace oxa {

class OxaPolicyPoller;

// Receives the sets the synchroniser found newer than the confirmed one,
// on the handler's loop.
class PolicySetReceiver {
 public:
  virtual void OnPolicyUpdated(int32_t set_id, int64_t version, const std::string& content) = 0;
  virtual ~PolicySetReceiver() = default;
};

constexpr size_t kPolicyDatagramHeaderSize = 20;
constexpr size_t kPolicyConfirmationSize = 16;
// Larger datagrams are read off and dropped unread.
constexpr uint32_t kMaxPolicyDatagramSize = 1024 * 1024;

struct PolicySetDatagram {
  uint32_t host_id = 0;
  int32_t set_id = 0;
  int64_t version = 0;
  std::string content;
};

class DevicePolicySynchronizer
    : public EpollEventObserver,
      public std::enable_shared_from_this<DevicePolicySynchronizer> {
 public:
  // No socket yet. |eap_port| and the local "oxad_policy" "Port" use their
  // low 16 bits. Held by shared pointer: posted tasks are dropped once it
  // is gone.
  DevicePolicySynchronizer(uint32_t eap_host_id, int32_t eap_port, uint32_t host_id,
                           std::shared_ptr<base::SingleThreadTaskRunner> handler_runner,
                           std::weak_ptr<PolicySetReceiver> handler);
  // Removes the descriptor from the poller, then closes the socket.
  ~DevicePolicySynchronizer() override;

  // Replace module 7's loop and the process poller (tests); before Start.
  void set_own_runner(std::shared_ptr<base::SingleThreadTaskRunner> runner) {
    own_runner_ = std::move(runner);
  }
  void set_poller(OxaPolicyPoller* poller) { poller_ = poller; }

  // Opens, binds and registers the socket, then posts the first
  // confirmation of (set id, version). A failure at any step is logged,
  // what was opened is closed and false returned: the synchroniser stays
  // idle.
  bool Start(int32_t set_id, int64_t version);

  // Runs on the own loop (posted there by Start, by a burst and by the
  // handler).
  void SendConfirmToEAPService(int32_t set_id, int64_t version);
  // Posts SendConfirmToEAPService to the own loop from any thread.
  void PostConfirmToEAPService(int32_t set_id, int64_t version);

  // EpollEventObserver, on the poller's thread: posts a burst.
  void OnEpollEvent(int32_t fd, uint32_t events) override;

  // Layouts, exposed for tests.
  static std::vector<uint8_t> ComposeConfirmation(uint32_t host_id, int32_t set_id,
                                                  int64_t version);
  // False when |length| is below the header size.
  static bool Deserialize(const uint8_t* data, size_t length, PolicySetDatagram* out);

  int32_t socket_fd() const { return socket_fd_; }

 private:
  enum class RecvResult { kNothing, kDropped, kAccepted };
  void CreateLocalUdpSocket();
  void CloseSocket();
  void RecvLatestPolicySet();
  RecvResult RecvOnePolicySet(PolicySetDatagram* out);
  // Reads the waiting datagram off with a small buffer.
  void DropOne();

  const uint32_t eap_host_id_;
  const uint32_t host_id_;
  int32_t confirmed_set_id_ = 0;
  int64_t confirmed_version_ = 0;
  sockaddr_in remote_addr_{};
  sockaddr_in local_addr_{};
  int32_t socket_fd_ = 0;
  bool registered_ = false;
  std::shared_ptr<base::SingleThreadTaskRunner> own_runner_;
  const std::shared_ptr<base::SingleThreadTaskRunner> handler_runner_;
  const std::weak_ptr<PolicySetReceiver> handler_;
  OxaPolicyPoller* poller_ = nullptr;
};

}  // namespace oxa

#endif  // DEVICE_POLICY_DEVICE_POLICY_SYNCHRONIZER_H_
