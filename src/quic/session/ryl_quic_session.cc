/*
 * Fans out what the connection reports to a set of observers, makes and deletes data streams, and
 * swaps the packet ciphers of a running connection. Events arrive through the base session's
 * virtual methods and go to the observers one after another, so an observer must not remove itself
 * from inside a callback while the set is being walked. A new key passes through one scratch
 * buffer: it is copied in, a cipher is built from it, the buffer is wiped, and only a complete
 * cipher reaches the connection. The constructor fixes the role, which decides the one crypto
 * stream that is created on first use.
 */
#include "quic/session/ryl_quic_session.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/logging.h"
#include "quic/crypto/crypto_tags.h"
#include "quic/crypto/quic_decrypter.h"
#include "quic/crypto/quic_encrypter.h"
#include "quic/crypto/ryl_nonce_prefix.h"
#include "quic/session/quic_connection.h"
#include "quic/session/ryl_crypto_stream.h"
#include "quic/session/ryl_quic_data_stream.h"

namespace net {
namespace {

// A new cipher from |maker| with |key| and the session nonce prefix, or null
// after logging which step failed.
template <typename Maker>
auto MakeKeyedCipher(const Maker& maker, std::string_view key, QuicConnectionId connection_id,
                     const char* operation, const char* key_error, const char* prefix_error)
    -> decltype(maker()) {
  auto cipher = maker();
  const char* failure = nullptr;
  // A maker that returns null is reported with the key error too. The prefix is tried only once
  // the key has been accepted, so a single failure is logged per call.
  if (!cipher || !cipher->SetKey(key)) {
    failure = key_error;
  } else if (!cipher->SetNoncePrefix(kSessionNoncePrefix)) {
    failure = prefix_error;
  }
  if (failure == nullptr) return cipher;
  LOG(ERROR) << operation << " connection_id:" << connection_id << " " << failure;
  return nullptr;
}

}  // namespace

RylQuicSession::RylQuicSession(QuicConnection* connection, const QuicConfig& config)
    : QuicSession(connection, config),
      is_client_(connection->perspective() == IS_CLIENT),
      encrypter_maker_([] { return QuicEncrypter::Create(kAESG); }),
      decrypter_maker_([] { return QuicDecrypter::Create(kAESG); }) {
  // Both roles offer exactly one key exchange and one AEAD. This is filled in before the first
  // GetCryptoStream call, which passes it to the crypto stream.
  crypto_config_.kexs = {kC255};
  crypto_config_.aead = {kAESG};
  LOG(INFO) << "Start of RylQuicSession";
  magic_check_ = kMagic;
}

RylQuicSession::~RylQuicSession() {
  LOG(INFO) << "RylQuicSession::~RylQuicSession";
  // Stops the process if the object was overwritten or never fully constructed. Zeroing the mark
  // next makes a second destruction fail here while the memory still holds that zero.
  CHECK(magic_check_ == 0xDEADBEAF);
  magic_check_ = 0;
  // The observers go first, so nothing raised during the rest of the teardown reaches them.
  observers_.clear();
  WipeKey();
  // Reset by hand because members die in reverse order of declaration: left to that, the crypto
  // streams would outlive crypto_config_ and observers_.
  server_crypto_stream_.reset();
  client_crypto_stream_.reset();
}

void RylQuicSession::AddObserver(RylQuicSessionObserver* observer) {
  // Registration must be strictly paired: adding an observer twice, or removing one that is not
  // registered, ends the process. The set holds plain pointers and owns nothing, so an observer
  // has to be removed before it dies unless the session dies first.
  CHECK(!observers_.contains(observer));
  observers_.insert(observer);
}

void RylQuicSession::RemoveObserver(RylQuicSessionObserver* observer) {
  CHECK(observers_.contains(observer));
  observers_.erase(observer);
}

void RylQuicSession::OnRstStream(const QuicRstStreamFrame& frame) {
  // The base handles the reset before the observers hear of it; OnConnectionClosed uses the
  // opposite order, so there the observers run before the base session's own close handling.
  QuicSession::OnRstStream(frame);
  LOG(INFO) << "RylQuicSession::OnRstStream------------<<<<<<<<< " << frame.stream_id;
  ForEachObserver([&](RylQuicSessionObserver* o) { o->OnStreamReset(frame.stream_id); });
}

void RylQuicSession::OnConnectionClosed(QuicErrorCode error, bool from_peer) {
  ForEachObserver([&](RylQuicSessionObserver* o) { o->OnSessionClosed(error, from_peer); });
  QuicSession::OnConnectionClosed(error, from_peer);
}

void RylQuicSession::OnCongestionWindowChange(QuicByteCount bytes) {
  VLOG(2) << "RylQuicSession:: OnCongestionWindowChange, max_bytes_in_flight=" << bytes;
  ForEachObserver([&](RylQuicSessionObserver* o) { o->OnCongestionWindowChange(bytes); });
}

void RylQuicSession::OnConnectionTimeout(QuicErrorCode error) {
  ForEachObserver([&](RylQuicSessionObserver* o) { o->OnConnectionTimeoutEvt(error); });
}

bool RylQuicSession::OnPublicReset(const QuicPublicResetPacket& packet) {
  if (observers_.empty()) return false;
  // One answer is needed, so a single observer is asked. The set is ordered by pointer value, so
  // with several registered it is the one at the lowest address, not the one added first.
  return (*observers_.begin())->OnPublicReset(packet);
}

void RylQuicSession::OnPacketHopReceived(QuicPacketNumber new_packet_number,
                                         QuicPacketNumber last_packet_number) {
  ForEachObserver([&](RylQuicSessionObserver* o) {
    o->OnPacketHopReceived(new_packet_number, last_packet_number);
  });
}

void RylQuicSession::OnAlternativeDecrypterSuccess() {
  ForEachObserver([](RylQuicSessionObserver* o) { o->OnAlternativeDecrypterSuccess(); });
}

void RylQuicSession::OnUnableProcessPacket(QuicErrorCode error, const QuicEncryptedPacket& packet) {
  ForEachObserver([&](RylQuicSessionObserver* o) { o->OnUnableProcessPacket(error, packet); });
}

void RylQuicSession::OnSaveDBError(int32_t code) {
  ForEachObserver([&](RylQuicSessionObserver* o) { o->OnKeyExchangeEvent(code); });
}

void RylQuicSession::OnCryptoHandshakeEvent(CryptoHandshakeEvent event) {
  LOG(INFO) << "RylQuicSession::OnCryptoHandshakeEvent";
  // Every event except ENCRYPTION_REESTABLISHED counts as connected with error 0; that one gives
  // false and 10003. Observers are called once per event, so onEvtConnected can come more than
  // once for a session.
  const bool ok = event != ENCRYPTION_REESTABLISHED;
  const int error = ok ? 0 : kHandshakeRejected;
  ForEachObserver([&](RylQuicSessionObserver* o) { o->onEvtConnected(ok, error); });
}

ReliableQuicStream* RylQuicSession::CreateIncomingDynamicStream(QuicStreamId id) {
  LOG(INFO) << "----------RylQuicSession::CreateIncomingDynamicStream, stream_id=" << id;
  // Unlike CreateStreamWithId, this does not call ActivateStream; the new stream is handed back to
  // the caller after the observers have seen it.
  auto* stream = new RylQuicDataStream(id, this);
  ForEachObserver([&](RylQuicSessionObserver* o) { o->OnDataStreamCreated(stream); });
  if (id == next_outgoing_stream_id()) {
    // The peer took the id our next stream would have used.
    LOG(INFO) << "RylQuicSession::CreateIncomingDynamicStream check stream id is occupyed " << id;
    // Called only for its side effect: it uses up the id, so the next outgoing stream does not get
    // the one the peer already holds.
    GetNextOutgoingStreamId();
  }
  return stream;
}

ReliableQuicStream* RylQuicSession::CreateOutgoingDynamicStream() {
  const QuicStreamId id = GetNextOutgoingStreamId();
  LOG(INFO) << "----------RylQuicSession::CreateOutgoingDynamicStream id = " << id;
  return CreateStreamWithId(id);
}

RylQuicDataStream* RylQuicSession::CreateStreamWithId(QuicStreamId id) {
  auto* stream = new RylQuicDataStream(id, this);
  // Activation comes before the announcement, so an observer that acts on the stream at once finds
  // it already registered with the session.
  ActivateStream(stream);
  ForEachObserver([&](RylQuicSessionObserver* o) { o->OnDataStreamCreated(stream); });
  return stream;
}

RylQuicDataStream* RylQuicSession::CreateOutgoingStream() {
  // The cast relies on CreateOutgoingDynamicStream returning what CreateStreamWithId built; an
  // override that makes another stream type would break it.
  return static_cast<RylQuicDataStream*>(CreateOutgoingDynamicStream());
}

QuicCryptoStream* RylQuicSession::GetCryptoStream() {
  if (is_client_) {
    if (!client_crypto_stream_)
      client_crypto_stream_ = std::make_unique<RylCryptoClientStream>(this, crypto_config_);
    return client_crypto_stream_.get();
  }
  if (!server_crypto_stream_)
    server_crypto_stream_ = std::make_unique<RylCryptoServerStream>(this, crypto_config_);
  return server_crypto_stream_.get();
}

QuicCryptoStream* RylQuicSession::crypto_stream() const {
  if (is_client_) return client_crypto_stream_.get();
  return server_crypto_stream_.get();
}

bool RylQuicSession::DeleteClosedStream(QuicStreamId id) {
  // Only streams already on the closed list are considered, so an id that is still open gives
  // false and is left alone.
  std::vector<ReliableQuicStream*>* closed = closed_streams();
  auto it = std::find_if(closed->begin(), closed->end(),
                         [id](ReliableQuicStream* stream) { return stream->id() == id; });
  if (it == closed->end()) {
    LOG(INFO) << "RylQuicSession::DeleteClosedStream, stream is not found in closed_streams, "
                 "stream_id="
              << id << " , closed_streams.size=" << closed->size();
    return false;
  }
  ReliableQuicStream* stream = *it;
  // The pointer is saved and its entry erased before the delete, so the list never holds a
  // dangling pointer, not even while the stream's destructor runs.
  closed->erase(it);
  delete stream;
  LOG(INFO) << "RylQuicSession::DeleteClosedStream, delete stream_id=" << id
            << " from closed_streams_";
  return true;
}

void RylQuicSession::OnCloseStream(QuicStreamId id) {
  LOG(INFO) << "RylQuicSession::OnCloseStream------------<<<<<<<<< " << id;
  ForEachObserver([&](RylQuicSessionObserver* o) { o->OnStreamClosed(id); });
}

void RylQuicSession::NotifyCHLOMessageIn() {
  ForEachObserver([](RylQuicSessionObserver* o) { o->evtCHLOMessageIn(); });
}

void RylQuicSession::EnableLargeConnectionWindow() {
  flow_controller()->set_receive_window_size_limit(kLargeConnectionWindow);
  flow_controller()->set_consume_on_receipt(true);
  LOG(INFO) << "net::RylQuicSession::EnableLargeConnectionWindow"
            << ", receive_window_size_limit=" << kLargeConnectionWindow;
}

void RylQuicSession::SetCipherMakers(EncrypterMaker encrypter_maker,
                                     DecrypterMaker decrypter_maker) {
  // Takes effect from the next key installation; ciphers already on the connection stay. Both
  // makers must be callable, since an empty std::function throws when MakeKeyedCipher invokes it.
  encrypter_maker_ = std::move(encrypter_maker);
  decrypter_maker_ = std::move(decrypter_maker);
}

bool RylQuicSession::LoadKey(std::string_view key, const char* operation) {
  // Wiping before the length check means a refused key leaves zeros, not the bytes of an earlier
  // one. A 15-byte key is refused; of a 32-byte key, bytes 0 to 15 are used.
  WipeKey();
  if (key.size() < kKeySize) {
    LOG(ERROR) << operation << " connection_id:" << connection()->connection_id()
               << " key len is error,input key len=" << key.size();
    return false;
  }
  memcpy(key_buffer_, key.data(), kKeySize);
  return true;
}

// The length is given explicitly, so a zero byte inside the key does not cut it short. The view
// points into the scratch buffer and is meaningful only between LoadKey and WipeKey.
std::string_view RylQuicSession::KeyView() const { return std::string_view(key_buffer_, kKeySize); }

// OPENSSL_cleanse is used because a compiler may drop a plain memset of memory that is not read
// again. It also covers the spare 17th byte.
void RylQuicSession::WipeKey() { OPENSSL_cleanse(key_buffer_, sizeof(key_buffer_)); }

std::unique_ptr<QuicEncrypter> RylQuicSession::MakeKeyedEncrypter(const char* operation,
                                                                   const char* key_error,
                                                                   const char* prefix_error) {
  return MakeKeyedCipher(encrypter_maker_, KeyView(), connection()->connection_id(), operation,
                         key_error, prefix_error);
}

std::unique_ptr<QuicDecrypter> RylQuicSession::MakeKeyedDecrypter(const char* operation,
                                                                   const char* key_error,
                                                                   const char* prefix_error) {
  return MakeKeyedCipher(decrypter_maker_, KeyView(), connection()->connection_id(), operation,
                         key_error, prefix_error);
}

bool RylQuicSession::ResetEncrypter(std::string_view key) {
  constexpr char kOperation[] = "RylQuicSession::ResetEncrypter";
  if (!LoadKey(key, kOperation)) return false;
  std::unique_ptr<QuicEncrypter> encrypter = MakeKeyedEncrypter(
      kOperation, "reset encrypter failed!", "SetNoncePrefix for encrypter failed!");
  // Wiped before the result is tested, so the key leaves the buffer on success and failure alike.
  // It cannot move above the maker call, which reads the key through KeyView.
  WipeKey();
  if (!encrypter) return false;
  connection()->SetEncrypter(ENCRYPTION_NONE, std::move(encrypter));
  return true;
}

bool RylQuicSession::ResetDecrypter(std::string_view key) {
  constexpr char kOperation[] = "RylQuicSession::ResetDecrypter";
  if (!LoadKey(key, kOperation)) return false;
  std::unique_ptr<QuicDecrypter> decrypter = MakeKeyedDecrypter(
      kOperation, " reset decrypter failed!", " SetNoncePrefix for decrypter failed!");
  WipeKey();
  if (!decrypter) return false;
  connection()->SetDecrypter(ENCRYPTION_NONE, std::move(decrypter));
  return true;
}

// The current decrypter and the encrypter are not touched here, so sending goes on under the old
// key. The two public callers differ only in the name that appears in the log.
bool RylQuicSession::InstallAlternativeDecrypter(std::string_view key, const char* operation) {
  if (!LoadKey(key, operation)) return false;
  std::unique_ptr<QuicDecrypter> decrypter =
      MakeKeyedDecrypter(operation, " reset alternative decrypter failed!",
                         " SetNoncePrefix for alternative decrypter failed!");
  WipeKey();
  if (!decrypter) return false;
  // The first packet it opens makes it the connection's decrypter.
  connection()->SetAlternativeDecrypter(ENCRYPTION_NONE, std::move(decrypter), true);
  return true;
}

bool RylQuicSession::ResetAlternativeDecrypter(std::string_view key) {
  return InstallAlternativeDecrypter(key, "RylQuicSession::ResetAlternativeDecrypter");
}

bool RylQuicSession::UpdateAlternativeDecryptKey(std::string_view key) {
  return InstallAlternativeDecrypter(key, "RylQuicSession::UpdateAlternativeDecryptKey");
}

bool RylQuicSession::ResetConnectionKey(std::string_view key) {
  if (!LoadKey(key, "warning:RylQuicSession::ResetConnectionKey")) return false;
  constexpr char kOperation[] = "RylQuicSession::ResetConnectionKey";
  std::unique_ptr<QuicEncrypter> encrypter = MakeKeyedEncrypter(
      kOperation, "SetKey for encryption fail!", "SetNonce for encryption fail!");
  // Skipped once the encrypter has failed, so only the first failure is logged. Both ciphers are
  // built from the same 16 bytes, which is why the wipe waits until after this step.
  std::unique_ptr<QuicDecrypter> decrypter =
      encrypter ? MakeKeyedDecrypter(kOperation, "SetKey for decryption fail!",
                                     "SetNonce for decryption fail!")
                : nullptr;
  WipeKey();
  // Both or neither: a half-installed key would leave the directions apart.
  if (!encrypter || !decrypter) return false;
  // Nothing can return early between these two calls, so both directions change key together.
  connection()->SetEncrypter(ENCRYPTION_NONE, std::move(encrypter));
  connection()->SetDecrypter(ENCRYPTION_NONE, std::move(decrypter));
  return true;
}

}  // namespace net
