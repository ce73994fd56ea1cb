// The NAT behaviour test the layer-one by-pass asks for: one STUN binding
// test and RFC 5780's mapping tests on one UDP socket, run synchronously
// through two calls over fixed records (prepare, then run).
#ifndef PLATFORM_STUN_BEHAVIOR_TEST_H_
#define PLATFORM_STUN_BEHAVIOR_TEST_H_

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>

namespace platform {

// What the caller hands in. StunPrepareRequest fills the defaults; the
// caller then sets the server, the local address (null: any) and port, and
// the mode, which must be "behavior".
struct StunRequestRecord {
  uint64_t prepared;  // set by StunPrepareRequest, not touched by the caller
  const char* server_host;
  uint16_t server_port;
  const char* local_address;
  uint16_t local_port;
  const char* mode;
};
static_assert(sizeof(StunRequestRecord) == 48);
static_assert(offsetof(StunRequestRecord, server_host) == 8);
static_assert(offsetof(StunRequestRecord, server_port) == 16);
static_assert(offsetof(StunRequestRecord, local_address) == 24);
static_assert(offsetof(StunRequestRecord, local_port) == 32);
static_assert(offsetof(StunRequestRecord, mode) == 40);

// What StunRunTest fills. The NAT type is 0 to 4 (unknown, no NAT,
// endpoint-independent, address-dependent, address-and-port-dependent
// mapping); the addresses are AF_INET socket addresses.
struct StunResultRecord {
  int32_t binding_success;
  sockaddr_storage local;
  uint32_t local_length;
  sockaddr_storage mapped;
  uint32_t mapped_length;
  int32_t behavior_success;
  int32_t nat_type;
};
static_assert(sizeof(StunResultRecord) == 288);
static_assert(offsetof(StunResultRecord, local) == 8);
static_assert(offsetof(StunResultRecord, local_length) == 136);
static_assert(offsetof(StunResultRecord, mapped) == 144);
static_assert(offsetof(StunResultRecord, mapped_length) == 272);
static_assert(offsetof(StunResultRecord, behavior_success) == 276);
static_assert(offsetof(StunResultRecord, nat_type) == 280);

// StunRunTest's results: 0 when the test ran (the result record then holds
// what it found, failed steps included); otherwise one of the codes below,
// with errno set.
inline constexpr int kStunTestRan = 0;
// Null record, not prepared, no server host, or a mode other than
// "behavior" (errno EINVAL).
inline constexpr int kStunBadRequest = 1;
// The server host is neither an IPv4 literal nor a name that resolves to
// an IPv4 address (errno EHOSTUNREACH).
inline constexpr int kStunUnresolvedServer = 2;
// The local address is not an IPv4 literal (errno EINVAL), or the socket
// could not be made or bound (errno from the system).
inline constexpr int kStunSocketFailed = 3;

// The binding transaction's clock: sends at 0, 250, 750 and 1750 ms after
// its start, given up at 3750 ms (RFC 8489's doubling from 250 ms).
inline constexpr int kStunRetransmitCount = 4;
inline constexpr int kStunSendTimesMs[kStunRetransmitCount] = {0, 250, 750, 1750};
inline constexpr int kStunGiveUpMs = 3750;

// Fills the record's defaults: nothing set, mode "behavior".
void StunPrepareRequest(StunRequestRecord* request);

// Runs the test on the calling thread (up to three transactions, about
// 11 s at worst) and fills |result|.
int StunRunTest(const StunRequestRecord* request, StunResultRecord* result);

// Tests only: every send time and the give-up time are divided by
// |divisor| (1 restores the clock above).
void SetStunTimeDivisorForTesting(int divisor);

}  // namespace platform

#endif  // PLATFORM_STUN_BEHAVIOR_TEST_H_
