/*
 * Drives the provision handler from request event to answer event. Requests go in through
 * HandleOXAEvent, the handler works on the fixture's loop thread, and two recorders stand in for
 * the owner that gets answers and the engine that gets forwarded requests. Delegation runs over
 * FakeTolmStream with a scripted peer, while the provisioning time-out test uses a real loopback
 * TCP socket. Configuration is added before MakeHandler in each test that needs it, and the tests
 * wait on a recorder before checking results.
 */
#include "device/provision/device_provision_handler.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/thread.h"
#include "device/oxa_event_recorder.h"
#include "device/provision/device_info.h"
#include "device/provision/fake_tolm_stream.h"
#include "engine/module_thread_manager.h"
#include "engine/oxa_event.h"
#include "engine/registered_parameters.h"
#include "engine/tolm_endpoint_config.h"
#include "engine/util/line_io.h"

namespace oxa {
namespace {

using oxa_test::FakeTolmStream;

using RecordingReceiver = oxa_test::OXAEventRecorder;

class ProvisionHandlerTest : public ::testing::Test {
 protected:
  // The handler posts to this loop's task runner, so the loop is started here, before MakeHandler
  // can run.
  ProvisionHandlerTest() : loop_("prov_test_loop") {
    // The handler's module thread has a small stack; answers are read on it.
    loop_.StartWithOptions(
        base::Thread::Options(base::MessageLoop::TYPE_IO, kModuleThreadStackSize));
    config_ = std::make_shared<TolmEndpointConfig>();
  }
  ~ProvisionHandlerTest() override {
    // The handler goes first, while its loop still runs and the recorders it points to are alive;
    // the loop is stopped after it.
    handler_.reset();
    loop_.Stop();
  }
  void MakeHandler() {
    // The engine is passed as a callback that returns the receiver, and the owner as a plain
    // pointer; both recorders belong to the fixture and outlive the handler.
    handler_ = std::make_unique<DeviceProvisionHandler>(
        &owner_, config_, [this] { return &engine_; }, loop_.task_runner());
  }
  std::shared_ptr<OXAEventDeviceDelegationResp> Delegate() {
    auto request = std::make_shared<OXAEventDeviceDelegationReq>();
    request->application_id = "app.x";
    request->host_id = 77;
    request->app_server_host_id = 2;
    // The count is taken before the request is sent, so WaitFor looks for the event this call
    // produces and not an answer from an earlier case.
    const size_t index = owner_.count();
    handler_->HandleOXAEvent(request);
    auto event = owner_.WaitFor(index);
    EXPECT_NE(event, nullptr);
    // The cast is unchecked: it relies on the next owner event being a delegation response. A
    // time-out gives null, which callers must test.
    return std::static_pointer_cast<OXAEventDeviceDelegationResp>(event);
  }

