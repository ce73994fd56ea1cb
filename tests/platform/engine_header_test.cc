// The public header seen from C++: the records a C host fills have the byte
// layout the host relies on, and the exports have their agreed signatures.
#include "oxa/engine.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <type_traits>

extern "C" {
// These repeat the definitions in engine_header_c.c by hand. C linkage carries no parameter types,
// so a mismatch would link without an error; change both places together.
void oxa_c_fill_engine_config(EngineConfig* config);
void oxa_c_fill_records(EngineEventRecord* event, EngineStatusRecord* status,
                        VpnNotifyRecord* vpn);
}

namespace {

// Copies the value out with memcpy because an offset need not suit the type: the int32_t at 262 is
// not on a multiple of 4. The bytes are taken in the machine's own order.
template <typename T>
T ReadAt(const void* record, size_t offset) {
  T value;
  std::memcpy(&value, static_cast<const unsigned char*>(record) + offset, sizeof(T));
  return value;
}

// These checks run at compile time and call nothing. A changed parameter, return type or noexcept
// on an export stops the build here, before a host built against the old signature can call it
// wrongly.
static_assert(std::is_same_v<decltype(&InitEngine), void (*)()>);
static_assert(std::is_same_v<decltype(&SetConfig), void (*)(const EngineConfig*)>);
static_assert(std::is_same_v<decltype(&AddEventCallback), void (*)(EngineEventCallback)>);
static_assert(std::is_same_v<decltype(&RemoveEventCallback), void (*)(EngineEventCallback)>);
static_assert(std::is_same_v<decltype(&AddStatusCallback), void (*)(EngineStatusCallback)>);
static_assert(std::is_same_v<decltype(&RemoveStatusCallback), void (*)(EngineStatusCallback)>);
static_assert(std::is_same_v<decltype(&AddVpnCallback), void (*)(VpnNotifyCallback)>);
static_assert(std::is_same_v<decltype(&RemoveVpnCallback), void (*)(VpnNotifyCallback)>);
static_assert(std::is_same_v<decltype(&StartEngine), int32_t (*)()>);
static_assert(std::is_same_v<decltype(&StopEngine), bool (*)()>);
static_assert(std::is_same_v<decltype(&GetHostId), uint32_t (*)()>);
static_assert(std::is_same_v<decltype(&EnterProvisionInfo),
                             void (*)(const char*, int32_t, const char*, int32_t)>);
static_assert(std::is_same_v<decltype(&SetPassword), void (*)(const char*, int32_t)>);
static_assert(std::is_same_v<decltype(&VerifyPassword), void (*)(const char*, int32_t)>);
static_assert(std::is_same_v<decltype(&StartVpn), int32_t (*)()>);
static_assert(std::is_same_v<decltype(&StopVpn), void (*)()>);
static_assert(std::is_same_v<decltype(&StartTest), void (*)(int32_t)>);
static_assert(std::is_same_v<decltype(&ToggleByPassQuicL1), void (*)(int32_t, int32_t)>);
static_assert(std::is_same_v<decltype(&ToggleProxyLocalSubnet), void (*)(int32_t)>);
static_assert(std::is_same_v<decltype(&ToggleRemoteDNS), void (*)(int32_t)>);
// Event and status records are passed to the callback by value, the VPN record by pointer, so the
// size of the first two is part of the calling convention.
static_assert(std::is_same_v<EngineEventCallback, void (*)(EngineEventRecord)>);
static_assert(std::is_same_v<EngineStatusCallback, void (*)(EngineStatusRecord)>);
static_assert(std::is_same_v<VpnNotifyCallback, void (*)(const VpnNotifyRecord*)>);

// Reads the configuration by fixed byte offsets instead of field names, so a moved or resized
// field fails even if C and C++ still agree with each other. For example, the array from 134 to
// 261 takes 128 bytes and the integer after it starts at 262.
TEST(EngineHeaderTest, ConfigFilledInCHasTheAgreedBytes) {
  EngineConfig config;
  oxa_c_fill_engine_config(&config);
  const unsigned char* bytes = reinterpret_cast<const unsigned char*>(&config);

  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes)), "host-a");
  EXPECT_EQ(ReadAt<uint32_t>(&config, 64), 0xFFFFFFFFu);
  EXPECT_EQ(ReadAt<uint16_t>(&config, 132), 443);
  // A full array ends right where the unaligned integer begins.
  EXPECT_EQ(bytes[134], 'u');
  EXPECT_EQ(bytes[261], 'u');
  EXPECT_EQ(ReadAt<int32_t>(&config, 262), 0x11223344);
  EXPECT_EQ(bytes[262], 0x44);  // little-endian, no padding before it
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 266)), "/var/db");
  EXPECT_EQ(ReadAt<uint16_t>(&config, 666), 1400);
  // The mtu takes the two bytes at 666 and 667, so this integer follows at 668 without a gap; -1
  // also shows that the sign survives.
  EXPECT_EQ(ReadAt<int32_t>(&config, 668), -1);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes + 1664)), "1.2.3");
  EXPECT_EQ(ReadAt<uint32_t>(&config, 1680), 1u);
  EXPECT_EQ(bytes[1684], 's');
  // The C side zeroed the record and then filled the last array completely, so padding at the end
  // would show up here as 0 instead of 's'.
  EXPECT_EQ(bytes[sizeof(EngineConfig) - 1], 's');

  // C++ reads the same fields back through the struct. Packed members are
  // copied out first: gtest binds references, which must not be misaligned.
  const int32_t used_provision = config.used_provision;
  const auto fgw_port = config.fgw_port;
  EXPECT_EQ(used_provision, 0x11223344);
  EXPECT_EQ(fgw_port, 443);
}

// The text must begin at byte 4, right after the code. The status record is four 32-bit values at
// 0, 4, 8 and 12, and the VPN record has two 32-bit values followed by eight reserved bytes from
// offset 8.
TEST(EngineHeaderTest, CallbackRecordsFilledInCHaveTheAgreedBytes) {
  EngineEventRecord event;
  EngineStatusRecord status;
  VpnNotifyRecord vpn;
  oxa_c_fill_records(&event, &status, &vpn);

  EXPECT_EQ(ReadAt<int32_t>(&event, 0), 20);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&event) + 4),
            "{\"type\":2,\"details\":\"abc\"}");
  EXPECT_EQ(ReadAt<uint32_t>(&status, 0), 1u);
  EXPECT_EQ(ReadAt<uint32_t>(&status, 4), 2u);
  EXPECT_EQ(ReadAt<uint32_t>(&status, 8), 3u);
  EXPECT_EQ(ReadAt<uint32_t>(&status, 12), 0u);
  EXPECT_EQ(ReadAt<int32_t>(&vpn, 0), 4);
  EXPECT_EQ(ReadAt<int32_t>(&vpn, 4), -5);
  EXPECT_EQ(ReadAt<int64_t>(&vpn, 8), 0);
}

}  // namespace
