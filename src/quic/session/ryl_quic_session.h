// RylQuicSession: the session of every Ryl connection, on both layers and in
// both roles. Beyond the base session it tells its observers of every event
// the connection reports, makes RylQuicDataStream objects for incoming and
// outgoing ids, creates the crypto stream of its role on first use, deletes
// closed streams when the socket layer asks, installs AES-128-GCM packet
// keys on the running connection, and can open a large connection window.
//
// Every packet of these connections travels at encryption level 0; the keys
// installed there share kSessionNoncePrefix with the peer.
#ifndef QUIC_SESSION_RYL_QUIC_SESSION_H_
#define QUIC_SESSION_RYL_QUIC_SESSION_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <set>
#include <string_view>

#include "quic/session/quic_crypto_config.h"
#include "quic/session/quic_session.h"
#include "quic/session/ryl_quic_session_observer.h"

namespace net {

class QuicDecrypter;
class QuicEncrypter;
class RylCryptoClientStream;
class RylCryptoServerStream;
class RylQuicDataStream;

class RylQuicSession : public QuicSession {
 public:
  static constexpr uint32_t kMagic = 0xDEADBEAF;
  // The handshake cause reported for a rejected connection.
  static constexpr int kHandshakeRejected = 10003;
  // Bytes of a packet key; longer keys are used by their first 16.
  static constexpr size_t kKeySize = 16;
  static constexpr QuicByteCount kLargeConnectionWindow = 0x40000000;

  using EncrypterMaker = std::function<std::unique_ptr<QuicEncrypter>()>;
  using DecrypterMaker = std::function<std::unique_ptr<QuicDecrypter>()>;

  // Takes over |connection|.
  RylQuicSession(QuicConnection* connection, const QuicConfig& config);
  ~RylQuicSession() override;

  void AddObserver(RylQuicSessionObserver* observer);
  void RemoveObserver(RylQuicSessionObserver* observer);

  // --- Overrides of the base session ---
  void OnRstStream(const QuicRstStreamFrame& frame) override;
  void OnConnectionClosed(QuicErrorCode error, bool from_peer) override;
  using QuicSession::OnCongestionWindowChange;
  void OnCongestionWindowChange(QuicByteCount bytes) override;
  void OnConnectionTimeout(QuicErrorCode error) override;
  bool OnPublicReset(const QuicPublicResetPacket& packet) override;
  void OnPacketHopReceived(QuicPacketNumber new_packet_number,
                           QuicPacketNumber last_packet_number) override;
  void OnAlternativeDecrypterSuccess() override;
  void OnUnableProcessPacket(QuicErrorCode error, const QuicEncryptedPacket& packet) override;
  // Save error 2 (from the crypto stream) and 3 (from the writer) reach the
  // observers as key-exchange events of the same code.
  void OnSaveDBError(int32_t code) override;
  void OnCryptoHandshakeEvent(CryptoHandshakeEvent event) override;
  ReliableQuicStream* CreateIncomingDynamicStream(QuicStreamId id) override;
  ReliableQuicStream* CreateOutgoingDynamicStream() override;
  QuicCryptoStream* GetCryptoStream() override;

  // A data stream with that id, activated, announced to the observers.
  RylQuicDataStream* CreateStreamWithId(QuicStreamId id);
  RylQuicDataStream* CreateOutgoingStream();
  // The crypto stream of the role, or null; never creates one.
  QuicCryptoStream* crypto_stream() const;
  // Deletes the first closed stream with the id; false when there is none.
  bool DeleteClosedStream(QuicStreamId id);
  // From RylQuicDataStream::OnClose.
  void OnCloseStream(QuicStreamId id);
  // From the server crypto stream when a CHLO arrived.
  void NotifyCHLOMessageIn();
  // Layer two, when the large-window option was agreed: connection bytes
  // count as consumed on receipt, within a 1 GiB window.
  void EnableLargeConnectionWindow();

  // Key installation at level 0. A key shorter than 16 bytes is refused;
  // on any failure the connection keeps its ciphers and the result is
  // false.
  bool ResetEncrypter(std::string_view key);
  bool ResetDecrypter(std::string_view key);
  bool ResetAlternativeDecrypter(std::string_view key);
  bool ResetConnectionKey(std::string_view key);
  bool UpdateAlternativeDecryptKey(std::string_view key);

  // The makers of the AESG ciphers (QuicEncrypter::Create and
  // QuicDecrypter::Create of kAESG by default); tests replace them.
  void SetCipherMakers(EncrypterMaker encrypter_maker, DecrypterMaker decrypter_maker);

  bool is_client() const { return is_client_; }
  const QuicCryptoConfig& crypto_config() const { return crypto_config_; }
  const std::set<RylQuicSessionObserver*>& observers() const { return observers_; }
  size_t num_closed_streams() { return closed_streams()->size(); }

 private:
  // Copies the first 16 key bytes into the key buffer; false, logged, for a
  // shorter key.
  bool LoadKey(std::string_view key, const char* operation);
  std::string_view KeyView() const;
  void WipeKey();
  // One new decrypter with the loaded key and the nonce prefix, or null.
  std::unique_ptr<QuicDecrypter> MakeKeyedDecrypter(const char* operation, const char* key_error,
                                                    const char* prefix_error);
  std::unique_ptr<QuicEncrypter> MakeKeyedEncrypter(const char* operation, const char* key_error,
                                                    const char* prefix_error);
  bool InstallAlternativeDecrypter(std::string_view key, const char* operation);

  template <typename Call>
  void ForEachObserver(Call call) {
    for (RylQuicSessionObserver* observer : observers_) call(observer);
  }

  uint32_t magic_check_ = 0;
  std::unique_ptr<RylCryptoClientStream> client_crypto_stream_;
  std::unique_ptr<RylCryptoServerStream> server_crypto_stream_;
  QuicCryptoConfig crypto_config_;
  bool is_client_;
  // Scratch copy of the key being installed; wiped before and after use.
  char key_buffer_[kKeySize + 1] = {};
  std::set<RylQuicSessionObserver*> observers_;
  EncrypterMaker encrypter_maker_;
  DecrypterMaker decrypter_maker_;
};

}  // namespace net

#endif  // QUIC_SESSION_RYL_QUIC_SESSION_H_
