// Fuzz target over a session's stream receive path: frames reach a
// TestSession through the connection's visitor (its shim), so no time goes
// to packets or ciphers, mixed with reader and writer actions.
//
// Input:
//   byte 0: bit 0 server perspective, bit 1 consume-on-receipt with the 1 GiB
//           connection limit, bit 2 auto-tuning, bits 3-5 the incoming-stream
//           limit minus one
//   then operations, each an op byte (kind = op % 10, flags = op / 10) and
//   its arguments:
//     0 STREAM        id, offset (3 bytes), length; flag 1 fin, flag 2 the
//                     payload differs from the model's bytes; stream 1 takes
//                     its payload from the input (framed handshake bytes)
//     1 RST_STREAM    id, offset (3 bytes), error code
//     2 WINDOW_UPDATE id, offset (3 bytes)
//     3 BLOCKED       id
//     4 GOAWAY
//     5 read          id, count (x 64 bytes)
//     6 close         id
//     7 write         id, count (x 64 bytes); flag 1 fin
//     8 clock         milliseconds
//     9 write turn
//   An offset is (kind, two bytes v): kind 0 gives v, kind 1 the window
//   16384 + v - 32768 (at least 0), kind 2 2^64 - 1 - v.
//
// It checks: no invariant check fires; incoming streams stay within the
// limit; no stream buffers beyond its receive window offset and the
// connection level neither; every byte a reader gets is the first byte the
// input sent at that offset; the crypto framer holds no bytes between
// blocks; no stream callback follows OnConnectionClosed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "base/logging.h"
#include "quic/session/test_session.h"

