// QuicFramer: the packet layer of a QUIC connection. It turns a received
// datagram into checked visitor callbacks (public header, packet number,
// decryption, private header, frames, or the version negotiation, public
// reset and FEC packets) and turns headers and frames back into bytes.
//
// Every byte here may come from a gateway, a relay or an attacker on the
// path, so the receive path reads only through QuicDataReader, checks every
// wire length against what remains, and never reaches an invariant check.
//
// The implementation is split by concern: quic_framer.cc (state, headers,
// receive path, encryption), quic_framer_frames.cc (frames, BuildDataPacket,
// size rules), quic_framer_ack.cc (the ACK frame) and quic_framer_public.cc
// (version negotiation, public reset and FEC packets).
#ifndef NET_QUIC_QUIC_FRAMER_H_
#define NET_QUIC_QUIC_FRAMER_H_

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "quic/core/quic_protocol.h"
#include "quic/core/quic_time.h"

namespace net {

class QuicDataReader;
class QuicDataWriter;
class QuicDecrypter;
class QuicEncrypter;
class QuicFramer;

// Receives the pieces of each packet in wire order. A callback that returns
// false stops the current packet.
//
// Lifetime: every frame record and every view handed over (STREAM data, FEC
// redundancy, the FEC-protected payload) lives in the framer's decryption
// buffer or on its stack and is valid only during the call. A visitor copies
// what it keeps.
class QuicFramerVisitorInterface {
 public:
  virtual ~QuicFramerVisitorInterface() {}

  // After every raised error; framer->error() and detailed_error() tell what.
  virtual void OnError(QuicFramer* framer) = 0;
  // Server only: a versioned packet proposes a version other than ours.
  virtual bool OnProtocolVersionMismatch(QuicVersion received_version) = 0;
  // First, for every packet.
  virtual void OnPacket() = 0;
  virtual void OnPublicResetPacket(const QuicPublicResetPacket& packet) = 0;
  // Client only; |packet.versions| holds the offered list.
  virtual void OnVersionNegotiationPacket(const QuicPacketPublicHeader& packet) = 0;
  // Start of a packet rebuilt from FEC.
  virtual void OnRevivedPacket() = 0;
  // False stops the packet; ProcessPacket still reports it as handled.
  virtual bool OnUnauthenticatedPublicHeader(const QuicPacketPublicHeader& header) = 0;
  // After the packet number, before decryption. False refuses the packet:
  // ProcessPacket returns false without raising an error.
  virtual bool OnUnauthenticatedHeader(const QuicPacketHeader& header) = 0;
  // |by_alternative_decrypter| is true when the alternative key worked.
  virtual void OnDecryptedPacket(EncryptionLevel level, bool by_alternative_decrypter) = 0;
  // After the private header. False stops the packet (handled).
  virtual bool OnPacketHeader(const QuicPacketHeader& header) = 0;
  // The payload of a packet in an FEC group, before its frames.
  virtual void OnFecProtectedPayload(std::string_view payload) = 0;
  virtual bool OnStreamFrame(const QuicStreamFrame& frame) = 0;
  virtual bool OnAckFrame(const QuicAckFrame& frame) = 0;
  virtual bool OnStopWaitingFrame(const QuicStopWaitingFrame& frame) = 0;
  virtual bool OnPingFrame(const QuicPingFrame& frame) = 0;
  virtual bool OnRstStreamFrame(const QuicRstStreamFrame& frame) = 0;
  virtual bool OnConnectionCloseFrame(const QuicConnectionCloseFrame& frame) = 0;
  virtual bool OnGoAwayFrame(const QuicGoAwayFrame& frame) = 0;
  virtual bool OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) = 0;
  virtual bool OnBlockedFrame(const QuicBlockedFrame& frame) = 0;
  // An FEC packet's redundancy.
  virtual void OnFecData(const QuicFecData& fec) = 0;
  // After the last frame (or the FEC data) of a packet.
  virtual void OnPacketComplete() = 0;
};

