/*
 * Checks how a STUN client turns the outcome of a detection run into the config it reports, and
 * how clients share threads and outlive their factory. Most detections go through FakeRunTest, put
 * in place of the real run function, with its inputs and results kept in the one FakeRun that
 * Fake() returns. The run and the report happen on a pool thread, so tests wait on
 * RecordingVisitor before they look at anything. FakeRun keeps its settings from test to test, so
 * a test has to set the fields it depends on.
 */
#include "client/korvane_stun_client.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "client/korvane_stun_client_factory.h"
#include "platform/stun_test_server_process.h"

namespace {

using net::LayerOneDirectConnectCfg;
using platform::StunRequestRecord;
using platform::StunResultRecord;

constexpr auto kDeadline = std::chrono::seconds(20);

struct Report {
  uint64_t ticket;
  LayerOneDirectConnectCfg config;
  std::string thread;
};

class RecordingVisitor : public KorvaneSTUNClientVisitorIf {
 public:
  void OnNATNewHoleDone(uint64_t ticket, const LayerOneDirectConnectCfg& config) override {
    // Linux limits a thread name to 16 bytes with its terminator. The name is read inside the
    // callback because it has to be that of the reporting thread.
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.push_back({ticket, config, name});
    changed_.notify_all();
  }
  // Waits for the |count|th report.
  bool WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mutex_);
    // The predicate is checked before sleeping, so a report that came in earlier is not missed.
    // |count| covers all reports since the visitor was made.
    return changed_.wait_for(lock, kDeadline, [&] { return reports_.size() >= count; });
  }
  // Returns a copy, since a later report may move the vector's elements once the lock is released.
  Report At(size_t i) {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_.at(i);
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Report> reports_;
};

// The run function's double: records the request, returns a set result,
// and can be held until released.
struct FakeRun {
  std::mutex mutex;
  std::condition_variable changed;
  bool hold = false;
  bool running = false;
  int ret = 0;
  StunResultRecord result{};
  bool local_was_null = false;
  std::string local_address;
  std::string mode;
};
// Never deleted, so a pool thread still inside the run function at process exit does not find its
// mutex destroyed.
FakeRun& Fake() {
  static FakeRun* fake = new FakeRun;
  return *fake;
}

int FakeRunTest(const StunRequestRecord* request, StunResultRecord* result) {
  FakeRun& fake = Fake();
  std::unique_lock<std::mutex> lock(fake.mutex);
  fake.local_was_null = request->local_address == nullptr;
  fake.local_address = request->local_address ? request->local_address : "";
  fake.mode = request->mode ? request->mode : "";
  fake.running = true;
  fake.changed.notify_all();
  // Waiting releases the mutex, which lets the test see |running| and clear |hold| while the run
  // is held.
  fake.changed.wait(lock, [&] { return !fake.hold; });
  fake.running = false;
  *result = fake.result;
  // The result has been filled in even on failure, so a client that ignored the return value would
  // report a success.
  if (fake.ret != 0) errno = EHOSTUNREACH;
  return fake.ret;
}

void SetAddress(sockaddr_storage* slot, uint32_t* length, const char* ip, uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, ip, &address.sin_addr);
  std::memset(slot, 0, sizeof(*slot));
  std::memcpy(slot, &address, sizeof(address));
  *length = sizeof(address);
}

size_t ProcessThreadCount() {
  size_t count = 0;
  DIR* dir = opendir("/proc/self/task");
  // Linux lists one entry here for each thread of the process; "." and ".." are skipped. If the
  // directory cannot be opened the count is 0.
  while (dirent* entry = dir ? readdir(dir) : nullptr)
    if (entry->d_name[0] != '.') ++count;
  if (dir) closedir(dir);
  return count;
}

struct Row {
  const char* name;
  const char* local_text;
  bool passed_as_null;
  int ret;
  int binding;
  int behavior;
  int nat_type;
  // Expected cfg.
  int can_bypass;
  int cfg_nat_type;
  const char* local;
  const char* real;
};

