// Test support for the framer, FEC group and creator tests and the framer
// fuzz target: a visitor that records every callback (copying what it is
// shown, as a real visitor must), one-line descriptions of frames so that
// sent and received lists compare as strings, and packet builders.
#ifndef TESTS_QUIC_CORE_QUIC_FRAMER_TEST_UTIL_H_
#define TESTS_QUIC_CORE_QUIC_FRAMER_TEST_UTIL_H_

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quic/core/quic_framer.h"
#include "quic/core/quic_protocol.h"
#include "quic/crypto/quic_decrypter.h"
#include "quic/crypto/quic_random.h"

namespace net {
namespace test {

constexpr QuicConnectionId kTestConnectionId = 0x1122334455667788;

// "0a ff 00" -> bytes; spaces and '|' are ignored.
std::string HexToBytes(std::string_view hex);
std::string BytesToHex(std::string_view bytes);

// One line per frame with every field that crosses the wire.
std::string DescribeFrame(const QuicFrame& frame);
std::string DescribeStreamFrame(const QuicStreamFrame& frame);
std::string DescribeAckFrame(const QuicAckFrame& frame);
std::string DescribeStopWaitingFrame(const QuicStopWaitingFrame& frame);
std::string DescribeRstStreamFrame(const QuicRstStreamFrame& frame);
std::string DescribeConnectionCloseFrame(const QuicConnectionCloseFrame& frame);
std::string DescribeGoAwayFrame(const QuicGoAwayFrame& frame);
std::string DescribeWindowUpdateFrame(const QuicWindowUpdateFrame& frame);
std::string DescribeBlockedFrame(const QuicBlockedFrame& frame);

// Records every callback. Views are copied; with set_touch_views each byte
// is also read once inside the callback, so that a view past its buffer
// shows under AddressSanitizer.
class RecordingFramerVisitor : public QuicFramerVisitorInterface {
 public:
  // The callbacks that answer with a bool.
  enum Slot {
    kNoSlot,
    kProtocolVersionMismatch,
    kUnauthenticatedPublicHeader,
    kUnauthenticatedHeader,
    kPacketHeader,
    kStreamFrame,
    kAckFrame,
    kStopWaitingFrame,
    kPingFrame,
    kRstStreamFrame,
    kConnectionCloseFrame,
    kGoAwayFrame,
    kWindowUpdateFrame,
    kBlockedFrame,
    kNumSlots,
  };

  RecordingFramerVisitor();
  ~RecordingFramerVisitor() override;

  // That callback answers false from now on.
  void RefuseAt(Slot slot) { refused_slot_ = slot; }
  void set_touch_views(bool touch) { touch_views_ = touch; }
  // Forget everything recorded (between packets of one test).
  void Clear();

  void OnError(QuicFramer* framer) override;
  bool OnProtocolVersionMismatch(QuicVersion received_version) override;
  void OnPacket() override;
  void OnPublicResetPacket(const QuicPublicResetPacket& packet) override;
  void OnVersionNegotiationPacket(const QuicPacketPublicHeader& packet) override;
  void OnRevivedPacket() override;
  bool OnUnauthenticatedPublicHeader(const QuicPacketPublicHeader& header) override;
  bool OnUnauthenticatedHeader(const QuicPacketHeader& header) override;
  void OnDecryptedPacket(EncryptionLevel level, bool by_alternative_decrypter) override;
  bool OnPacketHeader(const QuicPacketHeader& header) override;
  void OnFecProtectedPayload(std::string_view payload) override;
  bool OnStreamFrame(const QuicStreamFrame& frame) override;
  bool OnAckFrame(const QuicAckFrame& frame) override;
  bool OnStopWaitingFrame(const QuicStopWaitingFrame& frame) override;
  bool OnPingFrame(const QuicPingFrame& frame) override;
  bool OnRstStreamFrame(const QuicRstStreamFrame& frame) override;
  bool OnConnectionCloseFrame(const QuicConnectionCloseFrame& frame) override;
  bool OnGoAwayFrame(const QuicGoAwayFrame& frame) override;
  bool OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) override;
  bool OnBlockedFrame(const QuicBlockedFrame& frame) override;
  void OnFecData(const QuicFecData& fec) override;
  void OnPacketComplete() override;

