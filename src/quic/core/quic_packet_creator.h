// QuicPacketCreator: builds one data packet at a time for a connection. It
// tracks the exact plaintext size of the packet under construction (header
// plus frames, including the length fields later frames force on earlier
// STREAM frames), chooses the packet number length, cuts stream data to fill
// the space left, keeps the FEC group of protected packets and serializes
// and encrypts each packet once, into the caller's buffer.
#ifndef NET_QUIC_QUIC_PACKET_CREATOR_H_
#define NET_QUIC_QUIC_PACKET_CREATOR_H_

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <memory>

#include "quic/core/quic_fec_group.h"
#include "quic/core/quic_protocol.h"

namespace net {

class QuicEncrypter;
class QuicFramer;
class QuicRandom;

// Stream data in pieces, with the total length of all of them.
struct QuicIOVector {
  QuicIOVector(const struct iovec* iov, int iov_count, size_t total_length)
      : iov(iov), iov_count(iov_count), total_length(total_length) {}

  const struct iovec* iov;
  int iov_count;
  size_t total_length;
};

class QuicPacketCreator {
 public:
  static constexpr QuicByteCount kDefaultMaxPacketLength = 1350;
  static constexpr size_t kDefaultMaxPacketsPerFecGroup = 10;
  // A group that follows the congestion window never shrinks below this.
  static constexpr size_t kLowestMaxPacketsPerFecGroup = 2;

  // |framer| and |random_generator| are not owned and must outlive this.
  QuicPacketCreator(QuicConnectionId connection_id, QuicFramer* framer,
                    QuicRandom* random_generator);
  QuicPacketCreator(const QuicPacketCreator&) = delete;
  QuicPacketCreator& operator=(const QuicPacketCreator&) = delete;
  ~QuicPacketCreator();

  // --- Configuration ---

  // Installs |encrypter| in the framer and recomputes the largest plaintext.
  void SetEncrypter(EncryptionLevel level, std::unique_ptr<QuicEncrypter> encrypter);
  // Only at a packet boundary outside an FEC group (CanSetMaxPacketLength).
  void SetMaxPacketLength(QuicByteCount length);
  bool CanSetMaxPacketLength() const;
  QuicByteCount max_packet_length() const { return max_packet_length_; }

  void set_encryption_level(EncryptionLevel level) { encryption_level_ = level; }
  EncryptionLevel encryption_level() const { return encryption_level_; }
  void set_connection_id_length(QuicConnectionIdLength length) { connection_id_length_ = length; }
  QuicConnectionIdLength connection_id_length() const { return connection_id_length_; }
  // Stores max(2, n).
  void set_max_packets_per_fec_group(size_t max_packets_per_fec_group);
  size_t max_packets_per_fec_group() const { return max_packets_per_fec_group_; }

  // A client stops sending the version once the server has answered. Only
  // while it still sends it.
  void StopSendingVersion();
  bool send_version_in_packet() const { return send_version_in_packet_; }
  // The packet-number reset of the generator: the next packet carries
  // |packet_number| + 1, a client sends the version again, and the length
  // follows the new number at once.
  void set_packet_number(QuicPacketNumber packet_number) { packet_number_ = packet_number; }
  void set_send_version_in_packet(bool send_version) { send_version_in_packet_ = send_version; }
  void LatchPacketNumberLength() { packet_number_length_ = next_packet_number_length_; }

  // Chooses the length of the packets started from now on (outside an FEC
  // group) so that the peer can tell the number apart from every number it
  // may still expect, with room for reordering.
  void UpdatePacketNumberLength(QuicPacketNumber least_packet_awaited_by_peer,
                                QuicPacketCount max_packets_in_flight);
  QuicPacketNumberLength next_packet_number_length() const { return next_packet_number_length_; }
  QuicPacketNumberLength packet_number_length() const { return packet_number_length_; }

  // --- Queries ---

  bool HasPendingFrames() const { return !queued_frames_.empty(); }
  bool HasPendingRetransmittableFrames() const;
  // Plaintext bytes of the packet under construction; starts a packet (and
  // latches its lengths) when nothing is queued.
  size_t PacketSize();
  // Bytes a new frame may take: never negative, and already short of the 2
  // bytes the last queued STREAM frame gains when another frame follows it.
  size_t BytesFree();
  // 2 when the last queued frame is a STREAM frame written without its
  // length, else 0.
  size_t ExpansionOnNewFrame() const;
  // Whether a STREAM frame for |id| at |offset| fits with at least one byte
  // of data.
  bool HasRoomForStreamFrame(QuicStreamId id, QuicStreamOffset offset);

  bool IsFecEnabled() const { return max_packets_per_fec_group_ > 0; }
  bool IsFecGroupOpen() const { return fec_group_ != nullptr; }
  bool IsFecProtected() const { return should_fec_protect_; }
  // Whether the open group should get its FEC packet now. Only between
  // packets.
  bool ShouldSendFec(bool force_close) const;
  QuicFecGroupNumber fec_group_number() const { return fec_group_number_; }
  // The number of the last packet serialized.
  QuicPacketNumber packet_number() const { return packet_number_; }

