// Stream-2 bytes of one connection in reads cut where the input says,
// through the control-indication reader and the client or gateway dispatch.
// A gateway never forwards a frame that names another sender than the host
// its connection verified.
//
// Input: [mode][repeated [n][n bytes]], mode even for the client dispatch
// and odd for the gateway's; n in 1..64 (a 0 byte counts as 64); what is
// left after the last whole read is the final read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "input_cuts.h"
#include "quiet_logging.h"
#include "tolm/ctrl_indication_dispatch.h"
#include "tolm/tolm_test_world.h"

namespace {

constexpr uint32_t kHost = 5001;
constexpr uint64_t kConnection = (uint64_t{kHost} << 32) | 1;

class SizeCheckingHandler : public net::UeCtrlIndicationHandler {
 public:
  explicit SizeCheckingHandler(size_t input) : input_(input) {}
  void Handle(int32_t, uint64_t, const char* payload, int32_t length) override {
    if (length < 0 || static_cast<size_t>(length) > input_) __builtin_trap();
    volatile char sink = 0;
    for (int32_t i = 0; i < length; ++i) sink = static_cast<char>(sink ^ payload[i]);
  }

 private:
  size_t input_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxa_fuzz::QuietLogging();
  if (size == 0) return 0;
  const bool gateway = (data[0] & 1) != 0;
  base::MessageLoop loop;
  net::test::TolmTestWorld world(gateway ? net::RYL_FGW : net::UE_MODE);
  net::test::BoundNode node(&world, 1, kConnection, gateway, kHost);
  auto handler = std::make_shared<SizeCheckingHandler>(size);
  for (int type = 60; type < 90; ++type) {
    node.node->ctrl_req_socket()->RegisterIndicationHandle(type, handler);
  }
  node.Bind(2);
  oxa_fuzz::ForEachCut(data + 1, size - 1, 1,
                       [&](std::string_view read) { node.Deliver(2, read); });
  const std::string forwarded = "relay ctrl " + std::to_string(kHost) + "->";
  for (const std::string& call : world.log) {
    if (call.rfind("relay ctrl ", 0) == 0 && call.rfind(forwarded, 0) != 0) __builtin_trap();
  }
  return 0;
}