// The received packet manager: the accumulated entropy of what arrived, used
// when a truncated ACK reports a lower largest observed.
class QuicReceivedEntropyHashCalculatorInterface {
 public:
  virtual ~QuicReceivedEntropyHashCalculatorInterface() {}
  virtual QuicPacketEntropyHash EntropyHash(QuicPacketNumber packet_number) const = 0;
};

class QuicFramer {
 public:
  // The missing packets of an ACK as the writer lays them out.
  struct AckFrameInfo {
    // The largest gap between neighbouring missing numbers, or between the
    // highest missing number and the largest observed.
    QuicPacketNumber max_delta = 0;
    // Range start -> length - 1 (a range covers 1 to 256 numbers).
    std::map<QuicPacketNumber, uint8_t> nack_ranges;
  };

  // Installs the null cipher pair at ENCRYPTION_NONE. |supported_versions|
  // must not be empty; its first entry becomes the version in use.
  QuicFramer(const QuicVersionVector& supported_versions, QuicTime creation_time,
             Perspective perspective);
  QuicFramer(const QuicFramer&) = delete;
  QuicFramer& operator=(const QuicFramer&) = delete;
  virtual ~QuicFramer();

  void set_visitor(QuicFramerVisitorInterface* visitor) { visitor_ = visitor; }
  void set_received_entropy_calculator(
      QuicReceivedEntropyHashCalculatorInterface* entropy_calculator) {
    entropy_calculator_ = entropy_calculator;
  }

  QuicVersion version() const { return quic_version_; }
  // |version| must be one of the supported versions.
  void set_version(QuicVersion version);
  bool IsSupportedVersion(QuicVersion version) const;
  const QuicVersionVector& supported_versions() const { return supported_versions_; }
  Perspective perspective() const { return perspective_; }
  QuicTime creation_time() const { return creation_time_; }

  QuicErrorCode error() const { return error_; }
  const std::string& detailed_error() const { return detailed_error_; }

  void SetEncrypter(EncryptionLevel level, std::unique_ptr<QuicEncrypter> encrypter);
  // Drops any alternative decrypter, then replaces the primary one.
  void SetDecrypter(EncryptionLevel level, std::unique_ptr<QuicDecrypter> decrypter);
  // With |latch_once_used|, the first packet the alternative opens makes it
  // the primary; without, a success swaps the two.
  void SetAlternativeDecrypter(EncryptionLevel level, std::unique_ptr<QuicDecrypter> decrypter,
                               bool latch_once_used);
  const QuicDecrypter* decrypter() const { return decrypter_.get(); }
  const QuicDecrypter* alternative_decrypter() const { return alternative_decrypter_.get(); }
  EncryptionLevel decrypter_level() const { return decrypter_level_; }
  EncryptionLevel alternative_decrypter_level() const { return alternative_decrypter_level_; }
  const QuicEncrypter* encrypter(EncryptionLevel level) const;

  // The largest plaintext every installed encrypter turns into at most
  // |ciphertext_size| bytes.
  size_t GetMaxPlaintextSize(size_t ciphertext_size) const;

  // --- Receiving ---

  // True when the packet was consumed, including packets a visitor stopped;
  // false when an error was raised or OnUnauthenticatedHeader refused it.
  bool ProcessPacket(const QuicEncryptedPacket& packet);
  // A packet rebuilt by an FEC group: |payload| is its frames.
  bool ProcessRevivedPacket(QuicPacketHeader* header, std::string_view payload);

  // --- Sending ---

  bool AppendPacketHeader(const QuicPacketHeader& header, QuicDataWriter* writer);
  // Serializes |frames| after |header| into |buffer| (not owned by the
  // result). |*sent_packet_info| is replaced by a new record for the packet
  // (owned by the caller), or null when the header could not be written.
  QuicPacket* BuildDataPacket(const QuicPacketHeader& header, const QuicFrames& frames,
                              char* buffer, size_t buffer_length,
                              SentPacketInfo** sent_packet_info);
  // A QuicPacket owning a buffer of exactly the header plus the redundancy.
  QuicPacket* BuildFecPacket(const QuicPacketHeader& header, const QuicFecData& fec);
  // Owning results; null when a write fails or, for the reset, when the
  // client address cannot be encoded.
  static QuicEncryptedPacket* BuildVersionNegotiationPacket(
      const QuicPacketPublicHeader& header, const QuicVersionVector& supported_versions);
  static QuicEncryptedPacket* BuildPublicResetPacket(const QuicPublicResetPacket& packet);

