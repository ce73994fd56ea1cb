// Checksums, address helpers and packet buffers.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "vpn/tcpip/core/inet_chksum.h"
#include "vpn/tcpip/core/ip_addr.h"
#include "vpn/tcpip/core/netif.h"
#include "vpn/tcpip/core/pbuf.h"
#include "vpn/tcpip/core/stack_state.h"
#include "vpn/tcpip_packet.h"

namespace {

using namespace net::tcpip;
using tcpip_test::PlainSum;

// Adding the carries back can itself carry, so this is a loop: 0x1FFFF becomes 0xFFFF + 1 =
// 0x10000 and then 1. The result is not complemented; a caller that expects a checksum inverts it.
uint16_t Folded(uint32_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(sum);
}

// The network-order value of a sum stored in memory order.
uint16_t AsNetwork(uint16_t stored) { return ntohs(stored); }

// The reference is the test's own PlainSum, which works on big-endian pairs. The stack returns its
// sums in memory order, so they go through AsNetwork before the comparison.
TEST(StackChecksumTest, Rfc1071ExampleAtEveryAlignmentLengthAndSplit) {
  const uint8_t example[] = {0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7};
  // By hand: 0x0001 + 0xf203 + 0xf4f5 + 0xf6f7 = 0x2ddf0, and folding gives 0xddf0 + 2 = 0xddf2.
  // The function under test returns the sum without the final complement.
  EXPECT_EQ(AsNetwork(stack_standard_chksum(example, 8)), 0xddf2);

  std::vector<uint8_t> bytes(301);
  // 37 is odd, so the pattern passes through all 256 byte values before it repeats.
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<uint8_t>(i * 37 + 11);
  // With the base aligned to 8, |shift| is the true misalignment. The largest use is 3 + 301 = 304
  // bytes, within the 320.
  alignas(8) uint8_t area[320];
  for (size_t shift : {0u, 1u, 2u, 3u}) {
    for (size_t len : {0u, 1u, 2u, 7u, 8u, 300u, 301u}) {
      std::memcpy(area + shift, bytes.data(), len);
      EXPECT_EQ(AsNetwork(stack_standard_chksum(area + shift, static_cast<int>(len))),
                Folded(PlainSum(bytes.data(), len)))
          << "shift " << shift << " len " << len;
    }
  }

  // A chain split at every offset, the second part at an odd address too.
  stack_reset_for_testing();
  // Inverted here because inet_chksum_pbuf returns the finished checksum, unlike
  // stack_standard_chksum above.
  const uint16_t expect = static_cast<uint16_t>(~Folded(PlainSum(bytes.data(), 301)));
  for (uint16_t cut = 0; cut <= 301; ++cut) {
    pbuf* a = pbuf_alloc(PBUF_RAW, cut, PBUF_RAM);
    // The extra byte is given up by the pbuf_header call below, which leaves exactly 301 - cut
    // bytes. At cut 0 the first buffer is empty, at cut 301 the second; at an odd cut the second
    // starts in the middle of a 16-bit pair.
    pbuf* b = pbuf_alloc(PBUF_RAW, static_cast<uint16_t>(301 - cut + 1), PBUF_RAM);
    std::memcpy(a->payload, bytes.data(), cut);
    pbuf_header(b, -1);  // payload at an odd offset
    std::memcpy(b->payload, bytes.data() + cut, 301 - cut);
    pbuf_cat(a, b);
    EXPECT_EQ(AsNetwork(inet_chksum_pbuf(a)), expect) << "cut " << cut;
    // pbuf_cat handed b's reference to the chain, so freeing a releases both; freeing b as well
    // would drop one reference too many.
    pbuf_free(a);
  }
  EXPECT_EQ(stack_state().live_allocs, 0u);
}

TEST(StackChecksumTest, PseudoHeaderResidueOfKernelPackets) {
  // Built by the test's own code to RFC 9293 and RFC 768; a correct packet
  // sums to zero with its pseudo header.
  stack_reset_for_testing();
  for (int i = 0; i < 20; ++i) {
    tcpip_test::Bytes pkt;
    const uint32_t src = tcpip_test::Addr("10.8.1.6"), dst = tcpip_test::Addr("203.0.113.5");
    // 53 is odd and 700 even, so the length has the parity of i: TCP packets get odd payloads and
    // UDP packets even ones, starting with an empty datagram at i = 0.
    tcpip_test::Bytes payload(static_cast<size_t>(i * 53 % 700), static_cast<uint8_t>(i));
    if (i % 2) {
      pkt = tcpip_test::BuildTcp({.src = src, .dst = dst, .sport = static_cast<uint16_t>(40000 + i),
                                  .dport = 443, .seq = 1000u * i, .ack = 77, .flags = 0x18,
                                  .payload = payload});
    } else {
      pkt = tcpip_test::BuildUdp({.src = src, .dst = dst, .sport = 5000, .dport = 53,
                                  .payload = payload});
    }
    // The builders write an IPv4 header without options, so the segment starts at byte 20. The
    // pseudo header is given to the checksum call separately.
    pbuf* p = pbuf_alloc(PBUF_RAW, static_cast<uint16_t>(pkt.size() - 20), PBUF_RAM);
    pbuf_take(p, pkt.data() + 20, static_cast<uint16_t>(pkt.size() - 20));
    // The builders take host-order addresses, while ip_addr_t holds network order.
    const ip_addr_t s{htonl(src)}, d{htonl(dst)};
    EXPECT_EQ(inet_chksum_pseudo(p, (i % 2) ? 6 : 17, p->tot_len, &s, &d), 0) << i;
    pbuf_free(p);
  }
}

TEST(StackAddressTest, AtonMatchesGlibc) {
  for (const char* text : {"1.2.3.4", "0x7f.1", "010.0.0.1", "1.2.3", "1.2", "1", "1.2.3.4 x",
                           "1.2.3.4.5", "256.1.1.1", "", "0x", "08.1.1.1", "1.2.3.256",
                           "4294967295", "4294967296", "0377.0xff.255.1", " 1.2.3.4"}) {
    in_addr ref{};
    const int ok = inet_aton(text, &ref);
    ip_addr_t ours{0};
    EXPECT_EQ(ipaddr_aton(text, &ours), ok) << '"' << text << '"';
    // The addresses are compared only when glibc accepts the text; for rejected text just the
    // return value counts.
    if (ok) {
      EXPECT_EQ(ours.addr, ref.s_addr) << text;
    }
  }
}

TEST(StackAddressTest, NtoaAreaSizesAndBroadcastCases) {
  const ip_addr_t longest = ip4_addr_make(255, 255, 255, 255);
  char area[16];
  // The longest address has 15 characters and needs a sixteenth byte for the terminator, so an
  // area of 15 is refused and one of 16 is just enough.
  EXPECT_EQ(ipaddr_ntoa_r(&longest, area, 15), nullptr);
  ASSERT_NE(ipaddr_ntoa_r(&longest, area, 16), nullptr);
  EXPECT_STREQ(area, "255.255.255.255");
  const ip_addr_t a = ip4_addr_make(10, 0, 0, 2);
  EXPECT_STREQ(ipaddr_ntoa(&a), "10.0.0.2");

  netif nif{};
  nif.ip_addr = ip4_addr_make(192, 168, 1, 5);
  nif.netmask = ip4_addr_make(255, 255, 255, 0);
  struct Row {
    ip_addr_t addr;
    bool with_flag;
    bool broadcast;
  } rows[] = {
      {ip4_addr_make(0, 0, 0, 0), false, true},
      {ip4_addr_make(255, 255, 255, 255), false, true},
      {ip4_addr_make(192, 168, 1, 255), false, false},  // no broadcast flag
      {ip4_addr_make(192, 168, 1, 255), true, true},
      {ip4_addr_make(192, 168, 1, 5), true, false},  // its own address
      {ip4_addr_make(192, 168, 2, 255), true, false},
      {ip4_addr_make(192, 168, 1, 7), true, false},
  };
  for (const Row& r : rows) {
    // Assigned afresh for each row, so the flag does not carry over from the row before.
    nif.flags = r.with_flag ? NETIF_FLAG_BROADCAST : 0;
    EXPECT_EQ(ip4_addr_isbroadcast(r.addr.addr, &nif), r.broadcast) << ipaddr_ntoa(&r.addr);
  }
}

TEST(StackBufferTest, AllocKindsHeadroomAndHeaderMoves) {
  stack_reset_for_testing();
  // Each layer reserves room for the headers below it, so the values add up: 14 for the link, 14 +
  // 20 = 34 with IP, 34 + 20 = 54 with transport.
  struct Row {
    pbuf_layer layer;
    uint16_t headroom;
  } layers[] = {{PBUF_TRANSPORT, 54}, {PBUF_IP, 34}, {PBUF_LINK, 14}, {PBUF_RAW, 0}};
  for (const Row& r : layers) {
    pbuf* p = pbuf_alloc(r.layer, 100, PBUF_RAM);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->len, 100);
    EXPECT_EQ(p->tot_len, 100);
    EXPECT_EQ(p->next, nullptr);
    // The payload follows the header and the headroom directly.
    EXPECT_EQ(static_cast<uint8_t*>(p->payload) - reinterpret_cast<uint8_t*>(p),
              static_cast<long>(sizeof(pbuf) + r.headroom));
    // A positive move takes the payload back into the headroom and adds to len and tot_len. Using
    // exactly the whole headroom must still succeed.
    EXPECT_EQ(pbuf_header(p, static_cast<int16_t>(r.headroom)), 0);
    EXPECT_EQ(p->tot_len, 100 + r.headroom);
    EXPECT_NE(pbuf_header(p, 1), 0);  // past the headroom: refused, unchanged
    EXPECT_EQ(p->tot_len, 100 + r.headroom);
    // The buffer now holds 100 + headroom bytes, so this forward move is one byte longer than its
    // contents and must be refused.
    EXPECT_NE(pbuf_header(p, static_cast<int16_t>(-(101 + r.headroom))), 0);
    pbuf_free(p);
  }
  // POOL: a chain of 1,514-byte units, the first less the headroom.
  pbuf* pool = pbuf_alloc(PBUF_TRANSPORT, 4000, PBUF_POOL);
  ASSERT_NE(pool, nullptr);
  EXPECT_EQ(pool->len, 1514 - 54);
  EXPECT_EQ(pool->next->len, 1514);
  // 4000 - 1460 - 1514 leaves 1026 bytes for the last unit. Each tot_len counts its own buffer and
  // those after it, so the second unit reports 2540.
  EXPECT_EQ(pool->next->next->len, 4000 - (1514 - 54) - 1514);
  EXPECT_EQ(pool->tot_len, 4000);
  EXPECT_EQ(pool->next->tot_len, 4000 - (1514 - 54));
  EXPECT_EQ(pbuf_clen(pool), 3);
  EXPECT_EQ(pbuf_free(pool), 3);
  // ROM and REF point at caller memory and only move forwards.
  static const char text[] = "hello";
  pbuf* rom = pbuf_alloc(PBUF_RAW, 5, PBUF_ROM);
  // The allocation supplies only the descriptor for a ROM buffer; the caller sets the payload.
  rom->payload = const_cast<char*>(text);
  EXPECT_NE(pbuf_header(rom, 1), 0);
  // Moving forwards by two skips "he" and leaves the three bytes "llo".
  EXPECT_EQ(pbuf_header(rom, -2), 0);
  EXPECT_EQ(rom->len, 3);
  pbuf_free(rom);
  EXPECT_EQ(stack_state().live_allocs, 0u);
}

