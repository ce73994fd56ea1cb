/*
 * Gives an application one stream to read and write, either as plain bytes or, with
 * kFramedDatagrams, as records of a head and a payload. Arriving data enters at OnDataAvailable,
 * which moves an unfinished record from the sequencer into record_ and announces whole ones to the
 * data listener; readData takes one record and triggers the announcement of the next. The front of
 * a record may thus sit in record_ with its remainder still in the sequencer, and the framed reads
 * handle both places. A bad head sets framing_error_, which ends framed parsing for good. Tracked
 * writes share one WriteAcks counter with their ack delegates.
 */
#include "quic/session/ryl_quic_data_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/logging.h"
#include "quic/session/quic_connection.h"
#include "quic/session/ryl_quic_session.h"

namespace net {
namespace {

std::string HexHead(const uint8_t* bytes, size_t length) {
  std::string out;
  char hex[4];
  for (size_t i = 0; i < length; ++i) {
    snprintf(hex, sizeof(hex), "%02x", bytes[i]);
    out += hex;
  }
  return out;
}

}  // namespace

// Hears of one sendData write: acked once every packet carrying it was
// acked; given up when its last reference goes unacked (the packets were
// abandoned). Either way the write stops counting.
class RylQuicDataStream::WriteAckDelegate : public QuicAckNotifier::DelegateInterface {
 public:
  // Counts the write before it is handed to the session, so an ack cannot find the counter without
  // it.
  explicit WriteAckDelegate(std::shared_ptr<WriteAcks> acks) : acks_(std::move(acks)) {
    acks_->outstanding.fetch_add(1);
  }
  void OnAckNotification(int, int, QuicTime::Delta) override {
    if (done_) return;
    done_ = true;
    // fetch_sub returns the value before the subtraction, so 1 means this was the last write
    // outstanding. With three writes the calls return 3, 2 and 1, and only the third one
    // announces.
    if (acks_->outstanding.fetch_sub(1) == 1 && acks_->stream != nullptr)
      acks_->stream->OnWritesAcked();
  }

 protected:
  // A write given up is not announced: its connection is going, and the
  // stream's owner hears of that.
  ~WriteAckDelegate() override {
    if (!done_) acks_->outstanding.fetch_sub(1);
  }

