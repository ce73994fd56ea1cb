/*
 * Checks that the engine's module threads start with the right names and stack sizes, and that
 * each module id leads to a loop on its own thread. Thread names come from /proc, so the tests see
 * what the system reports and not what the engine believes. Work such as measuring a stack is
 * posted to the module's loop with RunOn, which blocks until it is done. Further tests cover
 * refused ids, work modes and the memory dump.
 */
#include "engine/module_thread_manager.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <pthread.h>

#include <fstream>
#include <set>
#include <string>

#include "base/bind.h"
#include "base/waitable_event.h"
#include "engine/registered_parameters.h"
#include "log_capture.h"

namespace {

// A multiset, because several threads may carry the same name once it is cut.
std::multiset<std::string> ThreadNames() {
  std::multiset<std::string> names;
  DIR* dir = opendir("/proc/self/task");
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    names.insert(name);
  }
  closedir(dir);
  return names;
}

// Runs |fn| on the module's loop and waits for it.
template <typename F>
void RunOn(int32_t module, F fn) {
  // The task refers to done and fn on this stack, so the function waits for it. The signal also
  // makes what fn wrote visible to the caller.
  base::WaitableEvent done;
  ASSERT_TRUE(oxa::GetModuleTaskRunner(module)->PostTask(FROM_HERE, base::BindOnce([&] {
    fn();
    done.Signal();
  })));
  ASSERT_TRUE(done.TimedWait(base::TimeDelta::FromSeconds(10)));
}

TEST(ModuleThreadTest, TenNamedThreadsWithSmallStacks) {
  // The test process has threads of its own, so only the difference between the two lists counts.
  // Eight names appear once and one twice, which gives the 10.
  std::multiset<std::string> before = ThreadNames();
  oxa::StartModuleThreads();
  std::multiset<std::string> after = ThreadNames();
  // OS names are the first 15 characters.
  for (const char* name : {"io_thread", "real_thread", "oxad_endpoint_t", "oxad_prov_threa",
                           "oxad_policy_han", "oxad_policy_syn", "oxas_endpoint_t",
                           "oxas_prov_threa", "oxas_status_rep"}) {
    size_t expected = std::string(name) == "oxad_policy_syn" ? 2 : 1;
    EXPECT_EQ(after.count(name) - before.count(name), expected) << name;
  }
  size_t added = after.size() - before.size();
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer starts a thread of its own, named as the process.
  std::string process;
  std::getline(std::ifstream("/proc/self/comm"), process);
  added -= after.count(process) - before.count(process);
#endif
  EXPECT_EQ(added, 10u);

  for (int32_t module = oxa::MODULE_REAL_THREAD; module < oxa::MODULE_MAX; ++module) {
    ASSERT_NE(oxa::GetModuleLoop(module), nullptr) << module;
    size_t stack = 0;
    bool on_module = false;
    RunOn(module, [&] {
      // pthread_getattr_np describes the running thread, so this has to execute on the module's
      // thread.
      pthread_attr_t attr;
      pthread_getattr_np(pthread_self(), &attr);
      pthread_attr_getstacksize(&attr, &stack);
      pthread_attr_destroy(&attr);
      on_module = oxa::IsOnModuleThread(module);
    });
#if defined(__SANITIZE_THREAD__)
    EXPECT_GE(stack, oxa::kModuleThreadStackSize) << module;  // it enlarges every stack
#else
    EXPECT_EQ(stack, oxa::kModuleThreadStackSize) << module;
#endif
    EXPECT_TRUE(on_module) << module;
    EXPECT_FALSE(oxa::IsOnModuleThread(module));
  }
  // Ids and threads are not one to one: 2 and 3 share a loop.
  EXPECT_EQ(oxa::GetModuleLoop(2), oxa::GetModuleLoop(3));
  EXPECT_NE(oxa::GetModuleLoop(4), oxa::GetModuleLoop(5));
  // The loop keeps the full name; only the system's copy is cut.
  EXPECT_EQ(oxa::GetModuleLoop(9)->thread_name(), "oxas_endpoint_thread");
}

// googletest runs suites named *DeathTest first, so these fork before StartModuleThreads adds
// threads.
TEST(ModuleThreadDeathTest, RefusedModuleIds) {
  EXPECT_DEATH(oxa::GetModuleLoop(oxa::MODULE_EPOLL), "Check failed: module != MODULE_EPOLL. ");
  EXPECT_DEATH(oxa::GetModuleLoop(oxa::MODULE_MAX), "Check failed: module != MODULE_MAX. ");
  EXPECT_DEATH(oxa::InitQuicModule(4), "Work mode not supported");
}

TEST(ModuleThreadTest, WorkModes) {
  oxa_test::LogCapture capture;
  EXPECT_TRUE(oxa::InitQuicModule(oxa::UE_MODE));
  EXPECT_EQ(oxa::GetModuleTraceSwitches().quic_engine.load(), 1);
  EXPECT_TRUE(oxa::InitQuicModule(oxa::APP_MODE));
  // The gateway systems are not in this build: a logged failure, no crash.
  EXPECT_FALSE(oxa::InitQuicModule(oxa::RYL_FGW));
  EXPECT_FALSE(oxa::InitQuicModule(oxa::RYL_BGW));
  EXPECT_EQ(capture.Count("gateway system not available"), 2);
}

TEST(ModuleThreadTest, DumpMemoryForLog) {
  // All 100 bytes would take seven rows of 16, up to offset 0x0060, so a missing 0x0040 row proves
  // the cut.
  std::string bytes(100, 'A');
  oxa::param::system_memory_dump().set_value(0);
  EXPECT_EQ(oxa::DumpMemoryForLog(bytes.data(), bytes.size()), " NULL ");
  oxa::param::system_memory_dump().set_value(1);
  std::string dump = oxa::DumpMemoryForLog(bytes.data(), bytes.size());
  // 64 bytes: four rows, the last starting at offset 0x0030.
  EXPECT_NE(dump.find("0x0030:"), std::string::npos) << dump;
  EXPECT_EQ(dump.find("0x0040:"), std::string::npos) << dump;
  oxa::param::system_memory_dump().set_value(0);
}

}  // namespace
