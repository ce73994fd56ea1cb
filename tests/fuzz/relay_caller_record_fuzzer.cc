// What a device shapes: the notify record of its indication 81, read and,
// when its sizes agree, written as the relay notify message.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "server/relay_message.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A copy of exactly |size| bytes, so that reading past it is caught.
  std::vector<uint8_t> record(data, data + size);
  std::string why;
  std::optional<net::RelayNotifyRecord> parsed =
      net::ParseRelayNotifyRecord(record.data(), record.size(), &why);
  if (!parsed) return 0;
  std::vector<uint8_t> message = net::BuildRelayNotifyMsg(record.data(), *parsed);
  if (message.size() != 4 + parsed->total_size) __builtin_trap();
  return 0;
}
