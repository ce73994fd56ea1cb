// The synchroniser against datagrams that python3's struct module builds,
// as the EAP service lays them out, with every confirmation it sends read
// back by struct as well: the byte layout is checked by an oracle that
// shares no code with the device.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "base/thread.h"
#include "device/call_log.h"
#include "device/policy/device_policy_synchronizer.h"
#include "device/policy/fake_tolm_datagram.h"
#include "device/policy/oxa_policy_poller.h"
#include "device/policy/policy_sync_fixture.h"

namespace {

using namespace std::chrono_literals;
using oxa_test::FakeDatagram;
using oxa_test::FakeEndpoint;
using oxa_test::FakeTolmDatagram;
using Bytes = std::vector<uint8_t>;

constexpr auto kDeadline = 20s;
constexpr uint32_t kHost = 0x0A000007;  // 10.0.0.7
constexpr uint32_t kEap = 0x0A0000FE;
const FakeEndpoint kEapEndpoint{kEap, 1090};
const FakeEndpoint kLocal{kHost, 1091};
constexpr uint32_t kMiB = 1024 * 1024;

// The arguments of struct.pack('>IIiq', total, host, set_id, version) +
// content; total -1 stands for 20 + the content's length.
struct Pack {
  int64_t total;
  uint32_t host;
  int32_t set_id;
  int64_t version;
  std::string content;
};

struct Decoded {
  uint32_t host;
  int32_t set_id;
  int64_t version;
  bool operator==(const Decoded&) const = default;
};

std::string Hex(const Bytes& bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out.empty() ? "-" : out;
}

Bytes FromHex(const std::string& hex) {
  auto nibble = [](char c) { return c <= '9' ? c - '0' : c - 'a' + 10; };
  Bytes out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<uint8_t>(nibble(hex[i]) << 4 | nibble(hex[i + 1])));
  return out;
}

// Runs the oracle script once over |commands|; one output line per command.
std::vector<std::string> RunOracle(const std::vector<std::string>& commands) {
  {
    std::ofstream in("oracle_commands.txt");
    for (const std::string& c : commands) in << c << '\n';
  }
  FILE* pipe = popen("python3 '" ORACLE_SCRIPT "' < oracle_commands.txt", "r");
  EXPECT_NE(pipe, nullptr);
  if (pipe == nullptr) return {};
  std::string out;
  char buffer[1 << 16];
  while (size_t n = fread(buffer, 1, sizeof(buffer), pipe)) out.append(buffer, n);
  EXPECT_EQ(pclose(pipe), 0) << "the oracle refused its input";
  std::vector<std::string> lines;
  std::istringstream stream(out);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  EXPECT_EQ(lines.size(), commands.size());
  return lines;
}

std::vector<Bytes> PythonPack(const std::vector<Pack>& packs) {
  std::vector<std::string> commands;
  for (const Pack& p : packs) {
    commands.push_back("pack " + (p.total < 0 ? std::string("auto") : std::to_string(p.total)) +
                       " " + std::to_string(p.host) + " " + std::to_string(p.set_id) + " " +
                       std::to_string(p.version) + " " + Hex(Bytes(p.content.begin(), p.content.end())));
  }
  std::vector<Bytes> out;
  for (const std::string& line : RunOracle(commands)) out.push_back(FromHex(line));
  return out;
}

std::vector<Decoded> PythonUnpack(const std::vector<Bytes>& confirmations) {
  std::vector<std::string> commands;
  for (const Bytes& b : confirmations) commands.push_back("unpack " + Hex(b));
  std::vector<Decoded> out;
  for (const std::string& line : RunOracle(commands)) {
    Decoded d{};
    std::istringstream(line) >> d.host >> d.set_id >> d.version;
    out.push_back(d);
  }
  return out;
}

class RecordingReceiver : public oxa::PolicySetReceiver {
 public:
  using Call = std::tuple<int32_t, int64_t, std::string>;
  void OnPolicyUpdated(int32_t set_id, int64_t version, const std::string& content) override {
    calls_.Add({set_id, version, content});
  }
  std::vector<Call> WaitCalls(size_t n) { return calls_.WaitFor(n, kDeadline); }
  size_t count() { return calls_.size(); }

 private:
  oxa_test::CallLog<Call> calls_;
};

