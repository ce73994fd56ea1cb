// One NAT-traversal message body through its decoder, then through the
// by-pass helper of the side that receives it. The first byte picks the
// type (10 to 15), whether the receiver's own by-pass address is loopback,
// and the status the helper is brought to first. An accepted body must
// encode back to itself, and no endpoint that may become a probe target
// may break the value rules, neither at decode nor where a helper hands
// it to its low port.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "client/nat_traversal_messages.h"
#include "client/ryl_quic_client_by_pass_help.h"
#include "client/ryl_quic_server_by_pass_help.h"
#include "quiet_logging.h"
#include "transport/layer_one_by_pass_low_port_if.h"

namespace {

void CheckTarget(const net::IPEndPoint& endpoint, bool allow_loopback) {
  const net::IPAddressNumber& address = endpoint.address();
  // The size test has to come first: it stops the chain before address[0] is read from an empty
  // address.
  if (address.size() != 4 || address[0] == 0 || address[0] >= 224 ||
      (address[0] == 127 && !allow_loopback) || endpoint.port() == 0)
    std::abort();
}

// Compares length as well as content, and zero bytes inside the body count, because the string is
// built from pointer and size. Trailing bytes that a decoder accepted but the encoder does not
// write would abort here.
void CheckRoundTrip(const std::string& encoded, const char* body, size_t size) {
  if (encoded != std::string(body, size)) std::abort();
}

// Aborts when a helper asks for a hole test towards an endpoint no peer may
// name.
class CheckingLowPort : public net::LayerOneByPassLowPortIf {
 public:
  // The flag must be the same allow_loopback the helper got in its value rules, or an endpoint the
  // helper rightly accepts would abort in CheckTarget.
  explicit CheckingLowPort(bool allow_loopback) : allow_loopback_(allow_loopback) {}
  void StartLayerOneNATNewHole(net::LayerOneByPassRequesterIf*) override {}
  void StartLayerOneNATNewHole(net::LayerOneByPassRequesterIf*, int32_t) override {}
  void StartNATHoleTest(net::LayerOneByPassRequesterIf*, int32_t, int32_t test_time,
                        const net::LayerOneDirectConnectCfg&,
                        const net::LayerOneDirectConnectCfg& target) override {
    // Both endpoints of the target are held to the rules, the local one as strictly as the real
    // one.
    CheckTarget(target.self_real_address, allow_loopback_);
    CheckTarget(target.self_local_address, allow_loopback_);
    if (target.nat_type < 0 || target.nat_type > 4 || test_time < 1 || test_time > 30)
      std::abort();
  }
  void StartPrepareLayerOneDirectDataRx(net::LayerOneByPassRequesterIf*) override {}
  void StartPrepareLayerOneDirectDataTx(net::LayerOneByPassRequesterIf*) override {}
  void StopLayerOneDirectConnect(net::LayerOneByPassRequesterIf*) override {}

 private:
  const bool allow_loopback_;
};

// Ties a device helper to the checking low port. The helper takes its owner in the constructor, so
// the back pointer can only be set afterwards and is null until then. The owner must be declared
// before the helper, so that it outlives it.
class DeviceOwner : public net::RylQuicClientByPassOwnerIf {
 public:
  explicit DeviceOwner(bool allow_loopback) : low_port_(allow_loopback) {}
  bool IsLayerTwo() override { return true; }
  void SendTransferMessage(uint8_t, const char*, int32_t) override {}
  void StopLayerOneByPassMode(bool) override {
    if (helper != nullptr) helper->Reset();
  }
  void ReportByPassResult(bool, int32_t) override {}
  void ReportByPassServerAddress(const std::string&) override {}
  net::LayerOneByPassLowPortIf* GetByPassLowPort() override { return &low_port_; }
  // Null is enough as requester: CheckingLowPort ignores that argument in every call.
  net::LayerOneByPassRequesterIf* GetByPassRequester() override { return nullptr; }
  net::RylQuicClientByPassHelp* helper = nullptr;

 private:
  CheckingLowPort low_port_;
};

// The target side's counterpart of DeviceOwner, with the same wiring and the same declaration
// order needed.
class TargetOwner : public net::RylQuicServerByPassOwnerIf {
 public:
  explicit TargetOwner(bool allow_loopback) : low_port_(allow_loopback) {}
  net::LayerOneByPassLowPortIf* GetTolmSocketLowPort() override { return &low_port_; }
  void SendTransferMessage(uint8_t, const char*, int32_t) override {}
  void StopLayerOneByPassMode() override {
    if (helper != nullptr) helper->Reset();
  }
  net::LayerOneByPassRequesterIf* GetByPassVisitor() override { return nullptr; }
  net::RylQuicServerByPassHelp* helper = nullptr;