  base::Thread loop_;
  RecordingReceiver owner_{"prov_owner"};
  RecordingReceiver engine_{"prov_engine"};
  std::shared_ptr<TolmEndpointConfig> config_;
  std::unique_ptr<DeviceProvisionHandler> handler_;
};

// A peer that reads the request line, then answers |answer| and closes.
FakeTolmStream::Peer Answering(std::string answer, std::string* received) {
  // The answer is captured by value because the peer runs on its own thread; received stays a
  // pointer, so the caller's string must outlive that thread.
  return [answer, received](int fd) {
    std::string line;
    char buffer[512];
    // A stream read may return part of a line, so reading goes on until CRLF, end of stream or an
    // error.
    while (line.find("\r\n") == std::string::npos) {
      const ssize_t n = ::read(fd, buffer, sizeof(buffer));
      if (n <= 0) break;
      line.append(buffer, n);
    }
    // Written before the answer is sent, but on the peer thread; the test may read it only after
    // JoinPeers.
    if (received != nullptr) *received = line;
    size_t sent = 0;
    while (sent < answer.size()) {
      // The device may hang up in the middle of an oversized answer. MSG_NOSIGNAL turns that into
      // a failed send, where SIGPIPE would end the test process.
      const ssize_t n = ::send(fd, answer.data() + sent, answer.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += n;
    }
    ::close(fd);
  };
}

TEST_F(ProvisionHandlerTest, DelegationAnswers) {
  // The result may be a JSON string or a number. A user name is passed on only with result 0: the
  // answer with 7 and "ann" yields an empty name. A missing or empty result, a broken line or
  // unparsable JSON gives -1.
  const struct {
    std::string answer;
    int32_t result;
    std::string username, pincode;
  } cases[] = {
      {"{\"tolm_delegation_result\":\"0\",\"tolm_delegation_username\":\"ann\","
       "\"tolm_delegation_pincode\":\"9911\"}\r\n",
       0, "ann", "9911"},
      {"{\"tolm_delegation_result\":\"0\"}\r\n", 0, "", ""},
      {"{\"tolm_delegation_result\":7,\"tolm_delegation_username\":\"ann\"}\r\n", 7, "", ""},
      {"{\"tolm_delegation_username\":\"ann\"}\r\n", -1, "", ""},
      {"{\"tolm_delegation_result\":\"\"}\r\n", -1, "", ""},
      {"{\"tolm_delegation_result\":\"0\"}", -1, "", ""},  // closed before CRLF
      {std::string(60000, '[') + "\r\n", -1, "", ""},       // nested past the limit
      {std::string(70 * 1024, 'x'), -1, "", ""},              // over the line cap
  };
  MakeHandler();
  for (const auto& c : cases) {
    std::string received;
    // A new fake for each case starts with an empty connect list, so exactly one connect is
    // expected below.
    FakeTolmStream fake(Answering(c.answer, &received));
    auto response = Delegate();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->result, c.result) << c.answer.substr(0, 80);
    EXPECT_EQ(response->username, c.username);
    EXPECT_EQ(response->pincode, c.pincode);
    // Joining makes the peer's write to received visible here and proves that the peer has
    // finished.
    fake.JoinPeers();
    EXPECT_EQ(received,
              "{\"dev_delegation_application_id\":\"app.x\","
              "\"tolm_delegation_primary_host_id\":\"77\"}\r\n");
    ASSERT_EQ(fake.connects().size(), 1u);
    const auto record = fake.connects()[0];
    // The request's host_id becomes the local bind address and app_server_host_id the address
    // connected to.
    EXPECT_EQ(record.local_host_id, 77u);
    EXPECT_EQ(record.peer_host_id, 2u);
    EXPECT_EQ(record.peer_port, 9080);  // no "dev_delegation_service_port"
    // With no time-outs configured, the handler falls back to 10 seconds for sending and 60 for
    // receiving.
    EXPECT_EQ(record.snd_timeout_sec, 10);
    EXPECT_EQ(record.rcv_timeout_sec, 60);
    EXPECT_EQ(fake.open_sockets(), 0);
  }
}

TEST_F(ProvisionHandlerTest, SilentDelegationPeerTimesOutAndEverySocketCloses) {
  // One second keeps the test short; the port also shows that the configured value replaces 9080.
  config_->AddConfigItemsFromStringMap(
      {{"tolm_rcv_timeout_secs", "1"}, {"dev_delegation_service_port", "9500"}});
  MakeHandler();
  {
    // Reads until the device side closes; never answers.
    FakeTolmStream fake([](int fd) {
      char buffer[256];
      while (::read(fd, buffer, sizeof(buffer)) > 0) {
      }
      ::close(fd);
    });
    // The peer never answers, so only the receive time-out can end the handler's read and produce
    // the -1.
    auto response = Delegate();
    ASSERT_NE(response, nullptr);
    EXPECT_EQ(response->result, -1);
    fake.JoinPeers();  // returns only because the device closed its end
    EXPECT_EQ(fake.connects().at(0).peer_port, 9500);
    EXPECT_EQ(fake.connects().at(0).rcv_timeout_sec, 1);
    EXPECT_EQ(fake.open_sockets(), 0);
  }
  // Without any Tolm layer every call fails: the answer is still -1.
  auto response = Delegate();
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->result, -1);
}

TEST_F(ProvisionHandlerTest, EndlessLineFromAnOpenPeerEndsAtTheCap) {
  // Far beyond the test's wait: only the cap can end the read in time.
  config_->AddConfigItemsFromStringMap({{"tolm_rcv_timeout_secs", "3600"}});
  MakeHandler();
  // These are atomic because the peer thread and the test thread both use them.
  std::atomic<int> peer_fd{-1};
  std::atomic<bool> device_closed_first{false};
  std::atomic<bool> released{false};
  FakeTolmStream fake([&](int fd) {
    peer_fd = fd;
    const std::string chunk(4096, 'x');
    // The loop ends once more than kReadlineMaxBytes have gone out, or earlier if the device
    // closes and send fails.
    for (size_t sent = 0; sent <= kReadlineMaxBytes;) {
      const ssize_t n = ::send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    // Stays open, without a CRLF, until the device gives up on the line.
    char buffer[512];
    while (::read(fd, buffer, sizeof(buffer)) > 0) {
    }
    // Reaching this with released still false means the device hung up by itself; the rescue path
    // below sets released before it shuts the socket down.
    device_closed_first = !released;
    ::close(fd);
  });
  auto request = std::make_shared<OXAEventDeviceDelegationReq>();
  request->host_id = 77;
  request->app_server_host_id = 2;
  handler_->HandleOXAEvent(request);
  auto response =
      std::static_pointer_cast<OXAEventDeviceDelegationResp>(owner_.WaitFor(0, std::chrono::seconds(60)));
  // A failed run must still end: the fake's destructor joins the peer, which would stay blocked in
  // read for as long as the device kept the line open.
  if (!response && peer_fd >= 0) {
    // Without the cap the device would still be reading: let both go.
    released = true;
    ::shutdown(peer_fd, SHUT_RDWR);
  }
  ASSERT_NE(response, nullptr);
  EXPECT_EQ(response->result, -1);
  fake.JoinPeers();
  EXPECT_TRUE(device_closed_first);
  EXPECT_EQ(fake.open_sockets(), 0);
}

TEST_F(ProvisionHandlerTest, SampleAnswerWhenProvisioningIsOff) {
  // With used_provision at 0 the answer comes without a server, and used_host_id supplies the host
  // id expected below.
  config_->AddConfigItemsFromStringMap({{"used_provision", "0"}, {"used_host_id", "4321"}});
  param::test_param_provision_otap_mock_ret().set_value(0);
  MakeHandler();
  auto request = std::make_shared<OXAEventOtapAuthenticateReq>();
  request->username = "u";
  request->pinCode = "p";
  handler_->HandleOXAEvent(request);
  auto event = std::static_pointer_cast<OXAEventOtapAuthenticateResp>(owner_.WaitFor(0));
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->result, 0);
  EXPECT_EQ(event->host_id, 4321u);
  EXPECT_EQ(event->appserver_ids, std::vector<uint32_t>{2});
  EXPECT_EQ(event->host_key.size(), 16u);
  // The fallback "x" would come back if the key were absent, so an empty string shows that the
  // handler added the key itself.
  EXPECT_EQ(config_->GetString("dev_prov_provision_url", false, "x"), "");  // added empty
}

TEST_F(ProvisionHandlerTest, ProvisioningTimeoutBoundsASilentServer) {
  // A listening socket that never accepts: the TCP handshake completes in
  // the backlog, the TLS handshake never does.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port is left at 0, so the kernel picks a free one; getsockname then reads it back for the
  // URL.
  ASSERT_GE(listener, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 4), 0);
  socklen_t length = sizeof(address);
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  config_->AddConfigItemsFromStringMap(
      {{"dev_prov_provision_url",
        "https://127.0.0.1:" + std::to_string(ntohs(address.sin_port)) + "/otap"},
       {"dev_prov_timeout_sec", "2"}});
  MakeHandler();
  auto request = std::make_shared<OXAEventOtapAuthenticateReq>();
  handler_->HandleOXAEvent(request);
  // Well below the 30 s default: the configured bound reached https_post.
  auto event = std::static_pointer_cast<OXAEventOtapAuthenticateResp>(
      owner_.WaitFor(0, std::chrono::seconds(15)));
  ASSERT_NE(event, nullptr);
  // A time-out is reported to the owner as an ordinary answer with result -1, so the requester is
  // not left waiting.
  EXPECT_EQ(event->result, -1);
  EXPECT_EQ(config_->GetString("used_provision", false, ""), "1");  // added as 1
  ::close(listener);
}

