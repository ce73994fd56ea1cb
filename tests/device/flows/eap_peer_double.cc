/*
 * Plays the remote end of the policy exchange for flow tests. Construction starts a thread, builds
 * a poller on it and installs a process-wide hook that hands this poller to synchronisers;
 * destruction clears the hook before it takes the rest down. Outgoing policy sets are encoded and
 * pass through SendRaw to the fake, while both confirmation readers decode what the fake recorded
 * for the service's address.
 */
#include "device/flows/eap_peer_double.h"

#include <gtest/gtest.h>

#include "device/policy/device_policy_handler.h"
#include "device/policy/device_policy_synchronizer.h"
#include "device/policy/oxa_policy_poller.h"
#include "engine/registered_parameters.h"

namespace oxa_test {
namespace {

// Short, so that stopping the poller's thread never waits long.
constexpr int32_t kPollerWaitMs = 200;

// Most significant byte first: 01 02 gives (0x01 << 8) | 0x02 = 258. The caller guarantees that
// the bytes exist and number at most 8.
uint64_t ReadBigEndian(const uint8_t* at, int bytes) {
  uint64_t value = 0;
  for (int i = 0; i < bytes; ++i) value = (value << 8) | at[i];
  return value;
}

}  // namespace

EapPeerDouble::EapPeerDouble(uint32_t eap_host_id, uint16_t eap_port)
    : service_{eap_host_id, eap_port} {
  CHECK(poll_thread_.Start()) << "the peer's poller thread did not start";
  poller_ = std::make_unique<oxa::OxaPolicyPoller>(poll_thread_.task_runner(), kPollerWaitMs);
  CHECK(poller_->Start()) << "the peer's poller has no epoll descriptor";
  // The hook holds a bare pointer while poller_ keeps ownership, so the hook must be cleared
  // before the poller is freed.
  oxa::OxaPolicyPoller* poller = poller_.get();
  oxa::DevicePolicyHandler::SetDefaultSynchronizerSetupForTesting(
      [poller](oxa::DevicePolicySynchronizer* synchronizer) { synchronizer->set_poller(poller); });
}

EapPeerDouble::~EapPeerDouble() {
  oxa::DevicePolicyHandler::SetDefaultSynchronizerSetupForTesting(nullptr);
  // A synchroniser unregisters from the poller when it goes; that may be on
  // its own loop a moment after the endpoint dropped it.
  const bool closed = fake_.WaitNoOpenSockets(kDefaultDeadline);
  // The poller works on this thread's task runner, so the thread ends before the poller can be
  // freed.
  poll_thread_.Stop();
  if (closed) {
    poller_.reset();
  } else {
    ADD_FAILURE() << "a device policy socket is still open when the EAP peer goes";
    (void)poller_.release();  // still referenced by that synchroniser
  }
}

FakeEndpoint EapPeerDouble::DeviceEndpoint(uint32_t host_id) {
  return {host_id, static_cast<uint16_t>(oxa::param::oxad_policy_Port().value())};
}

std::vector<uint8_t> EapPeerDouble::EncodePolicySet(uint32_t host_id, int32_t set_id,
                                                    int64_t version, const std::string& content) {
  // The length field counts the header too: 20 bytes plus the 12 of {"rules":[]} gives 32.
  return PolicyDatagram(static_cast<uint32_t>(oxa::kPolicyDatagramHeaderSize + content.size()),
                        host_id, set_id, version, content);
}

PolicyConfirmation EapPeerDouble::DecodeConfirmation(const FakeDatagram& datagram) {
  PolicyConfirmation out;
  out.from = datagram.from;
  // Checked before the fixed-offset reads below; on a mismatch the test fails and the result
  // carries only the sender, with zeros elsewhere.
  if (datagram.bytes.size() != oxa::kPolicyConfirmationSize) {
    ADD_FAILURE() << "a confirmation of " << datagram.bytes.size() << " bytes";
    return out;
  }
  const uint8_t* b = datagram.bytes.data();
  out.host_id = static_cast<uint32_t>(ReadBigEndian(b, 4));
  // Keeps the 32-bit pattern, so FF FF FF FF reads as -1.
  out.set_id = static_cast<int32_t>(static_cast<uint32_t>(ReadBigEndian(b + 4, 4)));
  out.version = static_cast<int64_t>(ReadBigEndian(b + 8, 8));
  return out;
}

std::vector<PolicyConfirmation> EapPeerDouble::confirmations() {
  std::vector<PolicyConfirmation> out;
  for (const auto& datagram : fake_.WaitSentTo(service_, 0, std::chrono::milliseconds(0)))
    out.push_back(DecodeConfirmation(datagram));
  return out;
}

std::optional<PolicyConfirmation> EapPeerDouble::WaitConfirmation(
    size_t index, std::chrono::milliseconds deadline) {
  // The wait takes a count, not an index: index 1 needs two datagrams. A timeout can leave fewer,
  // hence the size check.
  auto sent = fake_.WaitSentTo(service_, index + 1, deadline);
  if (sent.size() <= index) return std::nullopt;
  return DecodeConfirmation(sent[index]);
}

bool EapPeerDouble::SendPolicySet(uint32_t host_id, int32_t set_id, int64_t version,
                                  const std::string& content) {
  return SendRaw(service_, host_id, {EncodePolicySet(host_id, set_id, version, content)});
}

bool EapPeerDouble::SendRaw(const FakeEndpoint& from, uint32_t host_id,
                            const std::vector<std::vector<uint8_t>>& datagrams) {
  // Only the sender is free to choose; the destination is the policy socket of host_id, and the
  // bytes go out unchecked.
  return fake_.Deliver(from, DeviceEndpoint(host_id), datagrams);
}

}  // namespace oxa_test