TEST(KorvaneSTUNClientTest, DetectionsAsTheBypassSeesThem) {
  // All rows get the same two addresses from the run, so the expected columns show what the client
  // keeps. Without behaviour, type 4 becomes 0 but the addresses stay; without a binding, or when
  // the run returns 5, the addresses are dropped as well and can_bypass is 0.
  const Row rows[] = {
      {"any address text", "0.0.0.0", true, 0, 1, 1, 2, 1, 2, "10.1.0.2:40000", "198.18.0.2:40000"},
      {"empty text", "", true, 0, 1, 1, 1, 1, 1, "10.1.0.2:40000", "198.18.0.2:40000"},
      {"IPv6 any text", "::", true, 0, 1, 1, 4, 1, 4, "10.1.0.2:40000", "198.18.0.2:40000"},
      {"given address", "10.1.0.2", false, 0, 1, 1, 3, 1, 3, "10.1.0.2:40000", "198.18.0.2:40000"},
      {"binding without behaviour", "10.1.0.2", false, 0, 1, 0, 4, 1, 0, "10.1.0.2:40000",
       "198.18.0.2:40000"},
      {"no binding", "10.1.0.2", false, 0, 0, 0, 0, 0, 0, "0.0.0.0:0", "0.0.0.0:0"},
      {"run returning 5", "10.1.0.2", false, 5, 1, 1, 2, 0, 0, "0.0.0.0:0", "0.0.0.0:0"},
  };
  KorvaneSTUNClientFactory factory(1, {"198.18.0.10"}, 3478);
  RecordingVisitor visitor;
  uint64_t ticket = 1000;
  for (const Row& row : rows) {
    {
      std::lock_guard<std::mutex> lock(Fake().mutex);
      Fake().ret = row.ret;
      Fake().result = StunResultRecord{};
      Fake().result.binding_success = row.binding;
      Fake().result.behavior_success = row.behavior;
      Fake().result.nat_type = row.nat_type;
      SetAddress(&Fake().result.local, &Fake().result.local_length, "10.1.0.2", 40000);
      SetAddress(&Fake().result.mapped, &Fake().result.mapped_length, "198.18.0.2", 40000);
    }
    auto client = factory.CreateClient("198.18.0.10");
    ASSERT_TRUE(client);
    client->set_run_function_for_testing(&FakeRunTest);
    client->SetVisitor(&visitor);
    // The visitor is shared by the rows, so a row's report is found by its offset: ticket 1002 is
    // report 2.
    const size_t index = static_cast<size_t>(ticket - 1000);
    client->StartGetNewHole(ticket, std::string(row.local_text));
    ASSERT_TRUE(visitor.WaitFor(index + 1)) << row.name;
    const Report report = visitor.At(index);
    EXPECT_EQ(report.ticket, ticket) << row.name;
    EXPECT_EQ(report.thread, "stunclient0") << row.name;
    EXPECT_EQ(report.config.can_bypass, row.can_bypass) << row.name;
    EXPECT_EQ(report.config.nat_type, row.cfg_nat_type) << row.name;
    EXPECT_EQ(report.config.self_local_address.ToString(), row.local) << row.name;
    EXPECT_EQ(report.config.self_real_address.ToString(), row.real) << row.name;
    std::lock_guard<std::mutex> lock(Fake().mutex);
    EXPECT_EQ(Fake().local_was_null, row.passed_as_null) << row.name;
    if (!row.passed_as_null) {
      EXPECT_EQ(Fake().local_address, row.local_text) << row.name;
    }
    EXPECT_EQ(Fake().mode, "behavior") << row.name;
    ++ticket;
  }
}

TEST(KorvaneSTUNClientTest, ThreadsArePickedRoundTheFactorysShareOfThePool) {
  KorvaneSTUNClientFactory factory(3, {"a", "b"}, 3478);
  ASSERT_EQ(factory.thread_count(), 3u);
  // (previous counter + 1) mod 3, the counter starting at 0.
  const char* expected[] = {"stunclient1", "stunclient2", "stunclient0", "stunclient1"};
  for (const char* name : expected) EXPECT_EQ(factory.CreateClient("a")->thread_name(), name);
  KorvaneSTUNClientFactory single(1, {"a"}, 3478);
  // With one thread the counter is taken mod 1, which is 0 for any value.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(single.CreateClient("a")->thread_name(), "stunclient0");
}

