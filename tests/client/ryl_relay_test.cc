/*
 * Checks how a relay passes its sends to the control connection supplied by a settable maker, and
 * what it answers when there is none. The recording doubles write to one shared log, so calls and
 * destructions can be compared as a single ordered list. Each test sets the maker before it builds
 * a relay, because the relay gets its control connection through it.
 */
#include "client/ryl_relay.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/quic_engine.h"

namespace net {
namespace {

// A relay control connection that records what reaches it.
class RecordingCtrl : public RylRelayCtrlIf {
 public:
  explicit RecordingCtrl(std::vector<std::string>* log) : log_(log) {}
  ~RecordingCtrl() override { log_->push_back("ctrl gone"); }
  int32_t Connect() override {
    log_->push_back("connect");
    return 0;
  }
  int32_t SendData(int32_t type, uint32_t source, uint32_t target, const char* data,
                   size_t length) override {
    log_->push_back("data " + std::to_string(type) + " " + std::to_string(source) + ">" +
                    std::to_string(target) + " " + std::string(data, length));
    return static_cast<int32_t>(length);
  }
  int32_t SendLayerOneMsgReq(int32_t type, const char* data, size_t length) override {
    log_->push_back("msg " + std::to_string(type) + " " + std::to_string(length));
    (void)data;
    return static_cast<int32_t>(length);
  }
  void SetRelayEventHandle(RylQuicRelayEventHandleIf* handle) override {
    log_->push_back(handle != nullptr ? "linked" : "unlinked");
  }

 private:
  // Not owned, and written to by the destructor, so the log must outlive this object.
  std::vector<std::string>* log_;
};

class RecordingEvents : public RylQuicRelayEventHandleIf {
 public:
  explicit RecordingEvents(std::vector<std::string>* log) : log_(log) {}
  ~RecordingEvents() override { log_->push_back("events gone"); }
  void processRelayDataCanWrite(uint64_t connection_id, base::MessageLoop*) override {
    log_->push_back("can write " + std::to_string(connection_id));
  }

 private:
  std::vector<std::string>* log_;
};

TEST(RylRelayTest, WithoutTheRelayControlEverySendFails) {
  SetRylRelayCtrlMaker(nullptr);
  RylQuicSocketSystem system(RYL_FGW);
  QuicEngine engine(&system, 1, nullptr);
  MadeRelay made = MakeRylRelay(&engine);
  ASSERT_NE(nullptr, made.relay);
  // The owner and the plain pointer name one object, so made.relay is valid only while the owner
  // lives.
  EXPECT_EQ(made.owner.get(), static_cast<RylRelayIf*>(made.relay));
  EXPECT_EQ(-1, made.relay->Connect());
  EXPECT_EQ(-1, made.relay->sendStream(1, 2, "x", 1));
  EXPECT_EQ(-1, made.relay->sendDatagram(1, 2, "x", 1));
  const char hop[12] = {};
  EXPECT_EQ(-1, made.relay->sendData(4, hop, sizeof(hop)));
}

TEST(RylRelayTest, ForwardsToTheControlConnectionItLinked) {
  std::vector<std::string> log;
  SetRylRelayCtrlMaker([&](RylQuicSocketSystem*, QuicEngine*) {
    return RelayControl{std::make_unique<RecordingCtrl>(&log),
                        std::make_unique<RecordingEvents>(&log)};
  });
  RylQuicSocketSystem system(RYL_BGW);
  {
    // The inner block destroys the relay, then the engine, before the log is compared, so the
    // teardown entries are in it.
    QuicEngine engine(&system, 1, nullptr);
    RylRelay relay(&engine);
    EXPECT_EQ(0, relay.Connect());
    // Streams reach SendData as type 6 and datagrams as type 7, while sendData passes its own
    // kind, here 4, to SendLayerOneMsgReq.
    EXPECT_EQ(3, relay.sendStream(7, 9, "abc", 3));
    EXPECT_EQ(2, relay.sendDatagram(7, 9, "de", 2));
    const char hop[12] = {};
    EXPECT_EQ(12, relay.sendData(4, hop, sizeof(hop)));
  }
  // The maker captures the local log by reference, so it must not stay set after this test.
  SetRylRelayCtrlMaker(nullptr);
  // The handler is unlinked before it is destroyed, so the control connection, which goes last, is
  // never left with a dangling pointer.
  EXPECT_EQ((std::vector<std::string>{"linked", "connect", "data 6 7>9 abc", "data 7 7>9 de",
                                      "msg 4 12", "unlinked", "events gone", "ctrl gone"}),
            log);
}

}  // namespace
}  // namespace net
