// Fuzz target over one QuicConnection's receive path.
//
// A connection of the chosen perspective, with the recording visitor, the
// in-memory writer, fake alarms and the null cipher, is driven by a list of
// steps:
//
//   byte 0: bit 0 client (else server), bit 1 layer two, bit 2 close on idle
//   then steps, each an op byte followed by its arguments:
//     0, 1: raw datagram (2-byte little-endian length, bytes)
//     2, 3: a peer packet: 4-byte number, flag byte (bit 0 version), frame
//           count (1 byte, up to 8), frames (below), built by a peer framer
//     4:    advance the clock and run the alarms (2-byte milliseconds)
//     5:    ResetSendPacketNumber (4-byte value)
//     6:    ResetRecvPacketNumber (4-byte value)
//     7:    the connection sends (1 byte: stream data length, 0 for a PING)
//   frames: a type byte, then its fields (see AppendFrame).
//
// It checks what the connection promises for any input: no invariant check
// is reached (abort), OnConnectionClosed comes at most once and no frame
// slot follows it, and no packet number leaves twice.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/logging.h"
#include "quic/core/quic_framer_test_util.h"
#include "quic/session/quic_connection.h"
#include "quic/session/quic_session_test_tools.h"

namespace {

using net::test::ConnectionHarness;

[[noreturn]] void Violation(const char* what) {
  fprintf(stderr, "connection promise broken: %s\n", what);
  abort();
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return pos_ >= size_; }
  uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint64_t Uint(size_t bytes) {
    uint64_t value = 0;
    for (size_t i = 0; i < bytes; ++i) value |= static_cast<uint64_t>(Byte()) << (8 * i);
    return value;
  }
  std::string Bytes(size_t n) {
    const size_t take = std::min(n, size_ - std::min(pos_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + pos_), take);
    pos_ += take;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Owns the frame records of one packet.
struct FrameList {
  std::vector<std::unique_ptr<net::QuicStreamFrame>> streams;
  std::vector<std::unique_ptr<net::QuicAckFrame>> acks;
  std::vector<std::unique_ptr<net::QuicStopWaitingFrame>> stop_waitings;
  std::vector<std::unique_ptr<net::QuicRstStreamFrame>> rsts;
  std::vector<std::unique_ptr<net::QuicConnectionCloseFrame>> closes;
  std::vector<std::unique_ptr<net::QuicGoAwayFrame>> goaways;
  std::vector<std::unique_ptr<net::QuicWindowUpdateFrame>> window_updates;
  std::vector<std::unique_ptr<net::QuicBlockedFrame>> blocked;
  std::deque<std::string> data;  // stable: frames point into it
  net::QuicPingFrame ping;
  net::QuicFrames frames;
};

void AppendFrame(Input* in, net::QuicPacketNumber packet_number, FrameList* list) {
  const uint8_t type = in->Byte();
  switch (type % 9) {
    case 0: {
      list->data.push_back(in->Bytes(in->Byte()));
      auto frame = std::make_unique<net::QuicStreamFrame>(
          static_cast<net::QuicStreamId>(in->Byte()), (type & 0x80) != 0, in->Uint(2),
          list->data.back());
      list->frames.push_back(net::QuicFrame(frame.get()));
      list->streams.push_back(std::move(frame));
      break;
    }
    case 1: {
      auto ack = std::make_unique<net::QuicAckFrame>();
      ack->largest_observed = in->Uint(4);
      ack->entropy_hash = in->Byte();
      ack->delta_time_largest_observed = net::QuicTime::Delta::FromMicroseconds(in->Uint(2));
      const uint8_t missing = in->Byte() % 8;
      for (uint8_t i = 0; i < missing; ++i) {
        const uint64_t back = in->Uint(2);
        if (back < ack->largest_observed) ack->missing_packets.Add(ack->largest_observed - back);
      }
      if ((type & 0x80) && !ack->missing_packets.Empty()) {
        ack->revived_packets.insert(ack->missing_packets.Min());
      }
      list->frames.push_back(net::QuicFrame(ack.get()));
      list->acks.push_back(std::move(ack));
      break;
    }
    case 2: {
      auto frame = std::make_unique<net::QuicStopWaitingFrame>();
      const uint64_t back = in->Uint(2);
      frame->least_unacked = back < packet_number ? packet_number - back : 1;
      frame->entropy_hash = in->Byte();
      list->frames.push_back(net::QuicFrame(frame.get()));
      list->stop_waitings.push_back(std::move(frame));
      break;
    }
    case 3:
      list->frames.push_back(net::QuicFrame(&list->ping));
      break;
    case 4: {
      auto frame = std::make_unique<net::QuicRstStreamFrame>(
          in->Byte(), static_cast<net::QuicRstStreamErrorCode>(in->Byte() % 8), in->Uint(2));
      list->frames.push_back(net::QuicFrame(frame.get()));
      list->rsts.push_back(std::move(frame));
      break;
    }
    case 5: {
      auto frame = std::make_unique<net::QuicConnectionCloseFrame>();
      frame->error_code = static_cast<net::QuicErrorCode>(in->Byte() % 80);
      frame->error_details = in->Bytes(in->Byte() % 16);
      list->frames.push_back(net::QuicFrame(frame.get()));
      list->closes.push_back(std::move(frame));
      break;
    }
    case 6: {
      auto frame = std::make_unique<net::QuicGoAwayFrame>(
          static_cast<net::QuicErrorCode>(in->Byte() % 80), in->Byte(), in->Bytes(in->Byte() % 16));
      list->frames.push_back(net::QuicFrame(frame.get()));
      list->goaways.push_back(std::move(frame));
      break;
    }
    case 7: {
      auto frame = std::make_unique<net::QuicWindowUpdateFrame>(in->Byte(), in->Uint(4));
      list->frames.push_back(net::QuicFrame(frame.get()));
      list->window_updates.push_back(std::move(frame));
      break;
    }
    default: {
      auto frame = std::make_unique<net::QuicBlockedFrame>(in->Byte());
      list->frames.push_back(net::QuicFrame(frame.get()));
      list->blocked.push_back(std::move(frame));
      break;
    }
  }
}

std::string PeerPacket(Input* in, ConnectionHarness* h) {
  const net::QuicPacketNumber packet_number = std::max<uint64_t>(in->Uint(4), 1);
  const uint8_t flags = in->Byte();
  FrameList list;
  const uint8_t count = in->Byte() % 9;
  for (uint8_t i = 0; i < count; ++i) AppendFrame(in, packet_number, &list);
  net::QuicPacketHeader header;
  header.public_header.connection_id = ConnectionHarness::kConnectionId;
  header.public_header.connection_id_length = net::PACKET_8BYTE_CONNECTION_ID;
  header.public_header.version_flag =
      (flags & 1) != 0 && h->connection->perspective() == net::IS_SERVER;
  if (header.public_header.version_flag) {
    header.public_header.versions.push_back(h->peer_framer.version());
  }
  header.public_header.reset_flag = false;
  header.public_header.packet_number_length = net::PACKET_6BYTE_PACKET_NUMBER;
  header.packet_number = packet_number;
  header.fec_flag = false;
  header.entropy_flag = (flags & 2) != 0;
  header.entropy_hash = 0;
  header.is_in_fec_group = net::NOT_IN_FEC_GROUP;
  header.fec_group = 0;
  return net::test::BuildEncryptedPacket(&h->peer_framer, header, list.frames);
}

void Check(const ConnectionHarness& h) {
  if (h.visitor.closes.size() > 1) Violation("OnConnectionClosed more than once");
  if (h.visitor.frame_after_close) Violation("a frame slot after OnConnectionClosed");
  const std::vector<net::QuicPacketNumber>& numbers = h.writer.packet_numbers();
  if (std::set<net::QuicPacketNumber>(numbers.begin(), numbers.end()).size() != numbers.size()) {
    Violation("a packet number left twice");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (base::SetMinLogLevel(base::LOG_FATAL), true);
  (void)quiet;
  if (size < 1 || size > 4096) return 0;
  Input in(data, size);
  const uint8_t setup = in.Byte();
  ConnectionHarness h((setup & 1) ? net::IS_CLIENT : net::IS_SERVER, (setup & 2) ? 2 : 1);
  h.connection->set_close_on_idle((setup & 4) != 0);
  h.connection->SetNetworkTimeouts(net::QuicTime::Delta::FromSeconds(600),
                                   net::QuicTime::Delta::FromSeconds(30));
  h.visitor.open_streams = (setup & 8) != 0;
  for (int steps = 0; !in.empty() && steps < 64; ++steps) {
    switch (in.Byte() % 8) {
      case 0:
      case 1:
        h.Deliver(in.Bytes(in.Uint(2)));
        break;
      case 2:
      case 3: {
        const std::string packet = PeerPacket(&in, &h);
        if (!packet.empty()) h.Deliver(packet);
        break;
      }
      case 4:
        h.scheduler.RunFor(net::QuicTime::Delta::FromMilliseconds(in.Uint(2)));
        break;
      case 5:
        h.connection->ResetSendPacketNumber(in.Uint(4));
        break;
      case 6:
        h.connection->ResetRecvPacketNumber(in.Uint(4));
        break;
      default: {
        const uint8_t length = in.Byte();
        if (length == 0) {
          h.connection->SendPingAtOnce();
        } else {
          h.SendData(length, in.Uint(2));
        }
        break;
      }
    }
    Check(h);
  }
  return 0;
}