  // --- Building ---

  // True when the frame was added. A saved retransmittable frame's record
  // (and |buffer|, allocated with new[]) then belongs to the packet's
  // retransmittable frames; a refused frame stays with the caller.
  bool AddSavedFrame(const QuicFrame& frame);
  bool AddSavedFrame(const QuicFrame& frame, char* buffer);
  // As AddSavedFrame, and the packet is padded to its full size.
  bool AddPaddedSavedFrame(const QuicFrame& frame, char* buffer);

  // Cuts the data from |iov_offset| into a new STREAM frame (a new record in
  // |*frame|) that fills the room left, copying it into a new buffer of
  // exactly that size in |*buffer|. Returns the bytes consumed. Call only
  // when HasRoomForStreamFrame holds.
  size_t CreateStreamFrame(QuicStreamId id, const QuicIOVector& iov, size_t iov_offset,
                           QuicStreamOffset offset, bool fin, uint8_t data_flag, QuicFrame* frame,
                           std::unique_ptr<char[]>* buffer);

  // Serializes and encrypts the queued frames into |encrypted_buffer|. On
  // failure the result has no packet, the packet number stays used and the
  // frames stay queued.
  SerializedPacket SerializePacket(char* encrypted_buffer, size_t encrypted_buffer_length);
  // A retransmission of |frames| with the packet number length of its first
  // transmission; every setting the call touches is restored.
  SerializedPacket ReserializeAllFrames(const RetransmittableFrames& frames,
                                        QuicPacketNumberLength original_length, char* buffer,
                                        size_t buffer_length);
  // The open group's FEC packet; the group is closed.
  SerializedPacket SerializeFEC(char* buffer, size_t buffer_length);
  // Owned by the caller.
  QuicEncryptedPacket* SerializeVersionNegotiation(const QuicVersionVector& supported_versions);

  void StartFecProtectingPackets();
  void StopFecProtectingPackets();
  // Drops the open group, between packets only.
  void ResetFecGroup();

  // The result of a serializer that produced nothing.
  static SerializedPacket NoPacket();

 private:
  static bool ShouldRetransmit(const QuicFrame& frame);
  static void CopyToBuffer(const QuicIOVector& iov, size_t iov_offset, size_t length,
                           char* buffer);

  // Starts a packet when nothing is queued (latching the packet number
  // length and opening an FEC group when protecting) and tells whether the
  // packet is in a group.
  InFecGroup MaybeUpdateLengthsAndStartFec();
  bool AddFrame(const QuicFrame& frame, bool save_retransmittable_frames, bool needs_padding,
                char* buffer);
  void MaybeAddPadding();
  void FillPacketHeader(QuicFecGroupNumber fec_group, bool fec_flag, QuicPacketHeader* header);
  SerializedPacket SerializeAllFrames(const QuicFrames& frames, char* buffer,
                                      size_t buffer_length);
  // One RandUint64 draw serves 64 packets, least significant bit first.
  bool RandBool();

  const QuicConnectionId connection_id_;
  EncryptionLevel encryption_level_ = ENCRYPTION_NONE;
  QuicFramer* const framer_;
  QuicRandom* const random_generator_;
  uint64_t bit_bucket_ = 0;
  uint64_t bit_mask_ = 0;
  // The number of the last packet serialized; each data or FEC packet takes
  // the next.
  QuicPacketNumber packet_number_ = 0;
  bool should_fec_protect_ = false;
  // The first packet of the open FEC group.
  QuicFecGroupNumber fec_group_number_ = 0;
  std::unique_ptr<QuicFecGroup> fec_group_;
  bool send_version_in_packet_;
  QuicByteCount max_packet_length_ = 0;
  // 0 means FEC is not enabled.
  size_t max_packets_per_fec_group_ = kDefaultMaxPacketsPerFecGroup;
  QuicConnectionIdLength connection_id_length_ = PACKET_8BYTE_CONNECTION_ID;
  // The length the next packet started will use.
  QuicPacketNumberLength next_packet_number_length_ = PACKET_1BYTE_PACKET_NUMBER;
  // The length of the packet under construction.
  QuicPacketNumberLength packet_number_length_ = PACKET_1BYTE_PACKET_NUMBER;
  size_t packet_size_ = 0;
  // The largest plaintext the installed encrypters turn into a packet of
  // max_packet_length_.
  size_t max_plaintext_size_ = 0;
  QuicFrames queued_frames_;
  std::unique_ptr<RetransmittableFrames> queued_retransmittable_frames_;
  bool needs_padding_ = false;
  // The record of the PADDING frame a padded packet ends with.
  QuicPaddingFrame padding_frame_;
};

}  // namespace net

#endif  // NET_QUIC_QUIC_PACKET_CREATOR_H_
