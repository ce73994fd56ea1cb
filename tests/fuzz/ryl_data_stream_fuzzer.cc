// Fuzz target over a data stream's framed-record reader: peer bytes arrive
// on a type-17 stream in frames of the input's choosing and are read as
// records, inside the listener's call or from outside it.
//
// Input:
//   byte 0: bit 0 the listener reads inside its call, bits 1-7 the reader's
//           buffer size in units of 8 bytes
//   then frames: a length byte L; L = 0 reads one record from outside the
//   listener, any other L delivers the next L bytes of the input in order.
//
// It checks, against records cut from the delivered bytes here: every read
// returns the next record's payload length and its first bytes; a broken
// head stops the reads with nothing past it consumed and the stream reset;
// the bytes of a record seen not yet whole are taken off the stream as they
// arrive (its window must open), and nothing else is consumed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "quic/core/framed_record.h"
#include "quic/session/ryl_quic_data_stream.h"
#include "quic/session/ryl_session_test_util.h"
#include "quiet_logging.h"

namespace {

using net::FramedRecordHead;
using net::FramedRecordStatus;
using net::RylQuicDataStream;

constexpr size_t kMaxInput = 8192;
constexpr net::QuicStreamId kId = 257;

[[noreturn]] void Violation(const char* what) {
  fprintf(stderr, "record reader promise broken: %s\n", what);
  abort();
}

class Reader : public RylQuicDataStream::DataAvailableListener {
 public:
  Reader(RylQuicDataStream* stream, size_t buffer_size, bool read_in_callback)
      : stream_(stream), buffer_(buffer_size, '\0'), read_in_callback_(read_in_callback) {}

  void Delivered(std::string_view bytes) { all_.append(bytes); }

  void dataArrivedCb(net::QuicStreamId, int readable) override {
    if (readable > 0 && read_in_callback_) ReadOne();
  }

  // One read, checked against the next record of the delivered bytes.
  void ReadOne() {
    struct iovec iov = {buffer_.data(), buffer_.size()};
    const int got = stream_->readData(&iov, 1);
    FramedRecordHead head;
    const bool whole =
        all_.size() >= next_ + 8 &&
        net::DecodeFramedRecordHead(reinterpret_cast<const uint8_t*>(all_.data() + next_),
                                    net::kFramedRecordMaxLength, &head) == FramedRecordStatus::kOk &&
        all_.size() >= next_ + head.total_length;
    if (!whole) {
      if (got != 0) Violation("a read returned data without a whole record");
      return;
    }
    if (got != static_cast<int>(head.payload_length())) Violation("wrong payload length");
    const size_t copied = std::min(buffer_.size(), head.payload_length());
    if (buffer_.compare(0, copied, all_, next_ + 8, copied) != 0) Violation("wrong payload bytes");
    next_ += head.total_length;
    collected_ = false;
  }

  // After each frame: what the stream consumed matches the records read
  // and the collected record, and a broken head is where the model finds
  // one.
  void Check() {
    FramedRecordHead next;
    const bool valid_head =
        all_.size() >= next_ + 8 &&
        net::DecodeFramedRecordHead(reinterpret_cast<const uint8_t*>(all_.data() + next_),
                                    net::kFramedRecordMaxLength, &next) == FramedRecordStatus::kOk;
    if (valid_head && all_.size() < next_ + next.total_length) collected_ = true;
    const uint64_t expected =
        next_ + (collected_ ? std::min<size_t>(all_.size() - next_, next.total_length) : 0);
    const uint64_t consumed = stream_->sequencer()->num_bytes_consumed();
    if (consumed != expected) Violation("consumed bytes differ from the records read");
    if (!stream_->framing_error()) return;
    FramedRecordHead head;
    if (all_.size() < next_ + 8 ||
        net::DecodeFramedRecordHead(reinterpret_cast<const uint8_t*>(all_.data() + next_),
                                    net::kFramedRecordMaxLength, &head) == FramedRecordStatus::kOk)
      Violation("a framing error without a broken head");
  }

 private:
  RylQuicDataStream* stream_;
  std::string buffer_;
  bool read_in_callback_;
  std::string all_;
  size_t next_ = 0;
  // The record at next_ was seen not yet whole: the stream collects it.
  bool collected_ = false;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxa_fuzz::QuietLogging();
  if (size == 0 || size > kMaxInput) return 0;
  net::test::RylSessionHarness harness(net::IS_CLIENT);
  RylQuicDataStream* stream = harness.session->CreateStreamWithId(kId);
  stream->setProtocolType(RylQuicDataStream::kFramedDatagrams);
  Reader reader(stream, 8u * (data[0] >> 1), (data[0] & 1) != 0);
  stream->SetDataAvailableListener(&reader);

  size_t at = 1;
  uint64_t offset = 0;
  while (at < size && !stream->framing_error()) {
    const size_t wanted = data[at++];
    const size_t length = std::min(wanted, size - at);
    if (length == 0) {
      reader.ReadOne();
    } else {
      const std::string_view bytes(reinterpret_cast<const char*>(data + at), length);
      reader.Delivered(bytes);
      harness.Deliver(kId, offset, bytes);
      offset += length;
      at += length;
    }
    reader.Check();
  }
  if (stream->framing_error() &&
      harness.connection->Take(net::test::SentControl::kRstStream).size() != 1)
    Violation("a broken head did not reset the stream once");
  return 0;
}
