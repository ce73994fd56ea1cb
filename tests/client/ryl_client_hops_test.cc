// The client's hop records over the real database in the test's own
// directory, with the saves counted and, where a row asks, refused.
#include "client/ryl_client_hops.h"

#include <gtest/gtest.h>

#include "device/db/database_service.h"
#include "engine/registered_parameters.h"

namespace net {
namespace {

// Counts save attempts and can refuse them, while the real database does the storing. Tests that
// prepare rows call the base class method by its qualified name, which skips both the counter and
// the refusal.
class CountingDb : public oxa::DatabaseService {
 public:
  explicit CountingDb(const char* file) : oxa::DatabaseService(file, "db-key") {}
  bool SaveNextSendHopInfo(uint64_t id, uint64_t hop) override {
    ++send_saves;
    // The attempt is counted first. With fail set, the && stops before the base call, so nothing
    // is written.
    return !fail && oxa::DatabaseService::SaveNextSendHopInfo(id, hop);
  }
  bool SaveNextRecvHopInfo(uint64_t id, uint64_t hop) override {
    ++recv_saves;
    return !fail && oxa::DatabaseService::SaveNextRecvHopInfo(id, hop);
  }
  int send_saves = 0;
  int recv_saves = 0;
  bool fail = false;
};

// The low 32 bits are zero, so an id cut to 32 bits anywhere on the way would turn into 0.
constexpr uint64_t kId = 5ULL << 32;

TEST(ClientHopsTest, SendHopStartsInTheClientRange) {
  struct Case {
    const char* name;
    bool stored;
    uint64_t stored_send;
    uint64_t expected_send;
    uint8_t bits;
    // Send saves expected from the read: one when the hop had to be raised to the base, none when
    // the stored hop was already in the client range.
    int saves;
  } cases[] = {
      {"no row", false, 0, kClientSendHopBase, 0xC0, 1},
      {"below the base", true, 7 * kHopStep, kClientSendHopBase, 0xC0, 1},
      {"above the base", true, kClientSendHopBase + 7 * kHopStep,
       kClientSendHopBase + 7 * kHopStep, 0x40, 0},
      {"one step up", true, kClientSendHopBase + kHopStep, kClientSendHopBase + kHopStep, 0x40, 0},
      {"two steps up", true, kClientSendHopBase + 2 * kHopStep, kClientSendHopBase + 2 * kHopStep,
       0x80, 0},
  };
  int file = 0;
  for (const Case& c : cases) {
    // The cases share one id, so each gets its own file; otherwise the "no row" state would depend
    // on their order.
    const std::string name = "hops" + std::to_string(file++) + ".db";
    CountingDb db(name.c_str());
    if (c.stored) {
      // Seeded past the counter, so send_saves holds just what ReadHopFromDb() does.
      ASSERT_TRUE(db.oxa::DatabaseService::SaveNextSendHopInfo(kId, c.stored_send)) << c.name;
      ASSERT_TRUE(db.oxa::DatabaseService::SaveNextRecvHopInfo(kId, 600000)) << c.name;
    }
    ClientHops hops;
    const HopReadResult result = ReadHopFromDb(&db, kId, 1, &hops);
    EXPECT_EQ(c.stored, result.found) << c.name;
    EXPECT_FALSE(result.save_failed) << c.name;
    EXPECT_EQ(c.expected_send, hops.next_send_hop) << c.name;
    EXPECT_EQ(c.stored ? 600000u : 0u, hops.next_recv_hop) << c.name;
    EXPECT_EQ(c.bits, hops.expected_reserve_bits) << c.name;
    EXPECT_EQ(c.saves, db.send_saves) << c.name;
    // The next start resumes from what was saved.
    oxa::NextHopInfo info;
    // Zero means the row was found. In the "no row" case this also shows that the save created it.
    ASSERT_EQ(0, db.GetNextHopInfo(kId, &info)) << c.name;
    EXPECT_EQ(c.expected_send, info.next_send_hop) << c.name;
  }
}

TEST(ClientHopsTest, FailedRaiseIsReportedAndKept) {
  CountingDb db("failing.db");
  db.fail = true;
  ClientHops hops;
  // The save fails, yet the raised hop stays in memory, as the next check shows.
  EXPECT_TRUE(ReadHopFromDb(&db, kId, 1, &hops).save_failed);
  EXPECT_EQ(kClientSendHopBase, hops.next_send_hop);

  hops.next_recv_hop = 200000;
  // 150000 plus the margin of 100000 is 250000, above the hop at 200000, so it goes up one step of
  // 200000 to 400000 even though the save is refused.
  EXPECT_EQ(RecvHopUpdate::kSaveFailed, UpdateRecvHop(&db, kId, 150000, &hops));
  EXPECT_EQ(400000u, hops.next_recv_hop);
}

TEST(ClientHopsTest, IgnoredReceiveHopAndRecvUpkeep) {
  CountingDb db("recv.db");
  // Already at the base, so the read has no reason to raise the send hop.
  ASSERT_TRUE(db.oxa::DatabaseService::SaveNextSendHopInfo(kId, kClientSendHopBase));
  ASSERT_TRUE(db.oxa::DatabaseService::SaveNextRecvHopInfo(kId, 600000));
  // The parameter outlives this test, so it is set just around the read and put back before any
  // assertion can end the test.
  oxa::param::system_ignore_recv_number_value().set_value(1);
  ClientHops hops;
  ReadHopFromDb(&db, kId, 1, &hops);
  oxa::param::system_ignore_recv_number_value().set_value(0);
  // The stored 600000 was passed over.
  EXPECT_EQ(0u, hops.next_recv_hop);

  // 150000 received with the hop at 200000: raised to 400000, saved once.
  hops.next_recv_hop = 200000;
  EXPECT_EQ(RecvHopUpdate::kSaved, UpdateRecvHop(&db, kId, 150000, &hops));
  EXPECT_EQ(400000u, hops.next_recv_hop);
  // With the hop at 400000 the same packet number leaves enough margin, so there is no second
  // save.
  EXPECT_EQ(RecvHopUpdate::kUnchanged, UpdateRecvHop(&db, kId, 150000, &hops));
  EXPECT_EQ(1, db.recv_saves);
  oxa::NextHopInfo info;
  ASSERT_EQ(0, db.GetNextHopInfo(kId, &info));
  // The saved value replaces the stored 600000 although it is lower: the hop in memory is written
  // as it is.
  EXPECT_EQ(400000u, info.next_recv_hop);
}

}  // namespace
}  // namespace net