TEST(KorvaneSTUNClientTest, ReplacingTheFactoryNeitherWaitsNorStrandsItsClients) {
  RecordingVisitor visitor;
  auto factory = std::make_shared<KorvaneSTUNClientFactory>(1, std::vector<std::string>{"a"}, 1);
  SetSTUNClientFactory(factory);
  auto client = factory->CreateClient("a");
  client->set_run_function_for_testing(&FakeRunTest);
  client->SetVisitor(&visitor);
  {
    std::lock_guard<std::mutex> lock(Fake().mutex);
    Fake().hold = true;
    // A failing run is enough here, because the test looks at when answers come and not at what
    // was detected.
    Fake().ret = 5;
  }
  client->StartGetNewHole(7, std::string("0.0.0.0"));
  {
    std::unique_lock<std::mutex> lock(Fake().mutex);
    // The replacements below prove nothing unless the run is already under way on the pool thread.
    ASSERT_TRUE(Fake().changed.wait_for(lock, kDeadline, [] { return Fake().running; }));
  }
  // Gives up the test's own reference, so the first replacement below is free to destroy the old
  // factory.
  factory.reset();
  const size_t threads = ProcessThreadCount();
  // The test is still held: each replacement must come back without it.
  for (int i = 0; i < 20; ++i)
    SetSTUNClientFactory(std::make_shared<KorvaneSTUNClientFactory>(1, std::vector<std::string>{"b"}, 2));
  // Twenty new factories have left the number of threads as it was.
  EXPECT_EQ(ProcessThreadCount(), threads);
  {
    std::lock_guard<std::mutex> lock(Fake().mutex);
    // The run is still held, so none of the replacements can have waited for it to end.
    EXPECT_TRUE(Fake().running);
    Fake().hold = false;
    Fake().changed.notify_all();
  }
  // The old factory's client still answers, the held test and the next.
  client->StartGetNewHole(8, uint16_t{5000});
  ASSERT_TRUE(visitor.WaitFor(2));
  EXPECT_EQ(visitor.At(0).ticket, 7u);
  EXPECT_EQ(visitor.At(1).ticket, 8u);
  EXPECT_EQ(visitor.At(1).config.can_bypass, 0);
  SetSTUNClientFactory(nullptr);
}

// The whole road once: the platform's test against the loopback STUN
// server, reported through the client.
TEST(KorvaneSTUNClientTest, RealDetectionOnLoopback) {
  oxa_test::StunTestServerProcess server;
  ASSERT_TRUE(server.Start({}));
  // Built after the server has started, because the port comes from it.
  KorvaneSTUNClientFactory factory(1, {"127.0.0.2"}, static_cast<uint16_t>(server.port()));
  RecordingVisitor visitor;
  auto client = factory.CreateClient("127.0.0.2");
  client->SetVisitor(&visitor);
  client->StartGetNewHole(42, std::string("0.0.0.0"));
  ASSERT_TRUE(visitor.WaitFor(1));
  const Report report = visitor.At(0);
  EXPECT_EQ(report.ticket, 42u);
  EXPECT_EQ(report.config.can_bypass, 1);
  EXPECT_EQ(report.config.nat_type, net::NatType_DirectMapping);
  // Only the IP is compared with a fixed value, as the local port is not known in advance. With no
  // NAT on loopback, the mapped address must equal the local one, port included.
  EXPECT_EQ(report.config.self_local_address.ToStringWithoutPort(), "127.0.0.1");
  EXPECT_EQ(report.config.self_real_address, report.config.self_local_address);
}

TEST(KorvaneSTUNClientTest, NatTypeNames) {
  EXPECT_STREQ(net::NatTypeName(4), "NatType_AddressAndPortDependentMapping");
  EXPECT_STREQ(net::NatTypeName(0), "NatType_Unknown");
  // The bare lookup calls 5 invalid. The direct connection reports such a type as 0, so its
  // visitors see "NatType_Unknown" instead.
  EXPECT_STREQ(net::NatTypeName(5), "NatType_Invalid");
  const LayerOneDirectConnectCfg empty;
  EXPECT_EQ(empty.self_local_address.ToString(), "0.0.0.0:0");
}

}  // namespace
