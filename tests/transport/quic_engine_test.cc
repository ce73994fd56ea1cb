/*
 * Checks the length rule for the socket system's initial key, the ownership and destruction order
 * of a QuicEngine's parts, and the arguments with which an engine event reaches the socket system.
 * The two stub classes refuse their calls and note their own destruction in a Destructions record,
 * which they hold by raw pointer, so the record has to outlive them. The ownership test goes
 * through the process-wide makers: it installs a set that captures its locals by reference and
 * puts an empty set back before those locals go.
 */
#include "transport/quic_engine.h"

#include <gtest/gtest.h>

#include <string>

#include "transport/transport_makers.h"

namespace net {
namespace {

TEST(RylQuicSocketSystemTest, InitialKeyIsExactlySixteenBytesOrNone) {
  struct Case {
    size_t length;
    bool accepted;
  } cases[] = {{16, true}, {0, false}, {15, false}, {17, false}, {32, false}};
  for (const Case& c : cases) {
    RylQuicSocketSystem system(UE_MODE);
    // The first key is made of 'k' and the tried one of 'n', so reading the key back tells three
    // outcomes apart: replaced, cleared, or left as it was.
    ASSERT_TRUE(system.SetInitialKey(std::string(16, 'k')));
    EXPECT_EQ(c.accepted, system.SetInitialKey(std::string(c.length, 'n'))) << c.length;
    // A refused key leaves none, not the one set before.
    EXPECT_EQ(c.accepted ? std::string(16, 'n') : std::string(), system.initial_key()) << c.length;
  }
}

struct Destructions {
  int endpoints = 0;
  int relays = 0;
  // One letter per destructor in the order they run: "re" means the relay went before the
  // endpoint.
  std::string order;
};

class CountingEndpoint : public RylQuicClientEndPointIf {
 public:
  explicit CountingEndpoint(Destructions* d) : d_(d) {}
  ~CountingEndpoint() override {
    ++d_->endpoints;
    d_->order += 'e';
  }
  uint64_t createEndpoint(uint64_t, const IPEndPoint&, const IPEndPoint&, int32_t, int32_t) override {
    return 0;
  }
  int32_t connect(uint64_t, const ClientConnectRequest&) override { return kClientNotFound; }
  bool FindClient(uint64_t, IPEndPoint*) override { return false; }
  base::MessageLoop* GetMessageLoopByConnectionId(uint64_t) override { return nullptr; }
  bool ResetProtocolAndUdp(uint64_t, const IPEndPoint&, const IPEndPoint&) override { return false; }
  bool ResetProtocolOnly(uint64_t, const IPEndPoint&, const IPEndPoint&) override { return false; }
  bool ResetClientUdp(uint64_t, const IPEndPoint&, const IPEndPoint&) override { return false; }
  void SendProbeKeepAliveRequest(uint64_t) override {}
  void RestartLayerOneByPassMode(uint64_t) override {}
  void SendDeleteClientRequest(uint64_t, int32_t) override {}

 private:
  Destructions* d_;
};

class CountingRelay : public RylRelayIf {
 public:
  explicit CountingRelay(Destructions* d) : d_(d) {}
  ~CountingRelay() override {
    ++d_->relays;
    d_->order += 'r';
  }
  int32_t Connect() override { return -1; }
  int32_t sendStream(uint32_t, uint32_t, const char*, size_t) override { return -1; }
  int32_t sendDatagram(uint32_t, uint32_t, const char*, size_t) override { return -1; }
  int32_t SendCtrlIndication(uint32_t, uint32_t, uint8_t, const char*, size_t) override {
    return -1;
  }
  int32_t SendRelayNotifyMsg(const char*, size_t) override { return -1; }
  RylQuicRelayEventHandleIf* relay_event_handle() const override { return nullptr; }

 private:
  Destructions* d_;
};

TEST(QuicEngineTest, OwnsWhatTheMakersMadeAndDropsTheRelayFirst) {
  Destructions d;
  QuicEngine* seen = nullptr;
  TransportMakers makers;
  makers.client_endpoint = [&](QuicEngine* engine) {
    seen = engine;
    return std::make_unique<CountingEndpoint>(&d);
  };
  makers.relay = [&](QuicEngine*) { return MadeRelay{std::make_unique<CountingRelay>(&d), nullptr}; };
  SetTransportMakers(makers);
  RylQuicSocketSystem system(RYL_FGW);
  {
    QuicEngine engine(&system, 1, nullptr);
    engine.set_client_endpoint(GetTransportMakers().client_endpoint(&engine));
    MadeRelay relay = GetTransportMakers().relay(&engine);
    // The engine takes ownership of the relay here; the second pointer is null because the maker
    // above gives no separate one.
    engine.set_relay(std::move(relay.owner), relay.relay);
    EXPECT_EQ(&engine, seen);
    EXPECT_EQ(kClientNotFound, engine.client_endpoint()->connect(1, ClientConnectRequest()));
    EXPECT_EQ(-1, engine.relay_if()->Connect());

    // Replacing an object deletes the old one.
    engine.set_client_endpoint(std::make_unique<CountingEndpoint>(&d));
    EXPECT_EQ(1, d.endpoints);
    // The replaced endpoint has already written an 'e'. Clearing it leaves the string to record
    // only what the engine's own destructor does.
    d.order.clear();
  }
  // One endpoint was deleted by the replacement and one by the engine at the end of the scope.
  EXPECT_EQ(2, d.endpoints);
  EXPECT_EQ(1, d.relays);
  EXPECT_EQ("re", d.order);
  SetTransportMakers({});
  EXPECT_FALSE(GetTransportMakers().client_endpoint);
}

class EventRecordingSystem : public RylQuicSocketSystem {
 public:
  EventRecordingSystem() : RylQuicSocketSystem(UE_MODE) {}
  void CoordinateEngineEvent(int32_t layer, int32_t kind, int32_t code, void* data) override {
    layer_ = layer;
    kind_ = kind;
    code_ = code;
    // The pointer is read during the call because it refers to a local of the sender. The cast
    // holds only for events whose data is an int32_t.
    host_ = *static_cast<int32_t*>(data);
  }
  int32_t layer_ = 0, kind_ = 0, code_ = 0, host_ = 0;
};

TEST(QuicEngineTest, EngineEventsCarryTheEngineLayer) {
  EventRecordingSystem system;
  QuicEngine engine(&system, 2, nullptr);
  int32_t host = 77;
  // The caller gives kind, code and data; the engine puts its own layer in front, so four
  // arguments arrive from three.
  engine.CoordinateEngineEvent(2, 7, &host);
  EXPECT_EQ(2, system.layer_);
  EXPECT_EQ(2, system.kind_);
  EXPECT_EQ(7, system.code_);
  EXPECT_EQ(77, system.host_);
}

}  // namespace
}  // namespace net