 private:
  CheckingLowPort low_port_;
};

// A successful detection result whose two endpoints pass CheckTarget with or without loopback, so
// a later abort is not caused by this set-up data.
net::LayerOneDirectConnectCfg Detected() {
  net::LayerOneDirectConnectCfg config;
  config.can_bypass = 1;
  config.nat_type = net::NatType_EndpointIndependentMapping;
  config.self_real_address = net::IPEndPoint(net::IPAddressNumber{198, 18, 0, 2}, 4000);
  config.self_local_address = net::IPEndPoint(net::IPAddressNumber{10, 1, 0, 2}, 4000);
  return config;
}

// Types 11 and 13 reach the device's helper, brought to idle, waiting for
// the NAT check (stage 1) or for the hole test (stage 2).
void FeedDevice(uint8_t type, const char* body, size_t length, const net::NatValueRules& rules,
                int stage) {
  DeviceOwner owner(rules.allow_loopback);
  net::RylQuicClientByPassHelp helper(&owner);
  owner.helper = &helper;
  helper.set_value_rules(rules);
  if (stage >= 1) {
    helper.StartNewNATHoleDetect();
    // The low port's StartLayerOneNATNewHole does nothing, so no detection would ever finish by
    // itself; the results are handed in here.
    for (int i = 0; i < 4; ++i) helper.OnNATNewHoleDone(Detected());
  }
  // Stages build on each other: stage 2 has also run the stage 1 block. The answer goes through
  // the real encoder and handler, so the helper changes state just as it would for a peer's
  // message.
  if (stage >= 2) {
    net::MsgNATCheckRsp answer;
    answer.success = 1;
    answer.nat_type = net::NatType_EndpointIndependentMapping;
    answer.real = net::IPEndPoint(net::IPAddressNumber{198, 18, 0, 3}, 4000);
    answer.local = net::IPEndPoint(net::IPAddressNumber{10, 2, 0, 2}, 4000);
    const std::string encoded = net::EncodeNatCheckRsp(answer);
    helper.HandleNATCheckResponse(encoded.data(), encoded.size());
  }
  // At stage 2 a type 11 body is a second check response, arriving after one has already been
  // handled.
  if (type == net::kNatCheckRspType) helper.HandleNATCheckResponse(body, length);
  if (type == net::kNatHoleTestRspType) helper.HandleNATHoleResponse(body, length);
}

// Types 10, 12, 14 and 15 reach the target's helper, fresh, after its own
// detection (stage 1), or after a passed hole test (stage 2).
void FeedTarget(uint8_t type, const char* body, size_t length, const net::NatValueRules& rules,
                int stage) {
  TargetOwner owner(rules.allow_loopback);
  net::RylQuicServerByPassHelp helper(&owner);
  owner.helper = &helper;
  helper.set_value_rules(rules);
  // The check request comes before the detection result, the same order the type 10 case below
  // uses.
  if (stage >= 1) {
    net::MsgNATCheckReq check;
    check.nat_type = net::NatType_EndpointIndependentMapping;
    check.real = net::IPEndPoint(net::IPAddressNumber{198, 18, 0, 2}, 4000);
    check.local = net::IPEndPoint(net::IPAddressNumber{10, 1, 0, 2}, 4000);
    const std::string encoded = net::EncodeNatCheckReq(check);
    helper.HandleMsgNATCheckReq(encoded.data(), encoded.size());
    helper.OnNATNewHoleDone(Detected());
  }
  if (stage >= 2) {
    const std::string encoded = net::EncodeNatHoleTestReq({1, 5});
    helper.HandleMsgNATHoleTestReq(encoded.data(), encoded.size());
    // StartNATHoleTest in the low port only checks its arguments and never reports back, so the
    // passed result is delivered by hand.
    net::HoleTestResult passed;
    passed.success = 1;
    helper.OnHoleTestDone(passed);
  }
  switch (type) {
    case net::kNatCheckReqType:
      helper.HandleMsgNATCheckReq(body, length);
      // The detection answers; a hole test may follow.
      helper.OnNATNewHoleDone(Detected());
      {
        // A fixed, well-formed hole test request, so that endpoints taken from the fuzzed check
        // request can get as far as StartNATHoleTest and its checks.
        const std::string encoded = net::EncodeNatHoleTestReq({1, 5});
        helper.HandleMsgNATHoleTestReq(encoded.data(), encoded.size());
      }
      break;
    case net::kNatHoleTestReqType:
      helper.HandleMsgNATHoleTestReq(body, length);
      break;
    case net::kNatByPassStartType:
      helper.HandleMsgNATByPassDataStartReq(body, length);
      break;
    // Types 11 and 13 go to FeedDevice, so the stop request is the one type left here.
    default:
      helper.HandleMsgNATByPassDataStopReq(body, length);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxa_fuzz::QuietLogging();
  if (size == 0) return 0;
  // The first byte is read as mixed digits: remainder by 6 for the type, then a factor of 2 for
  // loopback, then 3 for the stage. Byte 31 gives type 11 (31 % 6 = 1), loopback allowed (31 / 6 =
  // 5, odd) and stage 2 (31 / 12 = 2). The 36 combinations repeat from byte 36 on.
  const uint8_t type = static_cast<uint8_t>(net::kNatCheckReqType + data[0] % 6);
  const net::NatValueRules rules{(data[0] / 6) % 2 == 1};
  // An exact copy, so a read past the body is caught.
  const size_t length = size - 1;
  // An empty body still gets one byte of storage, left unset, while decoders and helpers are told
  // length 0.
  std::unique_ptr<char[]> body(new char[length ? length : 1]);
  for (size_t i = 0; i < length; ++i) body[i] = static_cast<char>(data[i + 1]);
  switch (type) {
    case net::kNatCheckReqType: {
      net::MsgNATCheckReq m;
      // This break leaves only the switch. A refused body still goes to the helper below, which
      // has to cope with it by itself.
      if (!net::DecodeNatCheckReq(body.get(), length, rules, &m)) break;
      CheckTarget(m.real, rules.allow_loopback);
      CheckTarget(m.local, rules.allow_loopback);
      if (m.nat_type > 4) std::abort();
      CheckRoundTrip(net::EncodeNatCheckReq(m), body.get(), length);
      break;
    }
    case net::kNatCheckRspType: {
      net::MsgNATCheckRsp m;
      if (!net::DecodeNatCheckRsp(body.get(), length, rules, &m)) break;
      if (m.nat_type > 4) std::abort();
      // With success at 0 there is no endpoint to probe, so just the NAT type range is checked and
      // the round trip is not demanded.
      if (m.success != 0) {
        CheckTarget(m.real, rules.allow_loopback);
        CheckTarget(m.local, rules.allow_loopback);
        CheckRoundTrip(net::EncodeNatCheckRsp(m), body.get(), length);
      }
      break;
    }
    case net::kNatHoleTestReqType: {
      net::MsgNATHoleTestReq m;
      if (!net::DecodeNatHoleTestReq(body.get(), length, &m)) break;
      if (m.test_seconds < net::kMinHoleTestSeconds || m.test_seconds > net::kMaxHoleTestSeconds)
        std::abort();
      CheckRoundTrip(net::EncodeNatHoleTestReq(m), body.get(), length);
      break;
    }
    case net::kNatHoleTestRspType: {
      net::MsgNATHoleTestRsp m;
      if (net::DecodeNatHoleTestRsp(body.get(), length, &m))
        CheckRoundTrip(net::EncodeNatHoleTestRsp(m), body.get(), length);
      break;
    }
    // Types 14 and 15 share one decoder, which is therefore told the type.
    default: {
      net::MsgNATByPassTransaction m;
      if (net::DecodeNatByPassTransaction(type, body.get(), length, &m))
        CheckRoundTrip(net::EncodeNatByPassTransaction(m), body.get(), length);
    }
  }
  const int stage = (data[0] / 12) % 3;
  // Responses go to the device, which asked; requests go to the target. The raw body is passed on,
  // not the decoded message, so each helper does its own decoding under the same rules.
  if (type == net::kNatCheckRspType || type == net::kNatHoleTestRspType) {
    FeedDevice(type, body.get(), length, rules, stage);
  } else {
    FeedTarget(type, body.get(), length, rules, stage);
  }
  return 0;
}
