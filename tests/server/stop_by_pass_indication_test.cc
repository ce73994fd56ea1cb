/*
 * Checks which indications make StopByPassIndicationHandler call its stop callback. The table
 * starts from one accepted indication and changes a single input per row, so a wrong result points
 * at the condition that failed. Each row gets its own handler and its own list of stops.
 */
#include "server/stop_by_pass_indication.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace net {
namespace {

constexpr uint32_t kDevice = 5001;
constexpr uint32_t kServer = 2;
// The device id fills the upper 32 bits and the server id the lower: 5001 and 2 give
// 0x0000138900000002.
constexpr uint64_t kConnection = (uint64_t{kDevice} << 32) | kServer;

// Writes the connection id to bytes 0 to 7 and the host to bytes 8 to 11, both little-endian, so
// 5001 starts 89 13. Remaining bytes stay zero, and shorter lengths cut the fields off.
std::string Payload(uint64_t connection_id, uint32_t host, size_t length = 16) {
  std::string p(length, '\0');
  for (size_t i = 0; i < 8 && i < length; ++i) p[i] = static_cast<char>(connection_id >> (8 * i));
  for (size_t i = 0; i < 4 && 8 + i < length; ++i) p[8 + i] = static_cast<char>(host >> (8 * i));
  return p;
}

struct Row {
  const char* name;
  int32_t type;
  uint32_t sender;
  uint32_t target;
  std::string payload;
  bool stops;
};

TEST(StopByPassIndicationHandler, StopsOnlyTheSendersOwnConnectionWithThisHost) {
  const std::vector<Row> rows = {
      {"the device's own connection", 80, kDevice, kServer, Payload(kConnection, kDevice), true},
      {"another device's connection", 80, 77, kServer, Payload(kConnection, kDevice), false},
      {"a connection to another server", 80, kDevice, kServer,
       Payload((uint64_t{kDevice} << 32) | 9, kDevice), false},
      {"another host named", 80, kDevice, kServer, Payload(kConnection, 77), false},
      {"one byte short", 80, kDevice, kServer, Payload(kConnection, kDevice, 15), false},
      {"one byte long", 80, kDevice, kServer, Payload(kConnection, kDevice, 17), false},
      {"another indication", 81, kDevice, kServer, Payload(kConnection, kDevice), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::pair<uint32_t, uint64_t>> stopped;
    StopByPassIndicationHandler handler(
        [&](uint32_t device, uint64_t connection) { stopped.emplace_back(device, connection); });
    handler.Handle(row.type, (uint64_t{row.sender} << 32) | row.target, row.payload.data(),
                   static_cast<int32_t>(row.payload.size()));
    if (row.stops) {
      // ASSERT ends the test here, so stopped[0] is not read from an empty list.
      ASSERT_EQ(1u, stopped.size());
      EXPECT_EQ(kDevice, stopped[0].first);
      EXPECT_EQ(kConnection, stopped[0].second);
    } else {
      EXPECT_TRUE(stopped.empty());
    }
  }
}

}  // namespace
}  // namespace net