 private:
  std::shared_ptr<WriteAcks> acks_;
  bool done_ = false;
};

RylQuicDataStream::RylQuicDataStream(QuicStreamId id, RylQuicSession* session)
    : ReliableQuicStream(id, session), ryl_session_(session) {}

RylQuicDataStream::~RylQuicDataStream() {
  // Delegates still held for unacked packets can outlive the stream. They share ownership of the
  // counter and go on lowering it, but with this pointer cleared they no longer call back.
  if (write_acks_) write_acks_->stream = nullptr;
  LOG(INFO) << (perspective() == IS_SERVER ? "Server: " : " Client: ")
            << "~RylQuicDataStream, stream_id=" << id();
}

void RylQuicDataStream::setProtocolType(int type) {
  protocol_type_ = type;
  LOG(INFO) << "RylQuicDataStream::setProtocolType, protocol_type_=" << type;
}

// Streams 0 to 3 use their id as priority, stream 5 shares priority 3, and the rest, stream 4
// included, get 4.
QuicPriority RylQuicDataStream::EffectivePriority() const {
  if (id() == 5) return 3;
  if (id() <= 3) return static_cast<QuicPriority>(id());
  return 4;
}

void RylQuicDataStream::OnDataAvailable() {
  if (announcing_) {
    // A read inside the listener's call; the loop below announces it.
    another_record_ready_ = true;
    return;
  }
  announcing_ = true;
  // A framed read ends by calling OnDataAvailable again, so a listener that reads inside its
  // callback would recurse; the flags turn that into another round here. With two whole records
  // buffered, reading the first in the callback leads to a second announcement, and reading that
  // one ends the loop. A listener that reads nothing is called once.
  do {
    another_record_ready_ = false;
    CollectPartialRecord();
    AnnounceData();
  } while (another_record_ready_ && !framing_error_ &&
           (protocol_type_ != kFramedDatagrams || WholeRecordPayload(RecordBytes()) >= 0));
  // A record the listener left behind may not be whole yet.
  CollectPartialRecord();
  announcing_ = false;
}

// Takes the bytes of an unfinished record out of the sequencer, which counts them as consumed, so
// that the receive window can open for the remainder of a record larger than the window.
void RylQuicDataStream::CollectPartialRecord() {
  if (protocol_type_ != kFramedDatagrams || framing_error_) return;
  const QuicByteCount readable = Readable();
  if (readable == 0) return;
  size_t wanted = 0;
  if (record_.empty()) {
    // Without a complete head the length is unknown, so the bytes stay where they are.
    if (readable < UDP_PACKET_HEADSIZE) return;
    const int length = GetUdpPacketLength();
    // A whole record also stays in the sequencer, from where ReadUdpData copies it straight into
    // the caller's buffer. Below this line everything readable belongs to this one record.
    if (length < 0 || readable >= static_cast<QuicByteCount>(length)) return;
    wanted = static_cast<size_t>(readable);
  } else {
    FramedRecordHead head;
    DecodeFramedRecordHead(reinterpret_cast<const uint8_t*>(record_.data()),
                           kFramedRecordMaxLength, &head);
    // Takes no more than the record still lacks, so record_ never runs into the next one. With a
    // total of 1000, 600 collected and 700 readable, 400 are taken and 300 stay.
    wanted = std::min<size_t>(head.total_length - record_.size(), readable);
  }
  const size_t had = record_.size();
  record_.resize(had + wanted);
  struct iovec into = {record_.data() + had, wanted};
  const int taken = sequencer()->Readv(&into, 1);
  record_.resize(had + static_cast<size_t>(std::max(taken, 0)));
}

void RylQuicDataStream::AnnounceData() {
  const QuicByteCount readable = protocol_type_ == kFramedDatagrams ? RecordBytes() : Readable();
  // An empty record is whole too: announce by whole-ness, not by payload.
  if (protocol_type_ == kFramedDatagrams && GetUdpAvailableCount(readable) < 0) return;
  if (id() != 0) {
    VLOG(1) << "RylQuicDataStream::OnDataAvailable , id is " << id() << " HasBytesToRead is "
            << sequencer()->HasBytesToRead() << " availableCount=" << readable;
  }
  // In framed mode the count passed on covers the buffered bytes, heads included, not the payload
  // of the next record; GetAvailableCount gives that.
  if (data_listener_ != nullptr) data_listener_->dataArrivedCb(id(), static_cast<int>(readable));
}

int RylQuicDataStream::GetUdpAvailableCount(QuicByteCount readable) {
  // Only the stream's own framed reads come here.
  if (protocol_type_ != kFramedDatagrams) CHECK(0);
  if (readable < UDP_PACKET_HEADSIZE) {
    VLOG(1) << "RylQuicDataStream::GetUdpAvailableCount, no data to read, connection_id="
            << GetConnectionId() << ", stream_id=" << id()
            << ", num_bytes_buffered" << sequencer()->num_bytes_buffered()
            << ", availableCount=" << readable;
    // Fewer bytes than a head are reported to the listener as 0 and the -1 keeps AnnounceData from
    // calling it again. A record with a complete head but a missing tail is not announced at all.
    if (data_listener_ != nullptr) data_listener_->dataArrivedCb(id(), 0);
    return -1;
  }
  return WholeRecordPayload(readable);
}

// Returns -1 while no whole record is there, because 0 is a valid result: the payload of a record
// that is only a head. Asking can also reset the stream, when GetUdpPacketLength finds a bad head.
int RylQuicDataStream::WholeRecordPayload(QuicByteCount readable) {
  if (readable < UDP_PACKET_HEADSIZE) return -1;
  const int length = GetUdpPacketLength();
  if (length < 0) return -1;
  if (readable >= static_cast<QuicByteCount>(length)) {
    VLOG(1) << "RylQuicDataStream::GetUdpAvailableCount, connection_id=" << GetConnectionId()
            << ", stream_id=" << id() << ", availableCount=" << readable;
    return length - static_cast<int>(UDP_PACKET_HEADSIZE);
  }
  VLOG(1) << "RylQuicDataStream::GetUdpAvailableCount : UDP packet not ready availableCount="
          << readable << " , udp_len =" << length << ", stream_id=" << id();
  return -1;
}

int RylQuicDataStream::GetUdpPacketLength() {
  if (framing_error_) return -1;
  if (!record_.empty()) {
    // Its head was checked before its first bytes were collected.
    FramedRecordHead head;
    DecodeFramedRecordHead(reinterpret_cast<const uint8_t*>(record_.data()),
                           kFramedRecordMaxLength, &head);
    return head.total_length;
  }
  struct iovec head = {header_, sizeof(header_)};
  // Peeking leaves the head in place, so the length can be asked repeatedly before the record is
  // read. Callers first make sure that a full head is readable; otherwise header_ would keep bytes
  // from an earlier record.
  const int copied = sequencer()->Peekv(&head, 1);
  FramedRecordHead record;
  const FramedRecordStatus status = DecodeFramedRecordHead(header_, kFramedRecordMaxLength, &record);
  VLOG(2) << "packet_len=" << record.total_length << ", validation=" << record.check_word;
  if (status == FramedRecordStatus::kOk) {
    VLOG(1) << " RylQuicDataStream::GetUdpPacketLength, connection_id=" << GetConnectionId()
            << ", stream_id=" << id() << ", packet_len=" << record.total_length;
    return record.total_length;
  }
  LOG(ERROR) << "RylQuicDataStream framing error (" << FramedRecordStatusToString(status)
             << "): stream_id=" << id() << ", packet_len = " << record.total_length
             << ",  validation=" << record.check_word << ", bytes_to_copy=" << copied
             << ", header_memory=" << HexHead(header_, sizeof(header_));
  // The next record cannot be found: stop reading and let the owner learn
  // of it through the close.
  framing_error_ = true;
  Reset(QUIC_BAD_APPLICATION_PAYLOAD);
  return -1;
}

int RylQuicDataStream::readData(const struct iovec* iov, int iov_count) {
  int result = 0;
  if (protocol_type_ == kFramedDatagrams) {
    // A record goes into the first buffer only; further ones are ignored in framed mode.
    if (iov_count > 0) result = ReadUdpData(iov[0]);
  } else {
    result = sequencer()->Readv(iov, static_cast<size_t>(std::max(iov_count, 0)));
  }
  VLOG(1) << Endpoint() << "RylQuicDataStream::readData: " << GetConnectionId()
          << " smid=" << id() << " read len=" << result;
  return result;
}

// Returns the full payload length even when the buffer was smaller, so a caller must limit the
// result to its own buffer size. A result of 0 means either no whole record or an empty one;
// WholeRecordPayloadLength tells them apart.
int RylQuicDataStream::ReadUdpData(const struct iovec& buffer) {
  // Completes a record already begun in record_ with what has arrived since, so the code below
  // finds it in one place.
  CollectPartialRecord();
  const QuicByteCount readable = RecordBytes();
  if (readable < UDP_PACKET_HEADSIZE) {
    VLOG(1) << "RylQuicDataStream::ReadUdpData, no data to read, connection_id="
            << GetConnectionId() << ", stream_id=" << id()
            << ", num_bytes_buffered=" << sequencer()->num_bytes_buffered()
            << "bytes_can_read=" << readable;
    return 0;
  }
  const int length = GetUdpPacketLength();
  if (length < 0) return 0;
  if (readable < static_cast<QuicByteCount>(length)) {
    VLOG(1) << "RylQuicDataStream::ReadUdpData : UDP packet not ready availableCount=" << readable
            << " , udp_len =" << length << ", stream_id=" << id();
    return 0;
  }
  const size_t payload = static_cast<size_t>(length) - UDP_PACKET_HEADSIZE;
  const size_t taken = std::min(payload, buffer.iov_len);
  if (!record_.empty()) {
    // Collected whole: the sequencer holds none of it.
    CHECK_EQ(record_.size(), static_cast<size_t>(length));
    if (taken > 0) memcpy(buffer.iov_base, record_.data() + UDP_PACKET_HEADSIZE, taken);
    // Must be empty before OnDataAvailable runs, which would otherwise take the finished record
    // for the next one. The swap also gives back its memory.
    std::string().swap(record_);
    OnDataAvailable();
    return static_cast<int>(payload);
  }
  struct iovec parts[2] = {{header_, sizeof(header_)}, {buffer.iov_base, taken}};
  int read = sequencer()->Readv(parts, taken > 0 ? 2 : 1);
  // The excess has to be read away, or the next read would take payload for a head. For a payload
  // of 1200 and a buffer of 1000, 200 bytes are discarded here and 1200 is returned.
  if (payload > taken) {
    LOG(WARNING) << "ReadUdpData, warning, user buffer is too small: stream_id=" << id()
                 << ", packet_len = " << payload << ", iov[0].iov_len=" << buffer.iov_len
                 << ", availableCount=" << readable;
    std::vector<char> rest(payload - taken);
    struct iovec discard = {rest.data(), rest.size()};
    read += sequencer()->Readv(&discard, 1);
  }
  CHECK_EQ(read, length);
  VLOG(1) << "RylQuicDataStream::ReadUdpData, connection_id=" << GetConnectionId()
          << ", stream_id=" << id() << ", read_count=" << read;
  // Announce a further whole record already buffered.
  OnDataAvailable();
  return static_cast<int>(payload);
}

// Only peeks: nothing is consumed, and a repeated call sees the same bytes. In framed mode it
// skips the head, fills the first buffer only and also returns the payload of a record that is not
// whole yet.
int RylQuicDataStream::Readv(const struct iovec* iov, int iov_count) {
  if (iov_count <= 0) return 0;
  if (protocol_type_ == kByteStream) return sequencer()->Peekv(iov, static_cast<size_t>(iov_count));
  if (RecordBytes() <= UDP_PACKET_HEADSIZE) return 0;
  if (record_.empty()) {
    struct iovec parts[2] = {{header_, sizeof(header_)}, iov[0]};
    return sequencer()->Peekv(parts, 2) - static_cast<int>(UDP_PACKET_HEADSIZE);
  }
  // Joins the two places a record can be in: with 300 payload bytes collected and a buffer of 500,
  // 300 are copied from record_ and up to 200 peeked from the sequencer. The subtraction cannot
  // wrap, since collecting starts only once a full head is readable.
  const size_t collected = std::min(record_.size() - UDP_PACKET_HEADSIZE, iov[0].iov_len);
  if (collected > 0) memcpy(iov[0].iov_base, record_.data() + UDP_PACKET_HEADSIZE, collected);
  struct iovec rest = {static_cast<char*>(iov[0].iov_base) + collected, iov[0].iov_len - collected};
  return static_cast<int>(collected) + (rest.iov_len > 0 ? sequencer()->Peekv(&rest, 1) : 0);
}

int RylQuicDataStream::GetAvailableCount() {
  // The quiet form: a listener may ask from inside its own callback.
  if (protocol_type_ == kFramedDatagrams) return std::max(WholeRecordPayload(RecordBytes()), 0);
  return static_cast<int>(Readable());
}

int RylQuicDataStream::WholeRecordPayloadLength() {
  if (protocol_type_ != kFramedDatagrams) return -1;
  return WholeRecordPayload(RecordBytes());
}

void RylQuicDataStream::MarkConsumed(int bytes) {
  // A negative count would turn into a huge size_t, so only positive ones pass.
  if (bytes > 0) sequencer()->MarkConsumed(static_cast<size_t>(bytes));
}

// Only sendData calls made after this one are counted; calling it again keeps the existing
// counter.
void RylQuicDataStream::TrackAcknowledgements() {
  if (write_acks_) return;
  write_acks_ = std::make_shared<WriteAcks>();
  write_acks_->stream = this;
}

int RylQuicDataStream::unacknowledged_writes() const {
  // Also 0 when tracking was never turned on, so 0 alone does not show that anything was acked.
  return write_acks_ ? write_acks_->outstanding.load() : 0;
}

void RylQuicDataStream::OnWritesAcked() {
  // Bytes queued by WriteOrBufferData have no delegate and are not in the counter, so the queue is
  // checked separately.
  if (write_listener_ != nullptr && queued_data_count() == 0) write_listener_->dataAckedCb(id());
}

// Nothing is queued here, so the result can be less than was offered, down to 0. The caller keeps
// the remainder and can offer it again on dataSendCanWriteCb.
int RylQuicDataStream::sendData(const struct iovec* iov, int iov_count) {
  WriteAckDelegate* delegate = nullptr;
  if (write_acks_) {
    // Held across the write: a write that no packet took frees it here.
    delegate = new WriteAckDelegate(write_acks_);
    delegate->AddRef();
  }
  const QuicConsumedData consumed = WritevData(iov, iov_count, false, delegate);
  if (delegate != nullptr) delegate->Release();
  VLOG(1) << Endpoint() << "RylQuicDataStream::sendData: " << GetConnectionId()
          << " smid=" << id() << " sent len=" << consumed.bytes_consumed;
  return static_cast<int>(consumed.bytes_consumed);
}

int RylQuicDataStream::WriteOrBufferData(const char* data, size_t length) {
  ReliableQuicStream::WriteOrBufferData(std::string_view(data, length), false, nullptr);
  // The whole length is reported because what cannot leave yet is queued.
  return static_cast<int>(length);
}

QuicConnectionId RylQuicDataStream::GetConnectionId() const {
  return ryl_session_->connection()->connection_id();
}

const IPEndPoint& RylQuicDataStream::GetPeerAddress() const {
  return ryl_session_->connection()->peer_address();
}

const IPEndPoint& RylQuicDataStream::GetSelfAddress() const {
  return ryl_session_->connection()->self_address();
}

void RylQuicDataStream::DiscardAndClose() {
  char scratch[1024];
  // Starts with the collected bytes, which have already left the sequencer and would be missing
  // from the logged count.
  size_t total = record_.size();
  std::string().swap(record_);
  for (;;) {
    struct iovec iov = {scratch, sizeof(scratch)};
    const int read = sequencer()->Readv(&iov, 1);
    if (read <= 0) break;
    total += static_cast<size_t>(read);
  }
  LOG(INFO) << "RylQuicDataStream::OnClose(), stream_id=" << id() << " read buf count=" << total;
  ryl_session_->CloseStream(id());
}

void RylQuicDataStream::OnCanWrite() {
  // Queued bytes go out first, so that what the listener writes in its callback follows them in
  // stream order.
  ReliableQuicStream::OnCanWrite();
  if (write_listener_ == nullptr) return;
  VLOG(1) << "RylQuicDataStream::OnCanWrite ,smid=" << id();
  write_listener_->dataSendCanWriteCb(id());
}

void RylQuicDataStream::OnClose() {
  LOG(INFO) << "RylQuicDataStream::OnClose(), stream_id=" << id()
            << ", connection_id=" << GetConnectionId();
  // The base class closes both sides and settles RST_STREAM and the unread bytes before the
  // session hears of the close.
  ReliableQuicStream::OnClose();
  ryl_session_->OnCloseStream(id());
}

}  // namespace net
