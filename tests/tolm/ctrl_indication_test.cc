/*
 * Feeds hand-built control frames into a node's stream 2 and checks who receives them, in client,
 * application server and gateway modes. In the first two, a frame is reassembled and its target
 * checked before the handler registered for its type records it; on the gateway the test world
 * records what was passed on. Sending is checked in reverse, by comparing the bytes written to
 * stream 2 with the output of Frame().
 */
#include "tolm/ctrl_indication_dispatch.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "quic/core/log_capture.h"
#include "tolm/tolm_test_world.h"

namespace net {
namespace {

constexpr uint32_t kOwnHost = 5001;
// The upper half of a client's connection id is its host number in host byte order, the value
// frame targets are matched against.
constexpr uint64_t kClientConnection = (uint64_t{kOwnHost} << 32) | 7;

// A frame laid out byte by byte, little-endian, apart from the writer.
std::string Frame(uint16_t length, uint32_t target, uint32_t host, uint8_t type,
                  const std::string& data) {
  // The length goes in as given, even when it disagrees with the data, so a test can build a
  // malformed frame.
  std::string f;
  f += static_cast<char>(length & 0xFF);
  f += static_cast<char>(length >> 8);
  for (uint32_t v : {target, host})
    for (int i = 0; i < 4; ++i) f += static_cast<char>((v >> (8 * i)) & 0xFF);
  f += static_cast<char>(type);
  return f + data;
}
std::string Frame(uint32_t target, uint32_t host, uint8_t type, const std::string& data) {
  // The length counts target, host and type (4 + 4 + 1 = 9 bytes) and the data, but not its own
  // two bytes: "ok" gives length 11 in a frame of 13 bytes. Past 65526 data bytes the cast would
  // wrap.
  return Frame(static_cast<uint16_t>(data.size() + 9), target, host, type, data);
}

// "type target host data" per frame, as python3's struct module reads the
// bytes (data kept printable by the callers; an empty one leaves the blank
// before it).
std::string PythonDecoded(const std::string& bytes) {
  char path[] = "/tmp/ctrl_frames_XXXXXX";
  const int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
  close(fd);
  // "<HIIB" is little-endian without padding, 11 bytes in all, so the data starts at i+11 and ends
  // at i+2+n, where the next frame begins. The path lands after the closing quote and becomes
  // sys.argv[1].
  const std::string command =
      std::string("python3 -c \"import struct,sys\n"
                  "b=open(sys.argv[1],'rb').read();i=0\n"
                  "while i<len(b):\n"
                  " n,t,h,k=struct.unpack_from('<HIIB',b,i)\n"
                  " print(k,t,h,b[i+11:i+2+n].decode())\n"
                  " i+=2+n\" ") +
      path;
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    size_t n;
    while ((n = fread(buffer, 1, sizeof(buffer), pipe)) > 0) out.append(buffer, n);
    pclose(pipe);
  }
  unlink(path);
  return out;
}

struct Delivered {
  int32_t type;
  // Sender host in the upper 32 bits, target in the lower.
  uint64_t head;
  std::string data;
  bool operator==(const Delivered&) const = default;
};

class RecordingHandler : public UeCtrlIndicationHandler {
 public:
  void Handle(int32_t type, uint64_t head, const char* payload, int32_t length) override {
    seen.push_back({type, head, std::string(payload, static_cast<size_t>(length))});
  }
  std::vector<Delivered> seen;
};

class CtrlIndicationClientTest : public ::testing::Test {
 protected:
  CtrlIndicationClientTest() : node_(&world_, 1, kClientConnection) {
    // Type 90 stays without a handler, which a test below relies on. handler_ already exists here
    // although it is declared last, because member initializers run before this body.
    for (int type : {64, 65, 67, 69}) dispatch()->RegisterIndicationHandle(type, handler_);
    node_.Bind(2);
  }
  CtrlIndicationHandleDispatch* dispatch() { return node_.node->ctrl_req_socket(); }

