// The server's state machine against a recording host: what a CHLO, a
// verification and a session reset do in Setup, Active and Resume.
#include "server/ryl_quic_server_state.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "epoll_test_support.h"
#include "quic/core/ryl_connection_option.h"

namespace server_test {
namespace {

using net::RylConnectionOption;
using net::RylQuicServerState;

constexpr uint32_t kHost = 5001;
// The host sits in the upper 32 bits and the lower word is 0. The cast comes before the shift
// because shifting a 32-bit value by 32 is undefined.
constexpr uint64_t kId = static_cast<uint64_t>(kHost) << 32;

// Records every call the states make; runs the states as the server does.
class RecordingHost : public net::RylQuicServerStateHost {
 public:
  // A host starts in Setup. current_ and resume_ are given addresses of members of this same
  // object, so a host has to be used where it was built, not copied.
  RecordingHost()
      : setup_(this), active_(this), resume_(this, &setup_), current_(&setup_) {}

  // Dispatches on whatever current_ is at the time of the call. A handler may call SetCurrentState
  // while it is still running: the states are members, so the one being left stays valid until it
  // returns.
  void evtCHLOMessageIn(uint64_t id, RylConnectionOption* options) override {
    current_->evtCHLOMessageIn(id, options);
  }
  void evtResetMessageIn(uint64_t id, uint32_t host) override {
    current_->evtResetMessageIn(id, host);
  }
  // Entries go into calls in the order the states make them, and the tests compare the whole list,
  // so an extra, missing or reordered call fails them.
  void doConnected() override { calls.push_back("SHLO"); }
  void doDisConnected(int32_t cause) override { calls.push_back("REJ " + std::to_string(cause)); }
  void resetSession(bool recreate) override {
    calls.push_back(recreate ? "new connection" : "reset");
  }
  int32_t GetSockFd() const override { return 7; }
  uint32_t tag_host_id() const override { return kHost; }
  RylConnectionOption* GetConnectionOption() override { return options; }
  void TryStartHostRegisterToRelay(uint32_t h) override {
    calls.push_back("register " + std::to_string(h));
  }
  // Answers from verifies and leaves no entry, so calls alone doesn't tell whether a state asked.
  bool VerifyDeviceAuthInfo() override { return verifies; }
  void AddServerAuthInfo() override {}
  void BindHostIdToRelay(uint64_t, uint32_t h) override {
    calls.push_back("bind " + std::to_string(h));
  }
  void DeleteRelayBufferData(uint32_t h) override {
    calls.push_back("drop relay data " + std::to_string(h));
  }
  int32_t layer() const override { return layer_value; }
  // Anything other than kSetup or kActive selects Resume. The casts give the conditional a common
  // pointer type, since pointers to two different derived states don't convert to each other. No
  // entry is recorded, so a test can place the host in a state without disturbing calls.
  void SetCurrentState(int which) override {
    current_ = which == RylQuicServerState::kSetup    ? static_cast<RylQuicServerState*>(&setup_)
               : which == RylQuicServerState::kActive ? static_cast<RylQuicServerState*>(&active_)
                                                       : &resume_;
  }
  const std::string& current() const { return current_->name(); }
  void Chlo() { evtCHLOMessageIn(kId, options); }

  std::vector<std::string> calls;
  // Not owned: the test keeps the options alive for as long as it sends CHLOs. Null stands for a
  // CHLO without options.
  RylConnectionOption* options = nullptr;
  bool verifies = true;
  int32_t layer_value = 1;

