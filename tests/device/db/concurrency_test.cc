// Several threads on one service, as the endpoint thread, the policy thread
// and the protocol loops use it: every call must succeed (no "database is
// locked", no misuse) and every write must be there afterwards. Also run in
// the ThreadSanitizer build (OXA_TSAN).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "device/db/database_service.h"
#include "device/db/db_test_util.h"

namespace oxa {
namespace {

// Lets several threads save and load through one shared DatabaseService, then checks from the main
// thread that each thread's last round is what remains stored. Each thread has its own connection
// id and host id, so the threads contend for the service but not for the same records, and every
// expected value is known. Failures are summed in an atomic counter, and the log is searched for
// locking and misuse messages at the end.
constexpr int kThreads = 5;
constexpr int kRounds = 6;

TEST(DatabaseConcurrencyTest, MixedCallsFromManyThreads) {
  const std::string file = db_test::TestFile();
  // Created before the service, so messages from opening the database are watched too.
  const db_test::DebugLogWatch log;
  DatabaseService service(file, "concurrency-key");
  ASSERT_TRUE(service.IsAvailable());
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&service, &failures, t] {
      // The cast comes before the shift so that it is done in 64 bits; thread 0 uses 1 << 32, an
      // id that would be lost if cut to 32 bits.
      const uint64_t conn = (static_cast<uint64_t>(t) + 1) << 32;
      for (int r = 1; r <= kRounds; ++r) {
        const std::string tag = std::to_string(t) + "_" + std::to_string(r);
        int bad = 0;
        bad += !service.IsAvailable();
        // The hop setters return true on success while the other saves and loads return 0, hence
        // the two forms of test.
        bad += !service.SaveNextSendHopInfo(conn, r);
        bad += !service.SaveNextRecvHopInfo(conn, r * 2);
        bad += service.SaveAllKey(conn, "T" + tag, "A" + tag) != 0;
        bad += service.SaveMasterKey(conn, "M" + tag) != 0;
        HostInfo host;
        host.host_id = 100 + t;
        host.gateway_addr = "gw" + tag;
        host.L2_target_host_list.push_back({"", static_cast<uint32_t>(r)});
        bad += service.SaveHostInfo(host) != 0;
        std::string master, transport, old_transport, auth, old_auth;
        int64_t time = 0;
        bad += service.LoadAllKey(conn, &master, &transport, &old_transport, &time, &auth,
                                  &old_auth) != 0;
        // Only this thread writes this connection, so the load must return exactly this round's
        // values.
        bad += transport != "T" + tag || master != "M" + tag;
        HostInfo loaded;
        bad += service.LoadHostInfo(100 + t, &loaded) != 0;
        NextHopInfo hop;
        bad += service.GetNextHopInfo(conn, &hop) != 0;
        failures += bad;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);

  for (int t = 0; t < kThreads; ++t) {
    SCOPED_TRACE(t);
    const uint64_t conn = (static_cast<uint64_t>(t) + 1) << 32;
    const std::string tag = std::to_string(t) + "_" + std::to_string(kRounds);
    NextHopInfo hop;
    ASSERT_EQ(service.GetNextHopInfo(conn, &hop), 0);
    EXPECT_EQ(hop.next_send_hop, static_cast<uint64_t>(kRounds));
    // The receive hop is twice the send hop, 12 against 6 after the last round, so swapped columns
    // would be noticed.
    EXPECT_EQ(hop.next_recv_hop, static_cast<uint64_t>(kRounds * 2));
    std::string key;
    ASSERT_EQ(service.LoadAuthKey(conn, &key), 0);
    EXPECT_EQ(key, "A" + tag);
    HostInfo loaded;
    ASSERT_EQ(service.LoadHostInfo(100 + t, &loaded), 0);
    EXPECT_EQ(loaded.gateway_addr, "gw" + tag);
    // Each round saved a list of one entry; a single entry here means a save replaces the old list
    // and does not add to it.
    ASSERT_EQ(loaded.L2_target_host_list.size(), 1u);
    EXPECT_EQ(loaded.L2_target_host_list[0].host_id, static_cast<uint32_t>(kRounds));
  }
  EXPECT_EQ(log.Count("database is locked"), 0);
  EXPECT_EQ(log.Count("misuse"), 0);
  EXPECT_EQ(log.Count("transaction error"), 0);
}

}  // namespace
}  // namespace oxa