  // node_ is built with a pointer to world_, so world_ has to be declared before it and is
  // destroyed after it.
  base::MessageLoop loop_;
  test::TolmTestWorld world_{UE_MODE};
  test::BoundNode node_;
  std::shared_ptr<RecordingHandler> handler_ = std::make_shared<RecordingHandler>();
};

TEST_F(CtrlIndicationClientTest, FramesAreReassembledAcrossAndWithinReads) {
  // The length is 9 + 11 = 20, so the frame has 22 bytes: the head is bytes 0 to 10, and the cuts
  // at 14 and 15 split the data into "eap", "-" and "request".
  const std::string eap = Frame(kOwnHost, 77, 64, "eap-request");
  const std::string empty = Frame(kOwnHost, 77, 69, "");
  const std::string ack = Frame(0, 0, 67, "ok");
  // The first head alone, its data in three reads, then two frames in one.
  for (const std::string& read : {eap.substr(0, 11), eap.substr(11, 3), eap.substr(14, 1),
                                  eap.substr(15), empty + ack}) {
    node_.Deliver(2, read);
  }
  const uint64_t pair = (uint64_t{77} << 32) | kOwnHost;
  EXPECT_EQ((std::vector<Delivered>{{64, pair, "eap-request"}, {69, pair, ""}, {67, 0, "ok"}}),
            handler_->seen);
  // The same bytes decoded apart, with python's struct module.
  std::string decoded;
  for (const Delivered& d : handler_->seen) {
    decoded += std::to_string(d.type) + " " + std::to_string(d.head & 0xFFFFFFFFu) + " " +
               std::to_string(d.head >> 32) + " " + d.data + "\n";
  }
  EXPECT_EQ(PythonDecoded(eap + empty + ack), decoded);
  EXPECT_EQ(0u, dispatch()->reader().buffered_bytes());
}

// An application server's connection id names its host in network byte
// order; frames for that host reach it, frames for the swapped value do not.
TEST(CtrlIndicationAppServerTest, TheOwnHostIsReadInNetworkOrder) {
  base::MessageLoop loop;
  test::TolmTestWorld world{APP_MODE};
  constexpr uint32_t kServer = 2;
  test::BoundNode node(&world, 1, uint64_t{htonl(kServer)} << 32);
  auto handler = std::make_shared<RecordingHandler>();
  node.node->ctrl_req_socket()->RegisterIndicationHandle(64, handler);
  node.Bind(2);
  // On a little-endian machine htonl(2) is 0x02000000, the raw upper half of the id, so a
  // comparison without conversion would deliver "swapped" instead of "for-s".
  node.Deliver(2, Frame(htonl(kServer), kOwnHost, 64, "swapped") +
                      Frame(kServer, kOwnHost, 64, "for-s"));
  ASSERT_EQ(1u, handler->seen.size());
  EXPECT_EQ("for-s", handler->seen[0].data);
}

TEST_F(CtrlIndicationClientTest, OnlyFramesForThisConnectionReachTheHandlers) {
  test::ScopedLogCapture log;
  // Target 0 is accepted as well as the own host. The last case differs from 5001 only in bit 28,
  // so a match on the low bits alone would let it through.
  struct Case {
    uint32_t target;
    bool delivered;
  } cases[] = {{0, true}, {kOwnHost, true}, {kOwnHost + 1, false}, {kOwnHost | (1u << 28), false}};
  for (const Case& c : cases) {
    handler_->seen.clear();
    node_.Deliver(2, Frame(c.target, 99, 65, "x"));
    EXPECT_EQ(c.delivered ? 1u : 0u, handler_->seen.size()) << c.target;
  }
  EXPECT_TRUE(log.Contains("is not for this connection"));
  // Without a handler the type is dropped with its line.
  node_.Deliver(2, Frame(0, 99, 90, "y"));
  EXPECT_TRUE(log.Contains("indication 90 has not been reigistered"));
  EXPECT_STREQ("NULL", CtrlIndicationTypeName(90));
  EXPECT_STREQ("RYL_CONTROL_IND_RELAY_NOTIFY_MSG", CtrlIndicationTypeName(81));
}

TEST_F(CtrlIndicationClientTest, AShortLengthClosesTheConnection) {
  test::ScopedLogCapture log;
  // Length 5 cannot even cover the 9 bytes of target, host and type. The well-formed frame behind
  // it comes in the same read and must not be delivered either.
  node_.Deliver(2, Frame(5, kOwnHost, 77, 64, "abcdefgh") + Frame(kOwnHost, 77, 64, "later"));
  EXPECT_TRUE(log.Contains("len check error"));
  EXPECT_EQ(1u, node_.h.connection->num_closes());
  EXPECT_EQ(QUIC_INVALID_STREAM_DATA, node_.h.connection->close_error());
  // Whatever still arrives is not read as frames.
  node_.Deliver(2, Frame(kOwnHost, 77, 64, "after"));
  EXPECT_TRUE(handler_->seen.empty());
}

TEST_F(CtrlIndicationClientTest, HandlersAreReplacedAndOnlyTheirOwnerRemovesThem) {
  test::ScopedLogCapture log;
  auto second = std::make_shared<RecordingHandler>();
  dispatch()->RegisterIndicationHandle(64, second);
  EXPECT_TRUE(log.Contains("indication 64 has reigistered"));
  // The old handler no longer holds the entry: removing it leaves the new.
  dispatch()->UnregisterIndicationHandle(64, handler_.get());
  node_.Deliver(2, Frame(0, 1, 64, "a"));
  EXPECT_TRUE(handler_->seen.empty());
  EXPECT_EQ(1u, second->seen.size());
  dispatch()->UnregisterIndicationHandle(64, second.get());
  node_.Deliver(2, Frame(0, 1, 64, "b"));
  EXPECT_EQ(1u, second->seen.size());
  // The table survives a node reset; the reader starts empty.
  node_.Deliver(2, Frame(0, 1, 65, "half").substr(0, 12));
  // The 12 bytes just delivered are the 11-byte head and one of four data bytes, so the reset has
  // a started frame to discard.
  node_.node->reset();
  EXPECT_EQ(0u, dispatch()->reader().buffered_bytes());
  EXPECT_FALSE(dispatch()->reader().frame_in_progress());
  test::BoundNode next(&world_, 1, kClientConnection);
  EXPECT_EQ(next.node->GetCtrlReqSocket(), next.node->ctrl_req_socket());
}

// Blocks inside its call until released.
class BlockingHandler : public UeCtrlIndicationHandler {
 public:
  void Handle(int32_t, uint64_t, const char*, int32_t) override {
    ++calls;
    entered.set_value();
    // The limit keeps a failed test from hanging. release must hold a valid future before the
    // first call.
    release.wait_for(std::chrono::seconds(30));
  }
  ~BlockingHandler() override { *gone = true; }
  int calls = 0;
  std::promise<void> entered;
  std::shared_future<void> release;
  bool* gone = nullptr;
};

TEST_F(CtrlIndicationClientTest, AHandlerUnregisteredDuringItsCallLivesUntilItReturns) {
  bool gone = false;
  std::promise<void> release;
  auto blocking = std::make_shared<BlockingHandler>();
  blocking->release = release.get_future().share();
  blocking->gone = &gone;
  std::future<void> entered = blocking->entered.get_future();
  BlockingHandler* raw = blocking.get();
  // The test gives up its own reference and keeps only the raw pointer that names the entry, so
  // nothing here keeps the handler alive during its call.
  dispatch()->RegisterIndicationHandle(68, std::move(blocking));
  // Unregisters while the delivering thread is still inside Handle, and releases it only
  // afterwards. If the entry's removal destroyed the handler at once, Handle would be waiting on a
  // freed future.
  std::thread other([&] {
    ASSERT_EQ(std::future_status::ready, entered.wait_for(std::chrono::seconds(30)));
    dispatch()->UnregisterIndicationHandle(68, raw);
    release.set_value();
  });
  node_.Deliver(2, Frame(0, 1, 68, "info"));
  other.join();
  // The join orders the other thread's work before this read, whichever thread dropped the last
  // reference.
  EXPECT_TRUE(gone);
  // A promise can be set only once, so a handler still registered would throw on this second call.
  node_.Deliver(2, Frame(0, 1, 68, "again"));
}

TEST_F(CtrlIndicationClientTest, TheWriterSendsOneWholeFrameWithinTheLengthField) {
  test::ScopedLogCapture log;
  // 65526 data bytes plus 9 make 65535, the most a 16-bit length can hold; with the length field
  // itself the frame is 65537 bytes.
  const std::string largest(CtrlIndicationHandleDispatch::kMaxDataLength, 'd');
  // Room for the whole frame on the stream and the connection.
  for (QuicStreamId id : {2u, 0u})
    node_.h.session->OnWindowUpdateFrame(QuicWindowUpdateFrame(id, 1 << 20));
  node_.node->SendCtrlIndication(kOwnHost, 9, 64, largest.data(),
                                 static_cast<uint16_t>(largest.size()));
  EXPECT_EQ(Frame(9, kOwnHost, 64, largest), node_.Written(2));
  EXPECT_EQ(65537u, node_.Written(2).size());
  // These go straight to the dispatcher, because the cast to uint16_t above would turn -1 into
  // 65535. The unchanged total shows that not even a head was written.
  for (int32_t refused : {CtrlIndicationHandleDispatch::kMaxDataLength + 1, -1}) {
    dispatch()->SendCtrlIndication(kOwnHost, 9, 68, largest.data(), refused);
    EXPECT_EQ(65537u, node_.Written(2).size()) << refused;
  }
  EXPECT_TRUE(log.Contains("type RYL_CONTROL_IND_DEVICE_INFO_REQ (68) datalen=65527 refused"));
  // After a reset there is no stream to write on.
  node_.node->reset();
  dispatch()->SendCtrlIndication(kOwnHost, 9, 64, "x", 1);
  EXPECT_TRUE(log.Contains("warning, no stream"));
}

class CtrlIndicationGatewayTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kDevice = 5001;
  // No handlers are registered here: the tests read their results from world_.log and
  // world_.add_multi_host.
  CtrlIndicationGatewayTest() : node_(&world_, 1, (uint64_t{kDevice} << 32) | 3, true, kDevice) {
    node_.Bind(2);
  }

