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
#include "base/thread.h"
#include "gtest/gtest.h"
#include "vpn/connection/nw_connection_poller.h"
#include "vpn/connection/nw_tcp_connection_manager.h"
#include "vpn/fake_tolm_net.h"
#include "vpn/tcpip_packet.h"
#include "vpn/tunnel/korvane_ts_tcp_socket.h"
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

// The tunnels' outbound sockets over a test's own connection manager.
class ManagerAdaptSocketFactory : public AdaptSocketFactory {
 public:
  explicit ManagerAdaptSocketFactory(NWTCPConnectionManager* manager) : manager_(manager) {}
  std::shared_ptr<TCPStreamSocket> Create(base::MessageLoop* loop) override {
    return KorvaneTSTcpSocket::Create(loop, manager_);
  }

 private:
  NWTCPConnectionManager* manager_;
};

// What every tunnel test runs on: the socket-call double and a device,
// "io_thread", the tunnel loop, a poller and a manager with the process's
// callbacks and outbound socket factory installed.
struct ConnectionRig {
  // Call with ASSERT_NO_FATAL_FAILURE. |io_loop|: the tunnel loop watches
  // descriptors.
  void Start(bool io_loop = false);
  void Stop();

  FakeTolmNet net;
  FakeDeviceInfo device;
  base::Thread io{"io_thread"};
  base::Thread stack_thread{"stack thread"};
  base::MessageLoop* loop = nullptr;
  std::shared_ptr<NWConnectionPoller> poller;
  std::unique_ptr<NWTCPConnectionManager> manager;
  std::unique_ptr<ManagerAdaptSocketFactory> factory;
};

// A fixture's base: the rig and short names for its parts.
class RigTest : public ::testing::Test {
 protected:
  ConnectionRig rig_;
  FakeTolmNet& net_ = rig_.net;
  FakeDeviceInfo& device_ = rig_.device;
  base::MessageLoop*& loop_ = rig_.loop;
  std::shared_ptr<NWConnectionPoller>& poller_ = rig_.poller;
  std::unique_ptr<NWTCPConnectionManager>& manager_ = rig_.manager;
};

}  // namespace testing_fake
}  // namespace net

#endif  // TESTS_VPN_LOOP_HELPERS_H_