 private:
  net::RylQuicServerStateSetup setup_;
  net::RylQuicServerStateActive active_;
  net::RylQuicServerStateResume resume_;
  RylQuicServerState* current_;
};

// Sets exactly one of the two request tags, never both, plus the host id.
std::unique_ptr<RylConnectionOption> NewRequest(uint32_t host, bool resume = false) {
  auto options = std::make_unique<RylConnectionOption>();
  if (resume) {
    options->SetValue32(net::RYL_CONNECTION_RESUME_REQ, 1);
  } else {
    options->SetValue32(net::RYL_CONNECTION_ACTIVE_REQ, 1);
  }
  options->SetValue32(net::RYL_TAG_HOST_ID, host);
  return options;
}

using Calls = std::vector<std::string>;

TEST(ServerStates, SetupNewRequest) {
  for (bool verifies : {true, false}) {
    // A fresh host for each outcome, so neither the state nor the calls of the verified pass leak
    // into the refused one.
    RecordingHost host;
    auto options = NewRequest(kHost);
    host.options = options.get();
    host.verifies = verifies;
    host.Chlo();
    if (verifies) {
      EXPECT_EQ((Calls{"SHLO", "bind 5001", "register 5001"}), host.calls);
      EXPECT_EQ("RylQuicServerStateActive", host.current());
    } else {
      EXPECT_EQ((Calls{"REJ 10010"}), host.calls);
      EXPECT_EQ("RylQuicServerStateSetup", host.current());
    }
  }
}

TEST(ServerStates, SetupResumeRequestEndsActiveWithRelayDataDropped) {
  RecordingHost host;
  auto options = NewRequest(kHost, true);
  host.options = options.get();
  host.Chlo();
  // The same three calls as for a new request, with the relay data dropped last, after the SHLO.
  EXPECT_EQ((Calls{"SHLO", "bind 5001", "register 5001", "drop relay data 5001"}), host.calls);
  EXPECT_EQ("RylQuicServerStateActive", host.current());
}

// A CHLO naming no host, another host, 0 or 0xFFFFFFFF is refused in every
// state, before any verification, bind or registration.
TEST(ServerStates, ForeignOrMissingHostIsRefusedInEveryState) {
  struct Row {
    bool set;
    uint32_t value;
  };
  // In the first row the tag is left out altogether and the value is unused; the third sends the
  // tag with an explicit 0.
  const Row rows[] = {{false, 0}, {true, kHost + 1}, {true, 0}, {true, 0xFFFFFFFFu}};
  // 0 is an active request in Setup, 1 an active request in Active, 2 a resume request that also
  // begins in Setup.
  for (int start = 0; start < 3; ++start) {
    for (const Row& row : rows) {
      RecordingHost host;
      auto options = std::make_unique<RylConnectionOption>();
      options->SetValue32(start == 2 ? net::RYL_CONNECTION_RESUME_REQ
                                     : net::RYL_CONNECTION_ACTIVE_REQ,
                          1);
      if (row.set) options->SetValue32(net::RYL_TAG_HOST_ID, row.value);
      host.options = options.get();
      host.SetCurrentState(start == 1 ? RylQuicServerState::kActive : RylQuicServerState::kSetup);
      host.Chlo();
      EXPECT_EQ((Calls{"REJ 10010"}), host.calls) << start << " " << row.set << " " << row.value;
    }
  }
  RecordingHost none;
  none.Chlo();
  EXPECT_EQ((Calls{"REJ 10010"}), none.calls);
}

TEST(ServerStates, ActiveSecondChloGoesThroughResumeToANewShlo) {
  RecordingHost host;
  auto options = NewRequest(kHost);
  host.options = options.get();
  host.Chlo();
  // Forgets the first handshake, so the list below belongs to the second CHLO alone. The options
  // are unchanged and still carry the active request, so it is the state that adds the relay data
  // drop.
  host.calls.clear();
  host.Chlo();
  EXPECT_EQ((Calls{"SHLO", "bind 5001", "register 5001", "drop relay data 5001"}), host.calls);
  EXPECT_EQ("RylQuicServerStateActive", host.current());
}

TEST(ServerStates, Resets) {
  // Active: relay data dropped, new QUIC connection, Active stays.
  RecordingHost active;
  active.SetCurrentState(RylQuicServerState::kActive);
  active.evtResetMessageIn(kId, kHost);
  // The drop comes before resetSession(true), which is recorded as "new connection"; false would
  // give "reset".
  EXPECT_EQ((Calls{"drop relay data 5001", "new connection"}), active.calls);
  EXPECT_EQ("RylQuicServerStateActive", active.current());
  // Resume: handled by Active.
  RecordingHost resume;
  resume.SetCurrentState(RylQuicServerState::kResume);
  resume.evtResetMessageIn(kId, kHost);
  EXPECT_EQ((Calls{"drop relay data 5001", "new connection"}), resume.calls);
  EXPECT_EQ("RylQuicServerStateActive", resume.current());
  // Setup: a reset before the handshake is ignored.
  RecordingHost setup;
  setup.evtResetMessageIn(kId, kHost);
  EXPECT_TRUE(setup.calls.empty());
  EXPECT_EQ("RylQuicServerStateSetup", setup.current());
}

TEST(ServerStates, ActiveIgnoresVerificationNoticesAndLayerTwoSetupWaits) {
  RecordingHost host;
  host.SetCurrentState(RylQuicServerState::kActive);
  host.calls.clear();
  // A separate Active state on the same host, because the host forwards only CHLOs and resets and
  // keeps its own states private. Whatever this one did would still show in host.calls.
  net::RylQuicServerStateActive active(&host);
  active.evtVerifyUserInforNotify(kId, true, 0);
  active.evtL1RelayHostQueryNotify(kId, false, 3);
  EXPECT_TRUE(host.calls.empty());
  // On layer two the states never answer a CHLO themselves.
  RecordingHost l2;
  l2.layer_value = 2;
  auto options = NewRequest(kHost);
  l2.options = options.get();
  l2.Chlo();
  // Neither a SHLO nor a REJ, although the same request is accepted on layer one.
  EXPECT_TRUE(l2.calls.empty());
  EXPECT_EQ("RylQuicServerStateSetup", l2.current());
}

TEST(ServerStates, ChannelOffWritesNoPrintfLines) {
  epoll_test::LogCapture::Get().Install();
  // The channel is shared by all states and outlives a single test, so the zero count below means
  // something only if it starts off.
  ASSERT_FALSE(RylQuicServerState::channel().IsEnabled());
  RecordingHost host;
  auto options = NewRequest(kHost, true);
  host.options = options.get();
  host.Chlo();
  EXPECT_EQ(0u, epoll_test::LogCapture::Get().Count("Server:QuicServer"));
  RylQuicServerState::channel().set_enabled(1);
  // This second CHLO arrives in Active, where the first one left the host. The channel is switched
  // off again right after it, so later tests find it as this one did.
  host.Chlo();
  RylQuicServerState::channel().set_enabled(0);
  EXPECT_LT(0u, epoll_test::LogCapture::Get().Count("Server:QuicServer"));
}

}  // namespace
}  // namespace server_test
