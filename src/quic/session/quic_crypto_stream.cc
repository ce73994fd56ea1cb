#include "quic/session/quic_crypto_stream.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "base/logging.h"
#include "quic/core/crypto_handshake_message.h"
#include "quic/core/quic_utils.h"
#include "quic/session/quic_connection.h"
#include "quic/session/quic_session.h"

namespace net {

QuicCryptoStream::QuicCryptoStream(QuicSession* session) : ReliableQuicStream(kCryptoStreamId, session) {
  crypto_framer_.SetVisitor(this);
  // Handshake bytes must flow even when the connection window is exhausted.
  set_stream_contributes_to_connection_flow_control(false);
}

QuicCryptoStream::~QuicCryptoStream() = default;

void QuicCryptoStream::OnError(CryptoFramer* framer) {
  LOG(WARNING) << Endpoint() << "Error processing crypto data: "
               << QuicUtils::ErrorToString(framer->Error());
}

void QuicCryptoStream::OnHandshakeMessage(const CryptoHandshakeMessage& message) {
  VLOG(1) << Endpoint() << "Received " << message.DebugString();
  session()->OnCryptoHandshakeMessageReceived(message);
}

void QuicCryptoStream::OnDataAvailable() {
  VLOG(1) << Endpoint() << "net::QuicCryptoStream::OnDataAvailable";
  // A region may be taken in part, and one call handles every block the
  // bytes complete: nothing waits for data that will never come.
  for (;;) {
    bool progress = TakeReadableBytes();
    if (!ProcessFramedBlocks(&progress)) return;
    if (!progress || read_side_closed()) return;
  }
}

bool QuicCryptoStream::TakeReadableBytes() {
  bool taken = false;
  struct iovec region;
  while (recv_data_len_ < kReceiveBufferSize && !read_side_closed() &&
         sequencer()->GetReadableRegions(&region, 1) == 1) {
    const size_t n = std::min(region.iov_len, kReceiveBufferSize - recv_data_len_);
    memcpy(recv_buffer_ + recv_data_len_, region.iov_base, n);
    recv_data_len_ += n;
    sequencer()->MarkConsumed(n);
    taken = true;
    VLOG(1) << Endpoint() << " iov len=" << n << " received total len=" << recv_data_len_;
  }
  return taken;
}

bool QuicCryptoStream::ProcessFramedBlocks(bool* progress) {
  while (recv_data_len_ >= 2 && !read_side_closed()) {
    const size_t length = static_cast<uint8_t>(recv_buffer_[0]) |
                          (static_cast<size_t>(static_cast<uint8_t>(recv_buffer_[1])) << 8);
    if (length > kMaxFramedMessageLength) {
      CloseConnectionWithDetails(QUIC_CRYPTO_INVALID_VALUE_LENGTH,
                                 "Framed handshake message too long");
      return false;
    }
    if (recv_data_len_ < length + 2) {
      VLOG(1) << Endpoint() << " packet len=" << length << " received total len="
              << recv_data_len_ << " is not enough";
      return true;
    }
    if (!ProcessBlock(std::string_view(recv_buffer_ + 2, length))) return false;
    recv_data_len_ -= length + 2;
    *progress = true;
    if (recv_data_len_ > 0) {
      VLOG(1) << Endpoint() << " left buffer size " << recv_data_len_;
      memmove(recv_buffer_, recv_buffer_ + length + 2, recv_data_len_);
    } else {
      VLOG(1) << Endpoint() << " clear buffer";
      memset(recv_buffer_, 0, sizeof recv_buffer_);
    }
    // The handler may have closed the connection: this static stream is not
    // closed with it, so it stops here rather than hand over what follows.
    if (!session()->connection()->connected()) return false;
  }
  return true;
}

bool QuicCryptoStream::ProcessBlock(std::string_view block) {
  // The framer completes at most one message per call and keeps what
  // follows; a block with anything but one whole message would leave bytes
  // in it to corrupt the next block. So the block is checked first.
  if (CryptoFramer::ParseMessage(block) != nullptr) {
    crypto_framer_.ProcessInput(block);
    CHECK(crypto_framer_.BufferedBytes() == 0);
    return true;
  }
  CryptoFramer scratch;
  scratch.ProcessInput(block);
  if (scratch.Error() != QUIC_NO_ERROR) {
    OnError(&scratch);
    CloseConnection(scratch.Error());
  } else {
    CloseConnectionWithDetails(QUIC_CRYPTO_INVALID_VALUE_LENGTH,
                               "Framed handshake message does not hold exactly one message");
  }
  return false;
}

void QuicCryptoStream::SendHandshakeMessage(const CryptoHandshakeMessage& message) {
  SendHandshakeMessage(message, nullptr);
}

void QuicCryptoStream::SendHandshakeMessage(const CryptoHandshakeMessage& message,
                                            QuicAckNotifier::DelegateInterface* delegate) {
  VLOG(1) << Endpoint() << "Sending " << message.DebugString();
  std::unique_ptr<QuicData> serialized = CryptoFramer::SerializeMessage(message);
  // No peer's receive buffer takes a longer block, and the length field
  // would be written truncated above 0xFFFF.
  if (serialized == nullptr || serialized->length() > kMaxFramedMessageLength) {
    LOG(ERROR) << Endpoint() << "Handshake message of "
               << (serialized ? serialized->length() : 0) << " bytes cannot be framed";
    CloseConnectionWithDetails(QUIC_CRYPTO_INTERNAL_ERROR, "Handshake message too long to frame");
    return;
  }
  session()->OnCryptoHandshakeMessageSent(message);
  std::string framed(2 + serialized->length(), '\0');
  framed[0] = static_cast<char>(serialized->length() & 0xff);
  framed[1] = static_cast<char>(serialized->length() >> 8);
  memcpy(framed.data() + 2, serialized->data(), serialized->length());
  WriteOrBufferData(framed, false, delegate);
}

bool QuicCryptoStream::ExportKeyingMaterial(std::string_view /*label*/,
                                            std::string_view /*context*/, size_t /*result_len*/,
                                            std::string* /*result*/) const {
  if (!handshake_confirmed_) {
    LOG(ERROR) << "ExportKeyingMaterial was called before forward-secure"
               << "encryption was established.";
    return false;
  }
  return true;
}

}  // namespace net