// One datagram of a burst: its sender, its layout and, when set, the
// number of bytes it is cut to.
struct Sent {
  FakeEndpoint from;
  Pack pack;
  int cut = -1;
};

// A confirmation the device must send, with its destination.
struct Confirm {
  FakeEndpoint to;
  int32_t set_id;
  int64_t version;
};

struct Row {
  std::string name;
  int32_t held_set_id;
  int64_t held_version;
  std::vector<Sent> burst;
  std::optional<RecordingReceiver::Call> handed;  // the one set handed on
  std::vector<Confirm> confirms;                  // all, from the start's on
};

class PolicyDatagramOracleTest : public oxa_test::PolicySyncFixture {
 protected:
  void SetUp() override {
    PolicySyncFixture::SetUp();
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(poller_->Start());
  }

  // Runs |row| on a fresh synchroniser; returns the confirmations it sent.
  std::vector<FakeDatagram> RunRow(const Row& row, const std::vector<Bytes>& burst) {
    auto sync = MakeSync(kEap, kHost, receiver_);
    const size_t sent_before = fake_.sent().size();
    const size_t calls_before = receiver_->count();
    EXPECT_TRUE(sync->Start(row.held_set_id, row.held_version));
    EXPECT_EQ(fake_.WaitSent(sent_before + 1, kDeadline).size(), sent_before + 1);
    if (!burst.empty()) {
      std::vector<std::pair<FakeEndpoint, Bytes>> queued;
      for (size_t i = 0; i < burst.size(); ++i) queued.emplace_back(row.burst[i].from, burst[i]);
      EXPECT_TRUE(fake_.Deliver(kLocal, queued));
    }
    // One wake-up per datagram: the first reads the whole burst, each later
    // one finds nothing and confirms the held set.
    const size_t expected_sent = sent_before + row.confirms.size();
    std::vector<FakeDatagram> sent = fake_.WaitSent(expected_sent, kDeadline);
    const size_t expected_calls = calls_before + (row.handed ? 1 : 0);
    std::vector<RecordingReceiver::Call> calls = receiver_->WaitCalls(expected_calls);
    EXPECT_EQ(calls.size(), expected_calls);
    if (row.handed && calls.size() == expected_calls) {
      EXPECT_EQ(calls.back(), *row.handed);
    }
    EXPECT_EQ(sent.size(), expected_sent);
    // The socket is closed on the synchroniser's own loop; until then it
    // holds the local port and would take the next row's datagrams.
    const int fd = sync->socket_fd();
    sync.reset();
    EXPECT_TRUE(fake_.WaitClosed(fd, kDeadline));
    if (sent.size() < sent_before) return {};
    return std::vector<FakeDatagram>(sent.begin() + sent_before, sent.end());
  }

  std::shared_ptr<RecordingReceiver> receiver_ = std::make_shared<RecordingReceiver>();
};

Pack Set(int32_t set_id, int64_t version, const std::string& content, uint32_t host = kHost) {
  return Pack{-1, host, set_id, version, content};
}

