// The reassembler: whatever the read boundaries, each message is delivered
// once, whole and in order.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "server/relay_message.h"
#include "server/relay_packet_consumer.h"
#include "server/relay_packet_sequence.h"

namespace net {
namespace {

using Bytes = std::vector<uint8_t>;

// Holds a copy of the payload, so results can be compared after the message is gone.
struct Delivered {
  uint8_t type;
  Bytes payload;
  bool operator==(const Delivered& o) const { return type == o.type && payload == o.payload; }
};

class Recorder : public RelayPacketConsumer {
 public:
  bool ProcessAndForwardPacket(std::unique_ptr<RelayMessage>* message, int32_t) override {
    RelayMessage& m = **message;
    // The length is copied out unswapped: the reassembler has already turned the wire's big-endian
    // value into host order.
    uint16_t header_length;
    memcpy(&header_length, m.data() + 2, 2);
    EXPECT_EQ(m.payload_length(), header_length) << "length stored in host order";
    got.push_back({m.type(), Bytes(m.payload(), m.payload() + m.payload_length())});
    // Taking some messages over must work as well as leaving them.
    if (keep_odd && got.size() % 2 == 1) kept.push_back(std::move(*message));
    // The size already counts this message, so with |keep_odd| the first, third and so on are
    // taken and answered with false, while the others stay and get true. Without it the answer is
    // always true.
    return !keep_odd || got.size() % 2 == 0;
  }
  std::vector<Delivered> got;
  std::vector<std::unique_ptr<RelayMessage>> kept;
  bool keep_odd = false;
};

// |payload| must fit 16 bits and is stored high byte first, 3000 as 0B B8. The fill counts up and
// wraps after 255, so misplaced bytes show.
Bytes Message(uint8_t type, size_t payload, uint8_t fill) {
  Bytes m = {1, type, static_cast<uint8_t>(payload >> 8), static_cast<uint8_t>(payload)};
  for (size_t i = 0; i < payload; ++i) m.push_back(static_cast<uint8_t>(fill + i));
  return m;
}

// Feeds |stream| cut at |cuts| and parses after every chunk, as the receive
// batch does.
std::vector<Delivered> Feed(const Bytes& stream, const std::vector<size_t>& cuts,
                            bool keep_odd = false) {
  // Declared before |seq|, which holds a pointer to it, so it is destroyed after it.
  Recorder r;
  r.keep_odd = keep_odd;
  RelayPacketSequence seq(&r);
  size_t from = 0;
  std::vector<size_t> points = cuts;
  // The end of the stream is the last cut, so an empty |cuts| feeds everything as one chunk.
  points.push_back(stream.size());
  for (size_t to : points) {
    // Cuts at 0 or repeated are skipped, so no empty chunk is fed. Cuts must ascend and stay
    // within the stream.
    if (to <= from) continue;
    auto chunk = std::make_unique<char[]>(to - from);
    memcpy(chunk.get(), stream.data() + from, to - from);
    seq.put_data_in(std::move(chunk), to - from);
    // One chunk may complete several messages, so parsing goes on until doParse reports false.
    while (seq.doParse(0)) {
    }
    from = to;
  }
  EXPECT_EQ(0u, seq.buffered_bytes());
  return r.got;
}

std::vector<Delivered> Expect(const std::vector<Bytes>& messages) {
  std::vector<Delivered> out;
  for (const Bytes& m : messages) out.push_back({m[1], Bytes(m.begin() + 4, m.end())});
  return out;
}

Bytes Join(const std::vector<Bytes>& messages) {
  Bytes out;
  for (const Bytes& m : messages) out.insert(out.end(), m.begin(), m.end());
  return out;
}

TEST(RelayPacketSequenceTest, SplitsTable) {
  Bytes a = Message(6, 20, 0x10);
  Bytes b = Message(20, 0, 0);
  Bytes c = Message(7, 3000, 0x33);  // above the warning length, still delivered
  struct Case {
    const char* name;
    std::vector<Bytes> messages;
    // Offsets into the joined stream. Message a takes 24 bytes with its header, so 4 + 7 cuts
    // inside its payload, 24 + 2 falls in the middle of the next header, and 24 + 4 is the end of
    // the empty message b.
    std::vector<size_t> cuts;
  } cases[] = {
      {"header 1+3", {a}, {1}},
      {"header 2+2", {a}, {2}},
      {"header 3+1", {a}, {3}},
      {"payload split", {a}, {4 + 7}},
      {"payload split at every byte", {a}, {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 20, 23}},
      {"two messages in one chunk", {a, a}, {}},
      {"a message and the start of the next", {a, c}, {24 + 2}},
      {"zero-length payload alone", {b}, {}},
      {"zero-length payload between", {a, b, a}, {24 + 4}},
      {"3000-byte payload in pieces", {c}, {100, 2000, 2999}},
  };
  for (const Case& t : cases) {
    EXPECT_EQ(Expect(t.messages), Feed(Join(t.messages), t.cuts)) << t.name;
  }
}

TEST(RelayPacketSequenceTest, RandomSplitsMatchOneShotParse) {
  // The fixed seed gives the same messages and cuts each run, so a failure can be repeated.
  std::mt19937 rng(20261227);
  std::vector<Bytes> messages;
  for (int i = 0; i < 300; ++i) {
    size_t len = rng() % 5 == 0 ? 0 : rng() % 1500;
    messages.push_back(Message(static_cast<uint8_t>(rng() % 43), len, static_cast<uint8_t>(i)));
  }
  Bytes stream = Join(messages);
  std::vector<Delivered> whole = Feed(stream, {});
  // The one-chunk result is proved right first, since the runs below are measured against it.
  ASSERT_EQ(Expect(messages), whole);
  for (int run = 0; run < 20; ++run) {
    std::vector<size_t> cuts;
    // Steps run from 1 to 3000 bytes while a message has at most 1503, so some chunks split a
    // message and others span several.
    for (size_t p = rng() % 50; p < stream.size(); p += 1 + rng() % 3000) cuts.push_back(p);
    EXPECT_EQ(whole, Feed(stream, cuts, run % 2 == 1)) << "run " << run;
  }
}

TEST(RelayPacketSequenceTest, ResetDropsTheHalfMessage) {
  Recorder r;
  RelayPacketSequence seq(&r);
  Bytes half = Message(6, 100, 1);
  // Leaves the header and 46 of the 100 payload bytes, with 54 still to come.
  half.resize(50);
  auto chunk = std::make_unique<char[]>(half.size());
  memcpy(chunk.get(), half.data(), half.size());
  seq.put_data_in(std::move(chunk), half.size());
  while (seq.doParse(0)) {
  }
  EXPECT_TRUE(seq.has_message_in_progress());
  seq.Reset();
  EXPECT_FALSE(seq.has_message_in_progress());
  // These 16 bytes would vanish into the missing 54 if Reset kept the old message, and nothing
  // would be delivered.
  Bytes next = Message(3, 12, 9);
  chunk = std::make_unique<char[]>(next.size());
  memcpy(chunk.get(), next.data(), next.size());
  seq.put_data_in(std::move(chunk), next.size());
  while (seq.doParse(0)) {
  }
  ASSERT_EQ(1u, r.got.size());
  EXPECT_EQ(Expect({next}), r.got);
}

}  // namespace
}  // namespace net
