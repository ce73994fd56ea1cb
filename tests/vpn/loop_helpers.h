// Helpers of the tunnel tests: running work on the tunnel loop and waiting
// for it, waiting (with a deadline) for a condition checked there, and a
// packet writer that records what the stack sends toward the device.
#ifndef TESTS_VPN_LOOP_HELPERS_H_
#define TESTS_VPN_LOOP_HELPERS_H_

#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "base/message_loop.h"
#include "vpn/tcpip_packet.h"
#include "vpn/vpn_seams.h"

namespace net {
namespace testing_fake {

// Runs |work| on |loop| and waits for it (a test failure after 10 s).
void RunOnLoop(base::MessageLoop* loop, std::function<void()> work);
// Checks |done| on |loop| until it holds; false after 10 s.
bool WaitOnLoop(base::MessageLoop* loop, std::function<bool()> done);

class RecordingWriter : public VpnPacketOutputIf {
 public:
  void OutputIpPacket(std::shared_ptr<VpnData> packet) override;
  std::vector<tcpip_test::ParsedUdp> Udp();

 private:
  std::mutex lock_;
  std::vector<tcpip_test::Bytes> packets_;
};

}  // namespace testing_fake
}  // namespace net

#endif  // TESTS_VPN_LOOP_HELPERS_H_
