/*
 * Runs test work on a message loop's thread while the caller blocks, and brings the threads,
 * poller and connection manager of the tunnel tests up and down. WaitOnLoop polls through
 * RunOnLoop, so its condition may read state that belongs to the loop without a lock. Neither may
 * be called from the loop itself, which would then wait for a task it cannot reach.
 */
#include "vpn/loop_helpers.h"

#include <chrono>

#include "base/bind.h"
#include "base/waitable_event.h"
#include "gtest/gtest.h"
#include "vpn/vpn_data.h"

namespace net {
namespace testing_fake {

void RunOnLoop(base::MessageLoop* loop, std::function<void()> work) {
  base::WaitableEvent done;
  loop->PostTask(FROM_HERE, base::BindOnce(
                                [](std::function<void()> w, base::WaitableEvent* d) {
                                  w();
                                  d->Signal();
                                },
                                std::move(work), &done));
  ASSERT_TRUE(done.TimedWait(base::TimeDelta::FromSeconds(10)));
}

bool WaitOnLoop(base::MessageLoop* loop, std::function<bool()> done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    bool ok = false;
    // The write to ok happens before the event is signalled, so reading it after RunOnLoop is not
    // a race.
    RunOnLoop(loop, [&] { ok = done(); });
    if (ok) return true;
    base::WaitableEvent tick;
    tick.TimedWait(base::TimeDelta::FromMilliseconds(10));
  }
  return false;
}

void RecordingWriter::OutputIpPacket(std::shared_ptr<VpnData> packet) {
  std::lock_guard<std::mutex> hold(lock_);
  // Copies the bytes, so the record does not depend on the packet afterwards.
  packets_.emplace_back(packet->data(), packet->data() + packet->length());
}

std::vector<tcpip_test::ParsedUdp> RecordingWriter::Udp() {
  std::lock_guard<std::mutex> hold(lock_);
  std::vector<tcpip_test::ParsedUdp> out;
  // Packets that do not parse as UDP are skipped.
  for (const auto& b : packets_)
    if (auto u = tcpip_test::ParseUdp(b)) out.push_back(*u);
  return out;
}

void ConnectionRig::Start(bool io_loop) {
  ASSERT_TRUE(io.Start());
  ASSERT_TRUE(stack_thread.StartWithOptions(base::Thread::Options(
      io_loop ? base::MessageLoop::TYPE_IO : base::MessageLoop::TYPE_DEFAULT, 0)));
  loop = stack_thread.message_loop();
  poller = NWConnectionPoller::Create();
  // The manager refuses to connect until the poller is initialised, so this wait comes before any
  // test can use it.
  ASSERT_TRUE(poller->WaitInitializedForTesting(base::TimeDelta::FromSeconds(5)));
  manager = std::make_unique<NWTCPConnectionManager>(poller, io.task_runner());
  factory = std::make_unique<ManagerAdaptSocketFactory>(manager.get());
  SetDefaultAdaptSocketFactory(factory.get());
  RegisterConnectionCallbacks();
}

void ConnectionRig::Stop() {
  // The poller stops first, while the threads its connections use still run.
  EXPECT_TRUE(poller->StopForTesting(base::TimeDelta::FromSeconds(5)));
  io.Stop();
  stack_thread.Stop();
  SetDefaultAdaptSocketFactory(nullptr);
}

}  // namespace testing_fake
}  // namespace net
