// Arbitrary byte streams into one route service connection over a recording
// system, split at points the input chooses. No input may crash, change
// anything before a valid authorisation, or leave a change behind once the
// connection is closed.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/route_service_core.h"
#include "platform/recording_route_system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  // The first two bytes seed the split points.
  uint32_t seed = data[0] | data[1] << 8;
  data += 2;
  size -= 2;
  static const platform::RouteServiceConfig config{"abcdefghi", {"oxatun0"}};
  platform::RecordingRouteSystem system;
  const std::vector<platform::ServiceRoute> routes_before = system.routes;
  const std::string resolv_before = system.resolv;
  {
    platform::RouteServiceSession session(&system, &config, [](const std::string&) {});
    std::vector<uint8_t> replies;
    size_t off = 0;
    while (off < size && !session.closed()) {
      seed = seed * 1103515245u + 12345u;
      const size_t piece = std::min<size_t>(size - off, 1 + (seed >> 16) % 64);
      session.Feed(data + off, piece, &replies);
      off += piece;
      if (!session.authorised() && !system.actions.empty()) std::abort();
      if (replies.size() % platform::kReplySize != 0) std::abort();
    }
  }
  if (system.routes != routes_before || !system.tunnel_addresses.empty() || !system.up_links.empty() ||
      system.resolv != resolv_before)
    std::abort();
  return 0;
}
