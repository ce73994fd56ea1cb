// A framer visitor for benchmarks: accepts every packet and frame, keeps
// nothing but counts, as cheaply as a visitor can.
#ifndef OXA_BENCH_SUPPORT_COUNTING_FRAMER_VISITOR_H_
#define OXA_BENCH_SUPPORT_COUNTING_FRAMER_VISITOR_H_

#include <cstdint>
#include <string_view>

#include "quic/core/quic_framer.h"

namespace net {

// Tallies what a framer reports while it parses. Each callback that returns bool answers true, so
// no packet is cut short by the visitor and a benchmark measures full parsing. Frame callbacks
// raise one shared total through Count(), except stream frames, which also add their payload size.
// The counters are plain integers that nothing here resets or locks, so read them where the framer
// runs and compare values before and after a measured section.
class CountingFramerVisitor : public QuicFramerVisitorInterface {
 public:
  void OnError(QuicFramer*) override { ++errors; }
  bool OnProtocolVersionMismatch(QuicVersion) override { return true; }
  void OnPacket() override {}
  void OnPublicResetPacket(const QuicPublicResetPacket&) override {}
  void OnVersionNegotiationPacket(const QuicPacketPublicHeader&) override {}
  void OnRevivedPacket() override {}
  bool OnUnauthenticatedPublicHeader(const QuicPacketPublicHeader&) override { return true; }
  bool OnUnauthenticatedHeader(const QuicPacketHeader&) override { return true; }
  void OnDecryptedPacket(EncryptionLevel, bool) override {}
  bool OnPacketHeader(const QuicPacketHeader&) override { return true; }
  void OnFecProtectedPayload(std::string_view) override {}
  bool OnStreamFrame(const QuicStreamFrame& frame) override {
    ++frames;
    // Payload only: a stream frame carrying 1000 bytes adds 1000 here and 1 to frames, and an
    // empty one adds just the 1.
    bytes += static_cast<int64_t>(frame.data.size());
    return true;
  }
  bool OnAckFrame(const QuicAckFrame&) override { return Count(); }
  bool OnStopWaitingFrame(const QuicStopWaitingFrame&) override { return Count(); }
  bool OnPingFrame(const QuicPingFrame&) override { return Count(); }
  bool OnRstStreamFrame(const QuicRstStreamFrame&) override { return Count(); }
  bool OnConnectionCloseFrame(const QuicConnectionCloseFrame&) override { return Count(); }
  bool OnGoAwayFrame(const QuicGoAwayFrame&) override { return Count(); }
  bool OnWindowUpdateFrame(const QuicWindowUpdateFrame&) override { return Count(); }
  bool OnBlockedFrame(const QuicBlockedFrame&) override { return Count(); }
  void OnFecData(const QuicFecData&) override {}
  // Counted at completion rather than in OnPacket, so a packet that is begun but not completed
  // leaves this total unchanged.
  void OnPacketComplete() override { ++packets; }

  int64_t frames = 0;
  int64_t packets = 0;
  int64_t bytes = 0;
  int64_t errors = 0;

 private:
  bool Count() {
    ++frames;
    return true;
  }
};

}  // namespace net

#endif  // OXA_BENCH_SUPPORT_COUNTING_FRAMER_VISITOR_H_
