// A relay byte stream, cut at input-chosen points, through the reassembler
// into the gateway's message handling.
//
// Input: a byte n, then n cut offsets of one byte each (added up), then the
// stream.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "quiet_logging.h"
#include "relay_fuzz_support.h"
#include "server/relay_packet_sequence.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Refused and dropped messages are logged one line each.
  oxa_fuzz::QuietLogging();
  if (size < 1) return 0;
  size_t cuts = data[0] % 16;
  if (size < 1 + cuts) return 0;
  std::vector<size_t> points;
  size_t at = 0;
  for (size_t i = 0; i < cuts; ++i) points.push_back(at += data[1 + i]);
  const uint8_t* stream = data + 1 + cuts;
  size_t length = size - 1 - cuts;
  points.push_back(length);

  net::RelayPacketSequence sequence(FuzzRelayCtrl());
  size_t from = 0;
  for (size_t to : points) {
    if (to > length) to = length;
    if (to <= from) continue;
    auto chunk = std::make_unique<char[]>(to - from);
    memcpy(chunk.get(), stream + from, to - from);
    sequence.put_data_in(std::move(chunk), to - from);
    while (sequence.doParse(0)) {
    }
    from = to;
  }
  FuzzRelayCtrl()->SendRelayBufferDataToQuic();
  return 0;
}
