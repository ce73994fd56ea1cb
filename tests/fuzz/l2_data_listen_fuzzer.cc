// Layer-one stream-4 bytes of the device in reads cut where the input says,
// through the data listen socket's ring and record parser to a recording
// low port; the loop runs until idle, so retry tasks run too. Every packet
// handed on fits the packet record.
//
// Input: repeated [n][n bytes], n in 1..64 (a 0 byte counts as 64) times 64
// bytes, so that reads reach the 1500-byte blocks; what is left after the
// last whole read is the final read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "input_cuts.h"
#include "quiet_logging.h"
#include "tolm/tolm_test_world.h"

namespace {

constexpr uint64_t kConnection = (uint64_t{5001} << 32) | 1;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxa_fuzz::QuietLogging();
  base::MessageLoop loop;
  net::test::TolmTestWorld world(net::UE_MODE);
  net::test::BoundNode node(&world, 1, kConnection);
  node.base->createL2SocketPort(node.node->id(), net::tolmSocketBase::L2_DATA_NORMAL_PRI_TYPE);
  node.Bind(4);
  oxa_fuzz::ForEachCut(data, size, 64, [&](std::string_view read) { node.Deliver(4, read); });
  loop.RunUntilIdle();
  size_t delivered = 0;
  for (const std::string& payload : world.low_port->payloads) {
    if (payload.size() > static_cast<size_t>(net::kUdpPacketBufferSize)) __builtin_trap();
    delivered += payload.size() + net::UDP_PACKET_HEADSIZE;
  }
  if (delivered > size) __builtin_trap();
  return 0;
}