  base::MessageLoop loop_;
  test::TolmTestWorld world_{RYL_FGW};
  test::BoundNode node_;
};

TEST_F(CtrlIndicationGatewayTest, OnlyTheVerifiedSenderIsForwarded) {
  test::ScopedLogCapture log;
  // Only the first frame names the device, 5001, as its sender. The other two claim 5002, and the
  // last has a full 16-byte payload, so its sender is what stops it.
  node_.Deliver(2, Frame(6001, kDevice, 64, "eap") + Frame(6001, kDevice + 1, 64, "forged") +
                       Frame(0, kDevice + 1, 66, std::string(16, 'm')));
  EXPECT_EQ(std::vector<std::string>{"relay ctrl 5001->6001 type 64 eap"}, world_.log);
  EXPECT_TRUE(world_.add_multi_host.empty());
  EXPECT_TRUE(log.Contains("sender=5002 target=6001"));
}

TEST_F(CtrlIndicationGatewayTest, AddMultiHostAndNotifyGoToTheirOwnReceivers) {
  // The receiver gets exactly 16 bytes: twenty are cut after "f", and "short" is filled up with 11
  // zero bytes.
  const std::string twenty = "0123456789abcdefWXYZ";
  node_.Deliver(2, Frame(0, kDevice, 66, twenty) + Frame(0, kDevice, 66, "short") +
                       Frame(0, kDevice, 81, "notify"));
  ASSERT_EQ(2u, world_.add_multi_host.size());
  EXPECT_EQ(node_.node->connection_id(), world_.add_multi_host[0].first);
  EXPECT_EQ(twenty.substr(0, 16), world_.add_multi_host[0].second);
  EXPECT_EQ(std::string("short") + std::string(11, '\0'), world_.add_multi_host[1].second);
  EXPECT_EQ(std::vector<std::string>{"relay notify notify"}, world_.log);
}

}  // namespace
}  // namespace net
