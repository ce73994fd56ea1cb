// LeanBulk: a bulk stream sender and receiver that costs next to nothing
// beside the connection, for measurements: it sends from one zero-filled
// buffer and counts the contiguous bytes that arrive without keeping or
// hashing them. The recording visitor's pattern and SHA-256 are for tests
// that check content.
#ifndef TESTS_SUPPORT_LEAN_BULK_H_
#define TESTS_SUPPORT_LEAN_BULK_H_

#include <sys/uio.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "quic/session/quic_connection.h"

namespace test_support {

class LeanBulk {
 public:
  void Start(net::QuicConnection* connection, net::QuicStreamId send_stream, uint64_t bytes,
             net::QuicStreamId receive_stream) {
    connection_ = connection;
    send_stream_ = send_stream;
    total_ = bytes;
    offset_ = 0;
    receive_stream_ = receive_stream;
  }

  // As the visitor's OnCanWrite: offers data until the connection takes less.
  void Send() {
    static const std::string kZeros(kChunk, '\0');
    while (connection_ != nullptr && offset_ < total_) {
      const uint64_t length = std::min<uint64_t>(total_ - offset_, kChunk);
      iovec iov = {const_cast<char*>(kZeros.data()), static_cast<size_t>(length)};
      const net::QuicConsumedData consumed = connection_->SendStreamData(
          send_stream_, net::QuicIOVector(&iov, 1, length), offset_, offset_ + length == total_,
          net::MAY_FEC_PROTECT, nullptr);
      offset_ += consumed.bytes_consumed;
      if (consumed.bytes_consumed < length) return;
    }
  }
  bool willing() const { return connection_ != nullptr && offset_ < total_; }
  uint64_t left() const { return total_ - offset_; }

  void OnStreamFrame(const net::QuicStreamFrame& frame) {
    if (frame.stream_id != receive_stream_) return;
    uint64_t end = frame.offset + frame.data.size();
    if (frame.offset > received_) {
      uint64_t& held = pending_[frame.offset];
      held = std::max(held, end);
      return;
    }
    received_ = std::max(received_, end);
    while (!pending_.empty() && pending_.begin()->first <= received_) {
      received_ = std::max(received_, pending_.begin()->second);
      pending_.erase(pending_.begin());
    }
  }
  uint64_t received() const { return received_; }

 private:
  static constexpr uint64_t kChunk = 16384;
  net::QuicConnection* connection_ = nullptr;
  net::QuicStreamId send_stream_ = 0;
  net::QuicStreamId receive_stream_ = 0;
  uint64_t total_ = 0;
  uint64_t offset_ = 0;
  uint64_t received_ = 0;
  // Offset -> end of frames that arrived ahead of the contiguous bytes.
  std::map<uint64_t, uint64_t> pending_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_LEAN_BULK_H_
