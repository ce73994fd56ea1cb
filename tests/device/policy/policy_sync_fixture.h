// Synchronisers over the fake Tolm datagram layer: their three threads and
// a poller with 200 ms waits. The threads stop before the poller and the
// fake go away.
#ifndef TESTS_DEVICE_POLICY_POLICY_SYNC_FIXTURE_H_
#define TESTS_DEVICE_POLICY_POLICY_SYNC_FIXTURE_H_

#include <cstdint>
#include <memory>

#include <gtest/gtest.h>

#include "base/thread.h"
#include "device/policy/device_policy_synchronizer.h"
#include "device/policy/fake_tolm_datagram.h"
#include "device/policy/oxa_policy_poller.h"

namespace oxa_test {

class PolicySyncFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto* t : {&poll_thread_, &send_thread_, &handler_thread_}) ASSERT_TRUE(t->Start());
    poller_ = std::make_unique<oxa::OxaPolicyPoller>(
        poll_thread_.message_loop()->task_runner(), 200);
  }
  void TearDown() override {
    for (auto* t : {&poll_thread_, &send_thread_, &handler_thread_}) t->Stop();
  }

  // The synchroniser of |host| with the EAP service |eap| (port 1090),
  // handing the sets it takes to |receiver|; not started.
  std::shared_ptr<oxa::DevicePolicySynchronizer> MakeSync(
      uint32_t eap, uint32_t host, std::weak_ptr<oxa::PolicySetReceiver> receiver) {
    auto sync = std::make_shared<oxa::DevicePolicySynchronizer>(
        eap, 1090, host, handler_thread_.message_loop()->task_runner(), std::move(receiver));
    sync->set_own_runner(send_thread_.message_loop()->task_runner());
    sync->set_poller(poller_.get());
    return sync;
  }

  FakeTolmDatagram fake_;
  std::unique_ptr<oxa::OxaPolicyPoller> poller_;
  base::Thread poll_thread_{"poll"};
  base::Thread send_thread_{"send"};
  base::Thread handler_thread_{"handler"};
};

}  // namespace oxa_test

#endif  // TESTS_DEVICE_POLICY_POLICY_SYNC_FIXTURE_H_