TEST_F(ProvisionHandlerTest, EapRequestIsFilledForTheEngineAndItsAnswerReturns) {
  config_->AddConfigItemsFromStringMap({{"dev_prov_dev_serial", "SN9"}});
  MakeHandler();
  auto request = std::make_shared<OXAEventEapAuthenticateReq>();
  request->username = "u@x";
  request->pinCode = "2468";
  request->application_id = "app.eap";
  handler_->HandleOXAEvent(request);
  auto forwarded = std::static_pointer_cast<OXAEventEapAuthenticateReq>(engine_.WaitFor(0));
  ASSERT_NE(forwarded, nullptr);
  // The PIN hash depends on both the PIN and the user name, and is filled in by the handler before
  // forwarding.
  EXPECT_EQ(forwarded->pinHash, CaculateOtapPinHash("2468", "u@x"));
  EXPECT_EQ(forwarded->nonce, "xxxxxx");
  EXPECT_EQ(forwarded->keyparam, "yyyyy");
  ASSERT_NE(forwarded->deviceInfo, nullptr);
  // Only the first three bytes are compared, with an explicit length, so the check does not depend
  // on a terminator after the serial number.
  EXPECT_EQ(std::string(forwarded->deviceInfo->serial_number, 3), "SN9");
  EXPECT_NE(forwarded->deviceInfoJson.find("\"application_id\":\"app.eap\""), std::string::npos);
  // The 261 text form carries the JSON's length, never the PIN hash.
  EXPECT_EQ(forwarded->ToString().find(forwarded->pinHash), std::string::npos);

  // The engine's answer enters through the same HandleOXAEvent as requests; its type sends it to
  // the owner.
  handler_->HandleOXAEvent(std::make_shared<OXAEventEapAuthenticateResp>(5));
  auto answer = std::static_pointer_cast<OXAEventEapAuthenticateResp>(owner_.WaitFor(0));
  ASSERT_NE(answer, nullptr);
  EXPECT_EQ(answer->error_code, 5);
  // Other events are dropped.
  handler_->HandleOXAEvent(std::make_shared<OXAEventDeviceProvisionTimeout>(1));
  // This second answer marks the end of the queue: once it arrives, the time-out event before it
  // has been handled. A forwarded time-out would have made the owner's count 3.
  handler_->HandleOXAEvent(std::make_shared<OXAEventEapAuthenticateResp>(6));
  ASSERT_NE(owner_.WaitFor(1), nullptr);
  EXPECT_EQ(owner_.count(), 2u);
}

}  // namespace
}  // namespace oxa
