// One NAT-traversal message body through its decoder. The first byte picks
// the type (10 to 15) and whether the receiver's own by-pass address is
// loopback. An accepted body must encode back to itself, and no endpoint
// that may become a probe target may break the value rules.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "client/nat_traversal_messages.h"
#include "quiet_logging.h"

namespace {

void CheckTarget(const net::IPEndPoint& endpoint, bool allow_loopback) {
  const net::IPAddressNumber& address = endpoint.address();
  if (address.size() != 4 || address[0] == 0 || address[0] >= 224 ||
      (address[0] == 127 && !allow_loopback) || endpoint.port() == 0)
    std::abort();
}

void CheckRoundTrip(const std::string& encoded, const char* body, size_t size) {
  if (encoded != std::string(body, size)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxa_fuzz::QuietLogging();
  if (size == 0) return 0;
  const uint8_t type = static_cast<uint8_t>(net::kNatCheckReqType + data[0] % 6);
  const net::NatValueRules rules{(data[0] / 6) % 2 == 1};
  // An exact copy, so a read past the body is caught.
  const size_t length = size - 1;
  std::unique_ptr<char[]> body(new char[length ? length : 1]);
  for (size_t i = 0; i < length; ++i) body[i] = static_cast<char>(data[i + 1]);
  switch (type) {
    case net::kNatCheckReqType: {
      net::MsgNATCheckReq m;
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
    default: {
      net::MsgNATByPassTransaction m;
      if (net::DecodeNatByPassTransaction(type, body.get(), length, &m))
        CheckRoundTrip(net::EncodeNatByPassTransaction(m), body.get(), length);
    }
  }
  return 0;
}
