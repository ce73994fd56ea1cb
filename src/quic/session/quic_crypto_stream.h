// The stream with id 1 on which the handshake messages travel. Each message
// is framed with its length in front:
//
//   offset 0  2 bytes  length L of the serialized message, little-endian
//   offset 2  L bytes  the serialized handshake message
//
// The stream gathers framed blocks in a fixed buffer, checks that each block
// holds exactly one whole message and only then hands it to its crypto
// framer, so the framer never carries bytes from one block into the next.
// The endpoints' client and server crypto streams derive from it and add the
// handshake logic.
#ifndef QUIC_SESSION_QUIC_CRYPTO_STREAM_H_
#define QUIC_SESSION_QUIC_CRYPTO_STREAM_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "quic/core/crypto_framer.h"
#include "quic/session/quic_crypto_config.h"
#include "quic/session/reliable_quic_stream.h"

namespace net {

class CryptoHandshakeMessage;
class QuicSession;

class QuicCryptoStream : public ReliableQuicStream, public CryptoFramerVisitorInterface {
 public:
  static constexpr size_t kReceiveBufferSize = 1500;
  // The largest L whose block fits the receive buffer.
  static constexpr size_t kMaxFramedMessageLength = kReceiveBufferSize - 2;

  explicit QuicCryptoStream(QuicSession* session);
  ~QuicCryptoStream() override;

  // --- CryptoFramerVisitorInterface ---
  void OnError(CryptoFramer* framer) override;
  // Derived streams call this first.
  void OnHandshakeMessage(const CryptoHandshakeMessage& message) override;

  // Reassembles framed blocks and delivers their messages, as many as the
  // sequencer's bytes complete.
  void OnDataAvailable() override;

  void SendHandshakeMessage(const CryptoHandshakeMessage& message);
  // A message that cannot be framed (unserializable, or longer than a peer's
  // receive buffer takes) is not sent: the connection closes with
  // QUIC_CRYPTO_INTERNAL_ERROR.
  void SendHandshakeMessage(const CryptoHandshakeMessage& message,
                            QuicAckNotifier::DelegateInterface* delegate);
  // True only once the handshake is confirmed; no keying material is made.
  bool ExportKeyingMaterial(std::string_view label, std::string_view context,
                            size_t result_len, std::string* result) const;

  bool encryption_established() const { return encryption_established_; }
  bool handshake_confirmed() const { return handshake_confirmed_; }
  const QuicCryptoNegotiatedParameters& crypto_negotiated_params() const {
    return crypto_negotiated_params_;
  }
  size_t recv_data_len() const { return recv_data_len_; }
  const char* recv_buffer() const { return recv_buffer_; }
  const CryptoFramer& crypto_framer() const { return crypto_framer_; }

 protected:
  void set_encryption_established(bool established) { encryption_established_ = established; }
  void set_handshake_confirmed(bool confirmed) { handshake_confirmed_ = confirmed; }
  QuicCryptoNegotiatedParameters* mutable_crypto_negotiated_params() {
    return &crypto_negotiated_params_;
  }

 private:
  // Moves sequencer bytes into the buffer; true when any were taken.
  bool TakeReadableBytes();
  // Handles every whole framed block in the buffer; false once the
  // connection was closed.
  bool ProcessFramedBlocks(bool* progress);
  // One framed block's message; false when the block was refused.
  bool ProcessBlock(std::string_view block);

  bool encryption_established_ = false;
  bool handshake_confirmed_ = false;
  QuicCryptoNegotiatedParameters crypto_negotiated_params_;
  CryptoFramer crypto_framer_;
  char recv_buffer_[kReceiveBufferSize] = {};
  uint32_t recv_data_len_ = 0;
};

}  // namespace net

#endif  // QUIC_SESSION_QUIC_CRYPTO_STREAM_H_