TEST_F(PolicyDatagramOracleTest, DatagramsAndConfirmationsAsTheEapServiceLaysThemOut) {
  const FakeEndpoint stranger{kEap + 1, 4444};
  const FakeEndpoint moved{kEap, 5555};
  const Confirm held0{kEapEndpoint, 0, 0};
  const Sent good_a{kEapEndpoint, Set(6, 60, "[6]")};
  const Sent good_b{kEapEndpoint, Set(7, 70, "[7]")};
  const RecordingReceiver::Call good_b_call{7, 70, "[7]"};
  const std::string mib_content = "[" + std::string(kMiB - 22, ' ') + "]";

  std::vector<Row> rows = {
      {"new device: first confirmation only", 0, 0, {}, std::nullopt, {held0}},
      {"resumed set: signed fields", -3, 0x123456789AB, {}, std::nullopt,
       {{kEapEndpoint, -3, 0x123456789AB}}},
      {"burst of three: only the third counts", 0, 0,
       {{kEapEndpoint, Set(1, 1, "[1]")},
        {kEapEndpoint, Set(2, 2, "[2]")},
        {kEapEndpoint, Set(3, 1, "[3]")}},
       RecordingReceiver::Call{3, 1, "[3]"}, {held0, held0, held0}},
      {"same set, lower version: confirmed at once, not handed on", 5, 10,
       {{kEapEndpoint, Set(5, 9, "[]")}}, std::nullopt,
       {{kEapEndpoint, 5, 10}, {kEapEndpoint, 5, 9}}},
      {"same set, next version: handed on", 5, 10, {{kEapEndpoint, Set(5, 11, "[11]")}},
       RecordingReceiver::Call{5, 11, "[11]"}, {{kEapEndpoint, 5, 10}}},
      {"bare header, other set id: an empty set handed on", 5, 10,
       {{kEapEndpoint, Set(-6, -1, "")}}, RecordingReceiver::Call{-6, -1, ""},
       {{kEapEndpoint, 5, 10}}},
      {"the EAP service's new port is taken", 0, 0, {{moved, Set(0, 0, "")}}, std::nullopt,
       {held0, {moved, 0, 0}}},
      {"exactly 1 MiB is taken", 0, 0, {{kEapEndpoint, Set(8, 1, mib_content)}},
       RecordingReceiver::Call{8, 1, mib_content}, {held0}},
  };
  // Dropped datagrams, in a burst of good A, bad, good B, bad: only B is
  // handed on. A burst that ended at a bad datagram would hand on A too (B
  // coming with a later wake-up), and a bad datagram taken for valid would
  // replace B. The three wake-ups that find nothing confirm the held set to
  // the EAP service's own port.
  std::vector<std::pair<std::string, Sent>> bad = {
      {"total below 20", {kEapEndpoint, Pack{16, kHost, 9, 9, "[9]"}}},
      {"total above 1 MiB", {kEapEndpoint, Set(9, 9, std::string(kMiB - 19, ' '))}},
      {"incomplete", {kEapEndpoint, Pack{100, kHost, 9, 9, "[9]"}}},
      {"wrong device host id", {kEapEndpoint, Set(9, 9, "[9]", kHost + 1)}},
      {"wrong sender host id", {stranger, Set(9, 9, "[9]")}},
  };
  for (int n = 1; n <= 19; ++n) {
    // A header cut short, its total field still the whole datagram's.
    bad.push_back({std::to_string(n) + " bytes", {kEapEndpoint, Set(9, 9, "[9]"), n}});
  }
  for (int n = 4; n <= 19; n += 5) {
    bad.push_back({std::to_string(n) + " bytes, total " + std::to_string(n),
                   {kEapEndpoint, Pack{n, kHost, 9, 9, ""}, n}});
  }
  for (const auto& [name, datagram] : bad)
    rows.push_back({name, 0, 0, {good_a, datagram, good_b, datagram}, good_b_call,
                    {held0, held0, held0, held0}});

  // Every datagram of every row from one oracle run.
  std::vector<Pack> packs;
  for (const Row& row : rows)
    for (const Sent& s : row.burst) packs.push_back(s.pack);
  std::vector<Bytes> built = PythonPack(packs);
  ASSERT_EQ(built.size(), packs.size());

  std::vector<Bytes> confirmations;
  std::vector<std::pair<const Row*, Confirm>> expected;
  size_t next = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<Bytes> burst;
    for (const Sent& s : row.burst) {
      Bytes bytes = built[next++];
      if (s.cut >= 0) bytes.resize(static_cast<size_t>(s.cut));
      burst.push_back(std::move(bytes));
    }
    std::vector<FakeDatagram> sent = RunRow(row, burst);
    ASSERT_EQ(sent.size(), row.confirms.size());
    for (size_t i = 0; i < sent.size(); ++i) {
      EXPECT_EQ(sent[i].from, kLocal) << i;
      EXPECT_EQ(sent[i].to, row.confirms[i].to) << i;
      confirmations.push_back(sent[i].bytes);
      expected.emplace_back(&row, row.confirms[i]);
    }
  }
  EXPECT_EQ(fake_.binds(), std::vector<FakeEndpoint>(rows.size(), kLocal));
  EXPECT_EQ(fake_.open_sockets(), 0);

  std::vector<Decoded> decoded = PythonUnpack(confirmations);
  ASSERT_EQ(decoded.size(), expected.size());
  for (size_t i = 0; i < decoded.size(); ++i) {
    SCOPED_TRACE(expected[i].first->name);
    EXPECT_EQ(decoded[i], (Decoded{kHost, expected[i].second.set_id, expected[i].second.version}));
  }
}

}  // namespace
