// The EAP service as the device's policy synchroniser sees it, for flow
// tests that run a whole endpoint.
//
// Construct one before the endpoint (or the engine) starts and destroy it
// after the endpoint is gone. It installs the fake Tolm datagram layer
// (tests/device/policy/fake_tolm_datagram.h) and makes every policy handler
// of the process, the endpoint's included, use a poller of its own on a
// thread of its own, so a test process never depends on the process-wide
// poller. Only one may exist at a time, and it must not be combined with
// another fake that replaces the Tolm calls (FakeTolmStream).
//
// What the device sends to the service's address, (EAP host id, port), is
// decoded as confirmations (16 bytes, big-endian: host id, set id, version).
// SendPolicySet builds a policy-set datagram (20-byte big-endian header:
// total length, device host id, set id, version; then the content) and
// queues it, from the service's address, on the device's policy socket
// (device host id, local port "oxad_policy" "Port", 1091 by default).
//
// Typical use:
//   EapPeerDouble peer(/*eap_host_id=*/2);
//   ... start the endpoint and bring it to layer two ...
//   auto first = peer.WaitConfirmation(0);        // (H, 0, 0) on activation
//   ASSERT_TRUE(peer.SendPolicySet(H, 1, 5, R"({"rules":[]})"));
//   auto next = peer.WaitConfirmation(1);
#ifndef TESTS_DEVICE_FLOWS_EAP_PEER_DOUBLE_H_
#define TESTS_DEVICE_FLOWS_EAP_PEER_DOUBLE_H_

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/thread.h"
#include "device/policy/fake_tolm_datagram.h"

namespace oxa {
class OxaPolicyPoller;
}

namespace oxa_test {

struct PolicyConfirmation {
  uint32_t host_id = 0;
  int32_t set_id = 0;
  int64_t version = 0;
  FakeEndpoint from;  // the device's policy socket

  bool operator==(const PolicyConfirmation&) const = default;
};

class EapPeerDouble {
 public:
  static constexpr std::chrono::milliseconds kDefaultDeadline{10000};

  // |eap_host_id| and |eap_port| form the service's address (the first
  // layer-two target and "EAPService" "Port").
  explicit EapPeerDouble(uint32_t eap_host_id, uint16_t eap_port = 1090);
  // Waits (with a deadline) until every device policy socket is closed,
  // then stops its poller and removes the fake.
  ~EapPeerDouble();
  EapPeerDouble(const EapPeerDouble&) = delete;
  EapPeerDouble& operator=(const EapPeerDouble&) = delete;

  // Every confirmation received so far, in order. A datagram to the
  // service that is not 16 bytes long fails the running test.
  std::vector<PolicyConfirmation> confirmations();
  // The |index|-th confirmation (from 0), once it arrived; nullopt when it
  // did not arrive before the deadline.
  std::optional<PolicyConfirmation> WaitConfirmation(
      size_t index, std::chrono::milliseconds deadline = kDefaultDeadline);

  // Queues one policy-set datagram from the service on the policy socket
  // of |host_id|. False when the device has no policy socket bound there.
  bool SendPolicySet(uint32_t host_id, int32_t set_id, int64_t version,
                     const std::string& content);
  // Queues raw datagrams from |from| (malformed ones, another sender).
  bool SendRaw(const FakeEndpoint& from, uint32_t host_id,
               const std::vector<std::vector<uint8_t>>& datagrams);

  // The device policy sockets open now.
  int open_device_sockets() { return fake_.open_sockets(); }
  FakeEndpoint service() const { return service_; }
  FakeTolmDatagram& fake() { return fake_; }

  // The device's side of the exchange: where its policy socket is bound.
  static FakeEndpoint DeviceEndpoint(uint32_t host_id);
  static std::vector<uint8_t> EncodePolicySet(uint32_t host_id, int32_t set_id, int64_t version,
                                              const std::string& content);
  static PolicyConfirmation DecodeConfirmation(const FakeDatagram& datagram);

 private:
  const FakeEndpoint service_;
  FakeTolmDatagram fake_;
  base::Thread poll_thread_{"eap_peer_poll"};
  std::unique_ptr<oxa::OxaPolicyPoller> poller_;
};

}  // namespace oxa_test

#endif  // TESTS_DEVICE_FLOWS_EAP_PEER_DOUBLE_H_