  // The associated data is copied to |buffer| and the ciphertext follows it;
  // the result does not own |buffer|. Null when it does not fit or the
  // encrypter fails (the latter raises QUIC_ENCRYPTION_FAILURE).
  QuicEncryptedPacket* EncryptPayload(EncryptionLevel level, QuicPacketNumber packet_number,
                                      const QuicPacket& packet, char* buffer,
                                      size_t buffer_length);

  static QuicPacketEntropyHash GetPacketEntropyHash(const QuicPacketHeader& header);

  // --- Size rules (equal, byte for byte, to what BuildDataPacket writes) ---

  // Bytes |frame| will take with |free_bytes| left, or 0 when it does not
  // fit. An ACK that is the packet's first frame and does not fit is given
  // every free byte (at least 10) and truncated by the writer.
  size_t GetSerializedFrameLength(const QuicFrame& frame, size_t free_bytes, bool first_frame,
                                  bool last_frame, InFecGroup is_in_fec_group,
                                  QuicPacketNumberLength packet_number_length);
  static size_t GetMinStreamFrameSize(QuicStreamId stream_id, QuicStreamOffset offset,
                                      bool last_frame_in_packet, InFecGroup is_in_fec_group);
  static QuicPacketNumberLength GetMinPacketNumberLength(QuicPacketNumber packet_number);
  static size_t GetStreamIdSize(QuicStreamId stream_id);
  static size_t GetStreamOffsetSize(QuicStreamOffset offset);
  static AckFrameInfo GetAckFrameInfo(const QuicAckFrame& frame);
  // The size of the whole frame, timestamps included (none when it has more
  // than 255 ranges, which always truncates).
  static size_t GetAckFrameSize(const QuicAckFrame& frame);

  // Placing a 32-bit ACK timestamp (microseconds since creation_time_) in
  // the 2^32 epoch nearest the last one received.
  QuicTime::Delta CalculateTimestampFromWire(uint32_t time_delta_us) const;

 private:
  bool ProcessPublicHeader(QuicDataReader* reader, QuicPacketPublicHeader* header);
  bool ProcessDataPacket(QuicDataReader* reader, const QuicPacketPublicHeader& public_header,
                         const QuicEncryptedPacket& packet, char* buffer, size_t buffer_length);
  bool ProcessUnauthenticatedHeader(QuicDataReader* reader, QuicPacketHeader* header);
  bool ProcessAuthenticatedHeader(QuicDataReader* reader, QuicPacketHeader* header);
  bool DecryptPayload(QuicDataReader* reader, const QuicPacketHeader& header,
                      const QuicEncryptedPacket& packet, char* buffer, size_t buffer_length,
                      size_t* decrypted_length);
  QuicPacketNumber CalculatePacketNumberFromWire(QuicPacketNumberLength packet_number_length,
                                                 QuicPacketNumber packet_number) const;

  bool ProcessVersionNegotiationPacket(QuicDataReader* reader,
                                       const QuicPacketPublicHeader& public_header);
  bool ProcessPublicResetPacket(QuicDataReader* reader,
                                const QuicPacketPublicHeader& public_header);

