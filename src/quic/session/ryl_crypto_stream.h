// The crypto streams of the program's own handshake on stream 1: the client
// sends one CHLO carrying the connection's QuicConfig values and its
// handshake options as text under the option tags; the server answers with
// one SHLO (accepted) or REJ (rejected) that echoes a fixed selection of
// options. No packet key is negotiated here: both ends install keys they
// already hold.
#ifndef QUIC_SESSION_RYL_CRYPTO_STREAM_H_
#define QUIC_SESSION_RYL_CRYPTO_STREAM_H_

#include <cstdint>
#include <memory>

#include "quic/core/ryl_connection_option.h"
#include "quic/session/quic_crypto_config.h"
#include "quic/session/quic_crypto_stream.h"

namespace net {

class RylQuicSession;

// REJ reasons that keep the connection open: the key exchange renews the
// keys instead.
inline constexpr uint32_t kRejectAuthFailed = 10010;
inline constexpr uint32_t kRejectKeyExpired = 10011;

class RylCryptoClientStream : public QuicCryptoStream {
 public:
  RylCryptoClientStream(RylQuicSession* session, const QuicCryptoConfig& config);
  ~RylCryptoClientStream() override;

  void OnHandshakeMessage(const CryptoHandshakeMessage& message) override;
  QuicPriority EffectivePriority() const override { return 1; }

  // Sends the CHLO: the session's configuration, then every set option.
  void CryptoConnect(const RylConnectionOption& options);
  // The options of the last received message; null before the first.
  RylConnectionOption* GetConnectionOption() const { return received_options_.get(); }

 private:
  RylQuicSession* ryl_session_;
  std::unique_ptr<RylConnectionOption> received_options_;
};

class RylCryptoServerStream : public QuicCryptoStream {
 public:
  RylCryptoServerStream(RylQuicSession* session, const QuicCryptoConfig& config);
  ~RylCryptoServerStream() override;

  void OnHandshakeMessage(const CryptoHandshakeMessage& message) override;
  QuicPriority EffectivePriority() const override { return 1; }

  // SHLO for error 0, else a REJ whose option 6 carries the error; both
  // echo the selected options of the stored CHLO set.
  void sendCHLOResponse(int32_t error);
  // The received CHLO options, which the server connection may change
  // before it answers; null before the first message.
  RylConnectionOption* GetConnectionOption() const { return received_options_.get(); }

 private:
  RylQuicSession* ryl_session_;
  std::unique_ptr<RylConnectionOption> received_options_;
};

}  // namespace net

#endif  // QUIC_SESSION_RYL_CRYPTO_STREAM_H_