TEST(StackBufferTest, ChainsReferencesCopiesAndShrinking) {
  stack_reset_for_testing();
  // a -> b -> c with b also held elsewhere: freeing the chain stops at b.
  pbuf* a = pbuf_alloc(PBUF_RAW, 10, PBUF_RAM);
  pbuf* b = pbuf_alloc(PBUF_RAW, 20, PBUF_RAM);
  pbuf* c = pbuf_alloc(PBUF_RAW, 30, PBUF_RAM);
  pbuf_cat(b, c);           // b takes over c
  // pbuf_cat passes the caller's reference to the chain, whereas pbuf_chain adds one of its own,
  // so b can still be used and must be freed separately once a is gone.
  pbuf_chain(a, b);         // a adds a reference to b
  EXPECT_EQ(b->ref, 2);
  EXPECT_EQ(c->ref, 1);
  EXPECT_EQ(a->tot_len, 60);
  // Releasing a drops b from two references to one. The walk stops there, so c is not touched and
  // the count returned is 1.
  EXPECT_EQ(pbuf_free(a), 1);  // only a
  EXPECT_EQ(b->ref, 1);
  EXPECT_EQ(pbuf_free(b), 2);  // b and c

  // copy_partial across boundaries at every offset and length.
  uint8_t bytes[60];
  // The byte at offset n is n + 1, so an expected value can be read off its offset and no byte is
  // zero.
  for (int i = 0; i < 60; ++i) bytes[i] = static_cast<uint8_t>(i + 1);
  pbuf* x = pbuf_alloc(PBUF_RAW, 7, PBUF_RAM);
  pbuf_cat(x, pbuf_alloc(PBUF_RAW, 23, PBUF_RAM));
  pbuf_cat(x, pbuf_alloc(PBUF_RAW, 30, PBUF_RAM));
  ASSERT_EQ(pbuf_take(x, bytes, 60), ERR_OK);
  // The chain holds 60 bytes, so a source of 61 is refused.
  EXPECT_EQ(pbuf_take(x, bytes, 61), ERR_ARG);
  for (uint16_t off = 0; off <= 60; ++off) {
    uint8_t out[60] = {};
    // Always asks for 60 bytes, so the copy has to stop at the chain's end. The buffers meet at
    // offsets 7 and 30; offset 60 yields nothing.
    const uint16_t got = pbuf_copy_partial(x, out, 60, off);
    EXPECT_EQ(got, 60 - off);
    EXPECT_EQ(std::memcmp(out, bytes + off, got), 0) << off;
  }
  EXPECT_EQ(pbuf_get_at(x, 29), 30);
  // Reading past the end gives 0, which differs from every byte stored here.
  EXPECT_EQ(pbuf_get_at(x, 60), 0);
  const uint8_t probe[] = {7, 8, 9};
  // The match starts on the last byte of the 7-byte first buffer, so the search has to cross into
  // the second.
  EXPECT_EQ(pbuf_memfind(x, probe, 3, 0), 6);
  EXPECT_EQ(pbuf_memcmp(x, 6, probe, 3), 0);
  // Offset 5 holds 6 rather than 7. A mismatch is reported as its index plus one, hence 1.
  EXPECT_EQ(pbuf_memcmp(x, 5, probe, 3), 1);
  // The search starts after the only match, and 0xFFFF means not found.
  EXPECT_EQ(pbuf_memfind(x, probe, 3, 7), 0xFFFF);
  // Coalesce keeps the bytes in one buffer.
  pbuf* flat = pbuf_coalesce(x, PBUF_RAW);
  ASSERT_EQ(flat->next, nullptr);
  EXPECT_EQ(std::memcmp(flat->payload, bytes, 60), 0);
  // Coalescing released x, so the flat buffer is all that remains to free.
  pbuf_free(flat);

  // realloc shrinking into the second buffer frees the third.
  pbuf* y = pbuf_alloc(PBUF_RAW, 10, PBUF_RAM);
  pbuf_cat(y, pbuf_alloc(PBUF_RAW, 10, PBUF_RAM));
  pbuf_cat(y, pbuf_alloc(PBUF_RAW, 10, PBUF_RAM));
  // 15 bytes are the full first buffer and 5 of the second.
  pbuf_realloc(y, 15);
  EXPECT_EQ(y->tot_len, 15);
  EXPECT_EQ(y->next->len, 5);
  EXPECT_EQ(y->next->tot_len, 5);
  EXPECT_EQ(y->next->next, nullptr);
  // The chain's reference to the second buffer passes to the caller, so both halves are freed
  // below.
  pbuf* rest = pbuf_dechain(y);
  EXPECT_EQ(y->tot_len, 10);
  EXPECT_EQ(rest->tot_len, 5);
  pbuf_free(y);
  pbuf_free(rest);
  pbuf* z = pbuf_alloc(PBUF_RAW, 11, PBUF_RAM);
  pbuf_take(z, "abcdefghijk", 11);
  EXPECT_EQ(pbuf_strstr(z, "def"), 3);
  EXPECT_EQ(pbuf_strstr(z, "xyz"), 0xFFFF);
  pbuf_free(z);
  EXPECT_EQ(stack_state().live_allocs, 0u);
}

TEST(StackBufferDeathTest, FreeingAFreeCountIsAnAssertion) {
  // The body runs in a child process, so the spoiled count cannot reach other tests. EXPECT_DEATH
  // matches the child's standard error, which is why descriptor 1 is pointed at it first.
  EXPECT_DEATH(
      {
        dup2(2, 1);  // the message goes to standard output
        stack_reset_for_testing();
        pbuf* p = pbuf_alloc(PBUF_RAW, 4, PBUF_RAM);
        p->ref = 0;
        pbuf_free(p);
      },
      "Assertion \"pbuf_free: p->ref > 0\" failed at line [0-9]+ in vpn/tcpip/core/pbuf.cc");
}

}  // namespace