  bool ProcessFrameData(QuicDataReader* reader, const QuicPacketHeader& header);
  bool ProcessStreamFrame(QuicDataReader* reader, uint8_t frame_type, QuicStreamFrame* frame);
  bool ProcessAckFrame(QuicDataReader* reader, uint8_t frame_type, QuicAckFrame* frame);
  bool ProcessTimestampsInAckFrame(QuicDataReader* reader, QuicAckFrame* frame);
  bool ProcessStopWaitingFrame(QuicDataReader* reader, const QuicPacketHeader& header,
                               QuicStopWaitingFrame* frame);
  bool ProcessRstStreamFrame(QuicDataReader* reader, QuicRstStreamFrame* frame);
  bool ProcessConnectionCloseFrame(QuicDataReader* reader, QuicConnectionCloseFrame* frame);
  bool ProcessGoAwayFrame(QuicDataReader* reader, QuicGoAwayFrame* frame);
  bool ProcessWindowUpdateFrame(QuicDataReader* reader, QuicWindowUpdateFrame* frame);
  bool ProcessBlockedFrame(QuicDataReader* reader, QuicBlockedFrame* frame);

  size_t ComputeFrameLength(const QuicFrame& frame, bool last_frame_in_packet,
                            InFecGroup is_in_fec_group,
                            QuicPacketNumberLength packet_number_length) const;
  bool AppendTypeByte(const QuicFrame& frame, bool last_frame_in_packet, QuicDataWriter* writer);
  bool AppendStreamFrame(const QuicStreamFrame& frame, bool no_stream_frame_length,
                         QuicDataWriter* writer);
  bool AppendAckFrameAndTypeByte(const QuicPacketHeader& header, const QuicAckFrame& frame,
                                 QuicDataWriter* writer);
  bool AppendTimestampToAckFrame(const QuicAckFrame& frame, QuicDataWriter* writer);
  bool AppendStopWaitingFrame(const QuicPacketHeader& header, const QuicStopWaitingFrame& frame,
                              QuicDataWriter* writer);
  bool AppendRstStreamFrame(const QuicRstStreamFrame& frame, QuicDataWriter* writer);
  bool AppendConnectionCloseFrame(const QuicConnectionCloseFrame& frame, QuicDataWriter* writer);
  bool AppendGoAwayFrame(const QuicGoAwayFrame& frame, QuicDataWriter* writer);
  bool AppendWindowUpdateFrame(const QuicWindowUpdateFrame& frame, QuicDataWriter* writer);
  bool AppendBlockedFrame(const QuicBlockedFrame& frame, QuicDataWriter* writer);

  // Little-endian numbers of 1 to 8 bytes (packet numbers, offsets, ids).
  static bool ReadUIntN(QuicDataReader* reader, size_t length, uint64_t* value);
  static bool WriteUIntN(QuicDataWriter* writer, size_t length, uint64_t value);

  void set_detailed_error(const char* error) { detailed_error_ = error; }
  // Stores |error|, tells the visitor, and returns false for the caller to
  // pass on.
  bool RaiseError(QuicErrorCode error);

  std::string detailed_error_;
  QuicFramerVisitorInterface* visitor_ = nullptr;
  QuicReceivedEntropyHashCalculatorInterface* entropy_calculator_ = nullptr;
  QuicErrorCode error_ = QUIC_NO_ERROR;
  // The full number of the last packet whose private header was accepted:
  // the base of packet number inference.
  QuicPacketNumber last_packet_number_ = 0;
  // Stands in for truncated or absent connection ids on receipt.
  QuicConnectionId last_serialized_connection_id_ = 0;
  QuicVersion quic_version_;
  QuicVersionVector supported_versions_;
  std::unique_ptr<QuicDecrypter> decrypter_;
  std::unique_ptr<QuicDecrypter> alternative_decrypter_;
  EncryptionLevel decrypter_level_ = ENCRYPTION_NONE;
  EncryptionLevel alternative_decrypter_level_ = ENCRYPTION_NONE;
  bool alternative_decrypter_latch_ = false;
  std::unique_ptr<QuicEncrypter> encrypter_[NUM_ENCRYPTION_LEVELS];
  const Perspective perspective_;
  // Reserve bits are refused in received packets; always on here.
  bool validate_flags_ = true;
  // The epoch of ACK timestamps.
  const QuicTime creation_time_;
  // The last received ACK timestamp, relative to creation_time_.
  QuicTime::Delta last_timestamp_ = QuicTime::Delta::Zero();
};

}  // namespace net

#endif  // NET_QUIC_QUIC_FRAMER_H_