  // Callback names in order ("OnPacket", "OnStreamFrame", ...).
  std::vector<std::string> events;
  // DescribeFrame lines of the frames delivered, in order.
  std::vector<std::string> frames;
  std::vector<QuicErrorCode> errors;
  std::vector<std::string> error_details;
  std::vector<QuicVersion> version_mismatches;
  std::vector<QuicPacketPublicHeader> public_headers;
  std::vector<QuicPacketHeader> unauthenticated_headers;
  std::vector<QuicPacketHeader> headers;
  std::vector<std::pair<EncryptionLevel, bool>> decryptions;
  std::vector<std::string> fec_protected_payloads;
  std::vector<std::pair<QuicFecGroupNumber, std::string>> fec_data;
  std::vector<QuicPublicResetPacket> public_resets;
  std::vector<QuicPacketPublicHeader> version_negotiations;
  std::vector<QuicAckFrame> ack_frames;
  std::vector<QuicStreamFrame> stream_frames;  // data views not valid
  std::vector<std::string> stream_data;
  std::vector<QuicStopWaitingFrame> stop_waiting_frames;
  std::vector<QuicRstStreamFrame> rst_stream_frames;
  std::vector<QuicConnectionCloseFrame> connection_close_frames;
  std::vector<QuicGoAwayFrame> goaway_frames;
  int complete_count = 0;
  int revived_count = 0;
  // Sum of every byte of every touched view, so the reads cannot be elided.
  uint64_t touched_sum = 0;

 private:
  bool Answer(Slot slot) const { return refused_slot_ != slot; }
  void Touch(std::string_view view);

  Slot refused_slot_ = kNoSlot;
  bool touch_views_ = false;
};

// Answers with a fixed function of the packet number, and counts the calls.
class TestEntropyCalculator : public QuicReceivedEntropyHashCalculatorInterface {
 public:
  QuicPacketEntropyHash EntropyHash(QuicPacketNumber packet_number) const override {
    ++calls;
    return static_cast<QuicPacketEntropyHash>(packet_number * 7 + 1);
  }
  mutable int calls = 0;
};

// A deterministic source that counts its draws.
class CountingRandom : public QuicRandom {
 public:
  explicit CountingRandom(uint64_t value = 0x0123456789ABCDEF) : value_(value) {}
  void RandBytes(void* data, size_t len) override;
  uint64_t RandUint64() override;
  void Reseed(const void*, size_t) override {}

  int draws = 0;

 private:
  uint64_t value_;
};

// Wraps a decrypter and fails, without calling it, for chosen packet
// numbers; counts its calls.
class SelectiveDecrypter : public QuicDecrypter {
 public:
  explicit SelectiveDecrypter(std::unique_ptr<QuicDecrypter> inner, int id = 0);
  ~SelectiveDecrypter() override;

  void FailFor(QuicPacketNumber packet_number) { failing_.push_back(packet_number); }
  void FailAll() { fail_all_ = true; }
  int id() const { return id_; }
  int calls() const { return calls_; }

  bool SetKey(std::string_view key) override;
  bool SetNoncePrefix(std::string_view nonce_prefix) override;
  bool DecryptPacket(uint64_t packet_number, std::string_view associated_data,
                     std::string_view ciphertext, char* output, size_t* output_length,
                     size_t max_output_length) override;
  const char* GetCipherName() const override;
  uint32_t GetCipherId() const override;
  std::string_view GetKey() const override;
  std::string_view GetNoncePrefix() const override;

 private:
  std::unique_ptr<QuicDecrypter> inner_;
  std::vector<QuicPacketNumber> failing_;
  bool fail_all_ = false;
  int id_;
  int calls_ = 0;
};

// A header for a data packet with an 8-byte connection id, no version.
QuicPacketHeader MakeHeader(QuicPacketNumber packet_number,
                            QuicPacketNumberLength packet_number_length = PACKET_1BYTE_PACKET_NUMBER);

// BuildDataPacket into a buffer of |buffer_length| and EncryptPayload with
// the framer's ENCRYPTION_NONE encrypter: the packet's bytes, or "" when
// either step fails.
std::string BuildEncryptedPacket(QuicFramer* framer, const QuicPacketHeader& header,
                                 const QuicFrames& frames, size_t buffer_length = kMaxPacketSize);
// The plaintext BuildDataPacket writes, or "" when it fails.
std::string BuildPlaintext(QuicFramer* framer, const QuicPacketHeader& header,
                           const QuicFrames& frames, size_t buffer_length = kMaxPacketSize);

// Encrypts |plaintext| (the whole unencrypted packet, header included) with
// the framer's ENCRYPTION_NONE encrypter.
std::string EncryptPlaintext(QuicFramer* framer, const QuicPacketHeader& header,
                             std::string_view plaintext);

// A packet as the null cipher protects it: |header| (hex), then the packet
// number (8 bytes, little-endian), four zero bytes and |plaintext| (hex).
std::string NullPacket(std::string_view header_hex, QuicPacketNumber packet_number,
                       std::string_view plaintext_hex);

bool ProcessBytes(QuicFramer* framer, std::string_view bytes);

}  // namespace test
}  // namespace net

#endif  // TESTS_QUIC_CORE_QUIC_FRAMER_TEST_UTIL_H_