namespace {

using net::QuicStreamId;
using net::QuicStreamOffset;
using net::test::SessionHarness;
using net::test::TestSession;
using net::test::TestStream;

constexpr size_t kMaxInput = 4096;
constexpr QuicStreamId kIds[] = {0, 1, 2, 3, 5, 256, 257, 258, 259, 300, 301, 0xFFFFFFFFu};

[[noreturn]] void Violation(const char* what) {
  fprintf(stderr, "session promise broken: %s\n", what);
  abort();
}

class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool Byte(uint8_t* out) {
    if (at_ >= size_) return false;
    *out = data_[at_++];
    return true;
  }
  std::string Bytes(size_t n) {
    n = std::min(n, size_ - at_);
    std::string bytes(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return bytes;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

bool ReadId(Input* in, QuicStreamId* id) {
  uint8_t selector;
  if (!in->Byte(&selector)) return false;
  *id = kIds[selector % (sizeof kIds / sizeof kIds[0])];
  return true;
}

bool ReadOffset(Input* in, QuicStreamOffset* offset) {
  uint8_t kind, lo, hi;
  if (!in->Byte(&kind) || !in->Byte(&lo) || !in->Byte(&hi)) return false;
  const uint64_t v = lo | (hi << 8);
  switch (kind % 3) {
    case 0:
      *offset = v;
      break;
    case 1:
      *offset = 16384 + v >= 32768 ? 16384 + v - 32768 : 0;
      break;
    default:
      *offset = ~uint64_t{0} - v;
  }
  return true;
}

char ModelByte(QuicStreamId id, QuicStreamOffset offset) {
  return static_cast<char>((offset * 131 + id * 17 + 3) >> 1);
}

// The first byte the input sent at each offset of each stream.
using Model = std::map<QuicStreamId, std::map<QuicStreamOffset, char>>;

void CheckInvariants(TestSession* session, const net::test::RecordingConnection* connection) {
  if (session->num_incoming_open_streams() > session->max_open_streams()) {
    Violation("incoming streams above the limit");
  }
  net::QuicByteCount buffered = 0;
  for (const auto& entry : session->dynamic_streams()) {
    const net::ReliableQuicStream* stream = entry.second;
    if (stream->sequencer()->highest_received() > stream->flow_controller()->receive_window_offset()) {
      Violation("stream buffered beyond its window");
    }
    buffered += stream->sequencer()->num_bytes_buffered();
  }
  const net::QuicFlowController* level = session->flow_controller();
  if (connection->connected() && level->highest_received_byte_offset() > level->receive_window_offset()) {
    Violation("connection level beyond its window");
  }
  if (buffered > level->receive_window_offset()) Violation("more buffered than the connection window");
  if (session->crypto_stream()->crypto_framer().BufferedBytes() != 0) {
    Violation("crypto framer holds bytes between blocks");
  }
  if (session->callbacks_after_close != 0) Violation("stream callback after the connection closed");
}

void Read(TestStream* stream, size_t count, Model* model) {
  std::string buffer(count, '\0');
  const QuicStreamOffset start = stream->sequencer()->num_bytes_consumed();
  struct iovec iov = {buffer.data(), buffer.size()};
  const int n = stream->sequencer()->Readv(&iov, 1);
  const std::map<QuicStreamOffset, char>& sent = (*model)[stream->id()];
  for (int i = 0; i < n; ++i) {
    auto it = sent.find(start + i);
    if (it == sent.end() || it->second != buffer[i]) Violation("reader got a byte the peer did not send");
  }
  if (stream->sequencer()->IsClosed()) stream->CloseReadSide();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Peer faults log at error level on every input; only a crash matters here.
  static const bool quiet = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    return true;
  }();
  (void)quiet;
  if (size == 0 || size > kMaxInput) return 0;
  Input in(data + 1, size - 1);
  const uint8_t setup = data[0];
  SessionHarness harness((setup & 1) ? net::IS_SERVER : net::IS_CLIENT);
  TestSession* session = harness.session;
  session->reading = false;
  session->set_max_open_streams(1 + ((setup >> 3) & 7));
  if (setup & 2) {
    session->flow_controller()->set_consume_on_receipt(true);
    session->flow_controller()->set_receive_window_size_limit(
        net::QuicFlowController::kLargeSessionReceiveWindowLimit);
  }
  if (setup & 4) session->EnableAutoTuneReceiveWindows();
  net::QuicConnectionVisitorInterface* visitor = harness.connection->visitor();
  Model model;

  uint8_t op;
  while (in.Byte(&op)) {
    const int kind = op % 10;
    const int flags = op / 10;
    QuicStreamId id = 0;
    QuicStreamOffset offset = 0;
    uint8_t value = 0;
    switch (kind) {
      case 0: {
        if (!ReadId(&in, &id) || !ReadOffset(&in, &offset) || !in.Byte(&value)) return 0;
        std::string payload;
        if (id == net::kCryptoStreamId) {
          payload = in.Bytes(value);
        } else {
          for (size_t i = 0; i < value; ++i) {
            payload.push_back(ModelByte(id, offset + i) ^ ((flags & 2) ? 0x5A : 0));
          }
        }
        std::map<QuicStreamOffset, char>& sent = model[id];
        // Bytes past the largest offset (which the session refuses) are not
        // modelled.
        for (size_t i = 0; i < payload.size() && offset + i >= offset; ++i) {
          sent.emplace(offset + i, payload[i]);
        }
        visitor->OnStreamFrame(net::QuicStreamFrame(id, flags & 1, offset, payload));
        break;
      }
      case 1:
        if (!ReadId(&in, &id) || !ReadOffset(&in, &offset) || !in.Byte(&value)) return 0;
        visitor->OnRstStream(net::QuicRstStreamFrame(
            id, static_cast<net::QuicRstStreamErrorCode>(value % net::QUIC_STREAM_LAST_ERROR), offset));
        break;
      case 2:
        if (!ReadId(&in, &id) || !ReadOffset(&in, &offset)) return 0;
        visitor->OnWindowUpdateFrame(net::QuicWindowUpdateFrame(id, offset));
        break;
      case 3:
        if (!ReadId(&in, &id)) return 0;
        visitor->OnBlockedFrame(net::QuicBlockedFrame(id));
        break;
      case 4:
        visitor->OnGoAway(net::QuicGoAwayFrame(net::QUIC_PEER_GOING_AWAY, 257, "bye"));
        break;
      case 5:
        if (!ReadId(&in, &id) || !in.Byte(&value)) return 0;
        if (TestStream* stream = session->stream(id)) Read(stream, 64u * value, &model);
        break;
      case 6:
        if (!ReadId(&in, &id)) return 0;
        if (session->stream(id) != nullptr) session->CloseStream(id);
        break;
      case 7:
        if (!ReadId(&in, &id) || !in.Byte(&value)) return 0;
        if (TestStream* stream = session->stream(id)) {
          if (!stream->write_side_closed() && !stream->fin_buffered()) {
            stream->WriteOrBufferData(std::string(64u * value, 'w'), flags & 1, nullptr);
          }
        }
        break;
      case 8:
        if (!in.Byte(&value)) return 0;
        harness.scheduler.RunFor(net::QuicTime::Delta::FromMilliseconds(value));
        break;
      default:
        visitor->OnCanWrite();
    }
    CheckInvariants(session, harness.connection);
    session->DeleteClosedStreams();
  }
  return 0;
}
