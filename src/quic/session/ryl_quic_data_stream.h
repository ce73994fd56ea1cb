// RylQuicDataStream: every dynamic stream of a Ryl connection. It carries
// either an ordered byte stream (protocol type 6, like TCP) or a sequence of
// framed records, one whole datagram each (type 17; see
// quic/core/framed_record.h). Two listeners replace the base's callbacks:
// one hears that data arrived, one that the stream can be written again.
//
// A type-17 record is readable only once all its bytes have arrived; the
// bytes of a record not yet whole are taken off the sequencer as they come,
// so a record longer than the receive window still arrives. A head
// with a wrong check word or a length below the head is a framing error on
// bytes a peer controls: reads stop delivering and the stream is reset with
// QUIC_BAD_APPLICATION_PAYLOAD, so its owner learns of it through the close.
#ifndef QUIC_SESSION_RYL_QUIC_DATA_STREAM_H_
#define QUIC_SESSION_RYL_QUIC_DATA_STREAM_H_

#include <sys/uio.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "quic/core/framed_record.h"
#include "quic/core/ip_endpoint.h"
#include "quic/session/reliable_quic_stream.h"

namespace net {

class RylQuicSession;

class RylQuicDataStream : public ReliableQuicStream {
 public:
  static constexpr int kByteStream = 6;
  static constexpr int kFramedDatagrams = 17;

  class DataAvailableListener {
   public:
    virtual ~DataAvailableListener() = default;
    // |readable| counts every readable byte, record heads included.
    virtual void dataArrivedCb(QuicStreamId stream_id, int readable) = 0;
  };
  class CanWriteListener {
   public:
    virtual ~CanWriteListener() = default;
    virtual void dataSendCanWriteCb(QuicStreamId stream_id) = 0;
    // With acknowledgements tracked: the peer acknowledged every byte that
    // sendData handed over, and nothing is queued.
    virtual void dataAckedCb(QuicStreamId /*stream_id*/) {}
  };

  RylQuicDataStream(QuicStreamId id, RylQuicSession* session);
  ~RylQuicDataStream() override;

  void OnCanWrite() override;
  void OnClose() override;
  void OnDataAvailable() override;
  // 0 highest: stream 5 (the layer-two control stream) gets 3, streams 0
  // to 3 their own id, every other stream 4.
  QuicPriority EffectivePriority() const override;

  void SetDataAvailableListener(DataAvailableListener* listener) { data_listener_ = listener; }
  void SetCanWriteListener(CanWriteListener* listener) { write_listener_ = listener; }
  void setProtocolType(int type);
  int protocol_type() const { return protocol_type_; }

  // Type 17: one record into iov[0], returning its payload length (which
  // may exceed iov[0], whose overflow is discarded). Type 6: consumes up to
  // the buffers' total size.
  int readData(const struct iovec* iov, int iov_count);
  // Copies without consuming. Type 17: the payload bytes after the first
  // head into iov[0], returning the bytes copied; 0 while at most a head is
  // readable.
  int Readv(const struct iovec* iov, int iov_count);
  // Type 17: the first record's payload length once it is whole, else 0.
  // Type 6: the readable bytes.
  int GetAvailableCount();
  // Type 17: the first record's payload length once it is whole (0 for an
  // empty record), else -1.
  int WholeRecordPayloadLength();
  void MarkConsumed(int bytes);
  // Writes what the send windows allow; returns the bytes taken.
  int sendData(const struct iovec* iov, int iov_count);
  // From now on sendData's bytes are followed until the peer acknowledges
  // them (each write's packets acked, or given up with the connection).
  void TrackAcknowledgements();
  // sendData writes whose packets are neither acked nor given up; any
  // thread.
  int unacknowledged_writes() const;
  using ReliableQuicStream::WriteOrBufferData;
  // Writes the block or queues what the windows do not allow now.
  int WriteOrBufferData(const char* data, size_t length);
  QuicConnectionId GetConnectionId() const;
  const IPEndPoint& GetPeerAddress() const;
  const IPEndPoint& GetSelfAddress() const;
  // Reads and drops everything readable, then closes the stream.
  void DiscardAndClose();

  bool framing_error() const { return framing_error_; }

 private:
  // Steps of one announcement to the data listener.
  void AnnounceData();
  // Type 17: payload length of a whole first record (0 for an empty
  // record), else -1; tells the listener (id, 0) when not even a head is
  // readable.
  int GetUdpAvailableCount(QuicByteCount readable);
  // The same without telling anyone.
  int WholeRecordPayload(QuicByteCount readable);
  // The first record's total length, or -1 after a framing error.
  int GetUdpPacketLength();
  int ReadUdpData(const struct iovec& buffer);
  QuicByteCount Readable() const { return sequencer()->NumBytesCanRead(); }
  // Type 17: readable bytes, the collected part of the first record
  // included.
  QuicByteCount RecordBytes() const { return record_.size() + Readable(); }
  // Type 17: moves the bytes of a first record that is not yet whole from
  // the sequencer into record_. Left in the sequencer they would hold the
  // stream's and the connection's receive windows, and a record longer
  // than the window could never be completed.
  void CollectPartialRecord();

  // The count of unacknowledged writes, shared with their ack delegates,
  // which may outlive the stream (|stream| is cleared with it).
  struct WriteAcks {
    std::atomic<int> outstanding{0};
    RylQuicDataStream* stream = nullptr;
  };
  class WriteAckDelegate;
  // The last outstanding write was acked.
  void OnWritesAcked();

  RylQuicSession* ryl_session_;
  std::shared_ptr<WriteAcks> write_acks_;  // null: not tracked
  DataAvailableListener* data_listener_ = nullptr;
  CanWriteListener* write_listener_ = nullptr;
  int protocol_type_ = kByteStream;
  bool framing_error_ = false;
  // Set while OnDataAvailable runs: a record read by the listener then
  // only marks that another one is ready, and OnDataAvailable announces it
  // in its loop instead of recursing once per record.
  bool announcing_ = false;
  bool another_record_ready_ = false;
  uint8_t header_[UDP_PACKET_HEADSIZE] = {};
  // Type 17: the head and the bytes so far of a first record taken off the
  // sequencer before it was whole; empty otherwise.
  std::string record_;
};

}  // namespace net

#endif  // QUIC_SESSION_RYL_QUIC_DATA_STREAM_H_
