// Reassembles the received bytes of one stream. STREAM frames arrive in any
// order and may repeat; the sequencer keeps each run of contiguous received
// bytes in one record, refuses frames that overlap or contradict what it
// holds, learns the final offset from the FIN and lets the reader copy, peek
// at or consume the bytes that follow the consumed offset.
//
// The owning stream checks its receive windows and that offset + length does
// not wrap before a frame gets here, so the window bounds what is buffered;
// the sequencer bounds the number of separate runs on its own.
#ifndef QUIC_SESSION_QUIC_STREAM_SEQUENCER_H_
#define QUIC_SESSION_QUIC_STREAM_SEQUENCER_H_

#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "quic/core/quic_protocol.h"

namespace net {

class QuicStreamSequencer {
 public:
  // What the sequencer needs of the stream that owns it.
  class StreamInterface {
   public:
    virtual ~StreamInterface() = default;
    virtual QuicStreamId id() const = 0;
    // New bytes were buffered, or the FIN was reached.
    virtual void OnDataAvailable() = 0;
    // The reader consumed |bytes|.
    virtual void AddBytesConsumed(QuicByteCount bytes) = 0;
    // |bytes| new bytes were buffered.
    virtual void AddBytesReceivedForConnection(QuicByteCount bytes) = 0;
    virtual void Reset(QuicRstStreamErrorCode error) = 0;
    virtual void CloseConnectionWithDetails(QuicErrorCode error, const std::string& details) = 0;
    // The stream's current receive window size; it bounds the runs.
    virtual QuicByteCount ReceiveWindowSize() const = 0;
  };

  // Runs allowed whatever the window, plus one per this many window bytes.
  static constexpr size_t kBaseRuns = 64;
  static constexpr QuicByteCount kWindowBytesPerRun = 512;

  explicit QuicStreamSequencer(StreamInterface* stream);
  virtual ~QuicStreamSequencer();
  QuicStreamSequencer(const QuicStreamSequencer&) = delete;
  QuicStreamSequencer& operator=(const QuicStreamSequencer&) = delete;

  // Every STREAM frame the stream accepts. offset + data length must not
  // wrap (the stream refuses such frames first).
  void OnStreamFrame(const QuicStreamFrame& frame);

  // Copies and consumes in-order bytes; a gap stops the copy.
  int Readv(const struct iovec* iov, size_t iov_count);
  // Copies in-order bytes without consuming them.
  int Peekv(const struct iovec* iov, size_t iov_count) const;
  // Points |iov| at the in-order bytes (at most one region, since adjacent
  // bytes share a record). The pointers stay valid until the next frame or
  // consumption. Returns the number of iovecs filled.
  int GetReadableRegions(struct iovec* iov, size_t iov_count) const;
  // Consumes |num_bytes_consumed| in-order bytes; resets the stream with
  // QUIC_ERROR_PROCESSING_STREAM when a gap comes first.
  void MarkConsumed(size_t num_bytes_consumed);

  QuicByteCount NumBytesCanRead() const;
  bool HasBytesToRead() const;
  // The reader has consumed everything up to the FIN.
  bool IsClosed() const { return num_bytes_consumed_ >= close_offset_; }

  QuicStreamOffset num_bytes_consumed() const { return num_bytes_consumed_; }
  QuicByteCount num_bytes_buffered() const { return num_bytes_buffered_; }
  // All ones until a FIN arrives.
  QuicStreamOffset close_offset() const { return close_offset_; }
  // The end of the highest byte accepted so far (consumed or buffered).
  QuicStreamOffset highest_received() const { return highest_received_; }
  size_t num_runs() const { return runs_.size(); }
  uint32_t num_frames_received() const { return num_frames_received_; }
  uint32_t num_duplicate_frames_received() const { return num_duplicate_frames_received_; }
  uint32_t num_early_frames_received() const { return num_early_frames_received_; }

 private:
  // Contiguous received bytes with room at both ends, so that a frame joining
  // the run from either side costs amortised O(its length): a peer sending a
  // window's worth of frames in reverse order must not cost quadratic time.
  class Run {
   public:
    explicit Run(std::string_view data);
    Run(Run&&) = default;
    Run& operator=(Run&&) = default;

    const char* data() const { return buffer_.get() + begin_; }
    size_t size() const { return end_ - begin_; }
    void Append(std::string_view data);
    void Prepend(std::string_view data);
    // Drops |n| bytes from the front.
    void DropFront(size_t n) { begin_ += n; }

   private:
    void Regrow(size_t front_room, size_t back_room);

    std::unique_ptr<char[]> buffer_;
    size_t capacity_ = 0;
    size_t begin_ = 0;
    size_t end_ = 0;
  };
  using RunMap = std::map<QuicStreamOffset, Run>;

  // Handles a frame whose every byte is already known; false when its bytes
  // contradict the buffered ones (the connection is then closed).
  bool MatchesBufferedData(const QuicStreamFrame& frame, QuicStreamOffset end);
  bool OverlapsKnownData(QuicStreamOffset offset, QuicStreamOffset end) const;
  size_t MaxRuns() const;
  // Where new bytes at [offset, end) land: the first run at or after
  // |offset|, and whether the bytes close up to it or to the run before.
  struct Neighbours {
    RunMap::iterator next;
    bool joins_next;
    bool joins_previous;
  };
  Neighbours FindNeighbours(QuicStreamOffset offset, QuicStreamOffset end);
  // Stores a new frame, merging it with the runs it touches.
  void Insert(const Neighbours& at, QuicStreamOffset offset, std::string_view data);
  // Moves the first run's key after bytes were dropped from its front.
  void ConsumeFromFirstRun(size_t n);
  void RecordBytesConsumed(size_t n);
  // True when the reader has reached the FIN (and was told).
  bool MaybeCloseStream();

  StreamInterface* stream_;
  QuicStreamOffset num_bytes_consumed_ = 0;
  // Keyed by start offset; runs never touch or overlap.
  RunMap runs_;
  QuicStreamOffset close_offset_ = ~static_cast<QuicStreamOffset>(0);
  QuicByteCount num_bytes_buffered_ = 0;
  QuicStreamOffset highest_received_ = 0;
  // Unsigned: a long-lived stream passes 2^31 frames.
  uint32_t num_frames_received_ = 0;
  uint32_t num_duplicate_frames_received_ = 0;
  uint32_t num_early_frames_received_ = 0;
};

}  // namespace net

#endif  // QUIC_SESSION_QUIC_STREAM_SEQUENCER_H_
