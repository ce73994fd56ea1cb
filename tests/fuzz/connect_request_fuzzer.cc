// Stream-5 bytes of a layer-two connection in reads cut where the input
// says, through the control stream's reader to a recording socket manager.
// Every connect request the manager is given belongs to the connection,
// names an application stream and a protocol a socket speaks.
//
// Input: repeated [n][n bytes], n in 1..64 (a 0 byte counts as 64); what is
// left after the last whole read is the final read.
#include <cstddef>
#include <cstdint>
#include <string>

#include "input_cuts.h"
#include "quiet_logging.h"
#include "tolm/tolm_test_world.h"

namespace {

constexpr uint64_t kConnection = (uint64_t{1} << 32) | 2;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxa_fuzz::QuietLogging();
  base::MessageLoop loop;
  net::test::TolmTestWorld world(net::UE_MODE);
  net::test::BoundNode node(&world, 2, kConnection);
  node.Bind(5);
  oxa_fuzz::ForEachCut(data, size, 1, [&](std::string_view read) { node.Deliver(5, read); });
  if (world.manager->infos.size() > size / net::ConnectInfoHelper::kRecordSize) __builtin_trap();
  for (const net::ConnectInfoHelper& info : world.manager->infos) {
    if (info.connection_id != kConnection || info.stream_id < 256 ||
        (info.protocol != 6 && info.protocol != 17)) {
      __builtin_trap();
    }
  }
  return 0;
}
