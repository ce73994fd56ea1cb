/*
 * Puts the frames of one stream back in order. OnStreamFrame first settles the final offset, then
 * sorts the data into known, conflicting or new; new bytes pass through FindNeighbours and Insert
 * into runs_, a map of contiguous buffers keyed by start offset, and the owning stream is told
 * with OnDataAvailable. Readers take bytes from the first run only, and only while its key equals
 * num_bytes_consumed_, which ConsumeFromFirstRun moves together with that key. Runs stay disjoint
 * with a gap between neighbours, which is why the lookups need to examine so few of them.
 */
#include "quic/session/quic_stream_sequencer.h"

#include <algorithm>
#include <cstring>
#include <iterator>
#include <utility>

#include "base/logging.h"

namespace net {

namespace {

// As the largest offset it stays above num_bytes_consumed_ until a FIN arrives, so
// MaybeCloseStream needs no separate flag. It must equal the initial value of close_offset_ in the
// header.
constexpr QuicStreamOffset kNoCloseOffset = ~static_cast<QuicStreamOffset>(0);

}  // namespace

// The buffer fits the data exactly, so a run that is never joined wastes no room; the first Append
// regrows it.
QuicStreamSequencer::Run::Run(std::string_view data)
    : buffer_(new char[data.size()]), capacity_(data.size()), end_(data.size()) {
  memcpy(buffer_.get(), data.data(), data.size());
}

// Room kept on a side that is not growing is capped at the run's size, so
// bytes dropped from the front (consumed) are given back at the next regrow
// instead of being carried along for ever.
void QuicStreamSequencer::Run::Regrow(size_t front_room, size_t back_room) {
  const size_t size = end_ - begin_;
  // A zero marks the side that is not growing. With 4000 bytes at begin_ 6000 in a full 10000-byte
  // buffer, appending 1000 asks for 4000 behind, keeps min(6000, 4000) = 4000 in front and
  // allocates 12000.
  if (front_room == 0) front_room = std::min(begin_, size);
  if (back_room == 0) back_room = std::min(capacity_ - end_, size);
  const size_t capacity = front_room + size + back_room;
  std::unique_ptr<char[]> buffer(new char[capacity]);
  // data() still reads the old buffer_ and begin_, so the copy has to come before the members are
  // replaced.
  memcpy(buffer.get() + front_room, data(), size);
  buffer_ = std::move(buffer);
  capacity_ = capacity;
  begin_ = front_room;
  end_ = front_room + size;
}

void QuicStreamSequencer::Run::Append(std::string_view data) {
  // Growing by at least the current size spreads the copying over many small appends: a full run
  // of 100 bytes that gets 10 more is given room for 100, so the next nine such appends copy only
  // their own bytes.
  if (capacity_ - end_ < data.size()) Regrow(0, std::max(data.size(), size()));
  memcpy(buffer_.get() + end_, data.data(), data.size());
  end_ += data.size();
}

// The bytes go in right before begin_, so the run now starts data.size() lower and the caller has
// to lower its map key to match.
void QuicStreamSequencer::Run::Prepend(std::string_view data) {
  if (begin_ < data.size()) Regrow(std::max(data.size(), size()), 0);
  begin_ -= data.size();
  memcpy(buffer_.get() + begin_, data.data(), data.size());
}

QuicStreamSequencer::QuicStreamSequencer(StreamInterface* stream) : stream_(stream) {}

QuicStreamSequencer::~QuicStreamSequencer() = default;

void QuicStreamSequencer::OnStreamFrame(const QuicStreamFrame& frame) {
  ++num_frames_received_;
  const QuicStreamOffset offset = frame.offset;
  const size_t length = frame.data.size();
  const QuicStreamOffset end = offset + length;

  if (length == 0 && !frame.fin) {
    stream_->CloseConnectionWithDetails(QUIC_INVALID_STREAM_FRAME,
                                        "Empty stream frame without FIN set.");
    return;
  }
  // The final offset is settled before anything else: a FIN that moves it
  // resets the stream whatever the frame carries, and no byte beyond it is
  // ever buffered, so a reader never reads past the FIN.
  if (frame.fin) {
    if (close_offset_ != kNoCloseOffset && close_offset_ != end) {
      stream_->Reset(QUIC_MULTIPLE_TERMINATION_OFFSETS);
      return;
    }
    // An end equal to highest_received_ passes, which is how a FIN sent alone after the last byte
    // is accepted. With bytes accepted up to 500, a FIN at 400 closes the connection.
    if (end < highest_received_) {
      stream_->CloseConnectionWithDetails(QUIC_STREAM_DATA_AFTER_TERMINATION,
                                          "Final offset below received data");
      return;
    }
  } else if (close_offset_ != kNoCloseOffset && end > close_offset_) {
    stream_->CloseConnectionWithDetails(QUIC_STREAM_DATA_AFTER_TERMINATION,
                                        "Stream data beyond final offset");
    return;
  }

  bool new_data = false;
  Neighbours at{};
  if (length > 0) {
    // Consumed bytes count as known. With 50 bytes consumed, a run covering 50 to 200 and a frame
    // covering 0 to 100, the search starts at 50, finds that run and sees 200 >= 100, so the frame
    // is a retransmission.
    const QuicStreamOffset first_unconsumed = std::max(offset, num_bytes_consumed_);
    RunMap::const_iterator run = runs_.upper_bound(first_unconsumed);
    const bool inside_run = run != runs_.begin() && std::prev(run)->first + std::prev(run)->second.size() >= end;
    if (first_unconsumed >= end || inside_run) {
      // Every byte is known: a retransmission. Its buffered bytes must be
      // the ones we hold, or the reader could be handed either version.
      if (!MatchesBufferedData(frame, end)) return;
      ++num_duplicate_frames_received_;
    } else if (OverlapsKnownData(offset, end)) {
      VLOG(1) << "Frame " << offset << " + " << length << " overlaps known data, consumed "
              << num_bytes_consumed_;
      stream_->CloseConnectionWithDetails(QUIC_INVALID_STREAM_FRAME,
                                          "Stream frame overlaps with buffered data.");
      return;
    } else {
      at = FindNeighbours(offset, end);
      // Each run costs a map node besides its bytes; a peer scattering single
      // bytes must not make a window cost many times its size.
      if (!at.joins_next && !at.joins_previous && runs_.size() >= MaxRuns()) {
        stream_->CloseConnectionWithDetails(QUIC_INVALID_STREAM_FRAME,
                                            "Too many stream data fragments.");
        return;
      }
      new_data = true;
    }
  }

  if (frame.fin) {
    // Set only after the data has passed its checks, so a refused frame leaves no final offset
    // behind.
    close_offset_ = end;
    // A FIN whose data came earlier still counts.
    if (!new_data) {
      // The notification at the end of this method is not reached for such a frame, so a reader
      // that has already consumed everything must be told here.
      MaybeCloseStream();
      return;
    }
  }
  if (!new_data) return;

  // Early is measured against the consumed offset, so a frame that directly follows buffered but
  // unread bytes counts too.
  if (offset > num_bytes_consumed_) ++num_early_frames_received_;
  VLOG(1) << "stream id " << stream_->id() << " come new  Buffering stream data at offset "
          << offset << " data_len=" << length << " num_bytes_consumed_ :  " << num_bytes_consumed_;
  Insert(at, offset, frame.data);
  // The counters are brought up to date before the callbacks, because the stream may read from
  // within OnDataAvailable and ConsumeFromFirstRun subtracts from num_bytes_buffered_.
  num_bytes_buffered_ += length;
  highest_received_ = std::max(highest_received_, end);
  stream_->AddBytesReceivedForConnection(length);
  stream_->OnDataAvailable();
}

// Compares only the part that is still buffered, since consumed bytes are no longer held. The
// caller has established that one run covers everything from start to end, which is what makes
// std::prev valid and keeps the held view inside that run.
bool QuicStreamSequencer::MatchesBufferedData(const QuicStreamFrame& frame, QuicStreamOffset end) {
  QuicStreamOffset start = std::max(frame.offset, num_bytes_consumed_);
  if (start >= end) return true;
  RunMap::const_iterator run = std::prev(runs_.upper_bound(start));
  const std::string_view held(run->second.data() + (start - run->first), end - start);
  if (held == frame.data.substr(start - frame.offset)) return true;
  stream_->CloseConnectionWithDetails(QUIC_INVALID_STREAM_FRAME,
                                      "Stream frame contradicts buffered data.");
  return false;
}

bool QuicStreamSequencer::OverlapsKnownData(QuicStreamOffset offset, QuicStreamOffset end) const {
  // Wholly known frames were handled before this call, so a start below the consumed offset means
  // old and new bytes are mixed.
  if (offset < num_bytes_consumed_) return true;
  // Only the last run starting below |end| can reach into the frame.
  RunMap::const_iterator run = runs_.lower_bound(end);
  if (run == runs_.begin()) return false;
  --run;
  // With a run covering 100 to 200, a frame from 150 to 250 overlaps because 200 > 150, while one
  // from 200 to 250 merely touches it and may be joined.
  return run->first + run->second.size() > offset;
}

// A receive window of 65536 bytes allows 64 + 65536 / 512 = 192 runs.
size_t QuicStreamSequencer::MaxRuns() const {
  return kBaseRuns + stream_->ReceiveWindowSize() / kWindowBytesPerRun;
}

// Relies on OverlapsKnownData having returned false: the next run then starts at or after end and
// the previous one stops at or before offset, so two equality tests are enough to find the joins.
QuicStreamSequencer::Neighbours QuicStreamSequencer::FindNeighbours(QuicStreamOffset offset,
                                                                  QuicStreamOffset end) {
  Neighbours at;
  at.next = runs_.lower_bound(offset);
  at.joins_next = at.next != runs_.end() && at.next->first == end;
  at.joins_previous = at.next != runs_.begin() &&
                      std::prev(at.next)->first + std::prev(at.next)->second.size() == offset;
  return at;
}

// |at| was found for these bytes with the map unchanged since.
void QuicStreamSequencer::Insert(const Neighbours& at, QuicStreamOffset offset,
                                 std::string_view data) {
  const RunMap::iterator next = at.next;
  const RunMap::iterator previous = at.joins_previous ? std::prev(next) : runs_.end();
  const bool joins_next = at.joins_next;
  const bool joins_previous = at.joins_previous;

  if (joins_previous && joins_next) {
    // The smaller side is copied into the larger one, which keeps repeated
    // gap filling at O(n log n) bytes copied.
    if (previous->second.size() >= next->second.size()) {
      previous->second.Append(data);
      // The view points into the next run's buffer, so that run may be erased only after this
      // copy.
      previous->second.Append(std::string_view(next->second.data(), next->second.size()));
      runs_.erase(next);
    } else {
      // A key cannot be changed inside the map. Taking the node out allows it, and moves the run
      // without copying its bytes.
      auto node = runs_.extract(next);
      node.mapped().Prepend(data);
      node.mapped().Prepend(std::string_view(previous->second.data(), previous->second.size()));
      node.key() = previous->first;
      // Erased after its bytes and key have been read, but before the insert, which would find the
      // same key taken and not store the merged run.
      runs_.erase(previous);
      runs_.insert(std::move(node));
    }
  } else if (joins_previous) {
    previous->second.Append(data);
  } else if (joins_next) {
    auto node = runs_.extract(next);
    node.mapped().Prepend(data);
    node.key() = offset;
    runs_.insert(std::move(node));
  } else {
    runs_.emplace_hint(next, offset, Run(data));
  }
}

// Requires a first run that starts at num_bytes_consumed_ and holds at least n bytes. Moving the
// key and the consumed offset by the same n keeps the rest readable.
void QuicStreamSequencer::ConsumeFromFirstRun(size_t n) {
  RunMap::iterator first = runs_.begin();
  num_bytes_consumed_ += n;
  num_bytes_buffered_ -= n;
  if (n == first->second.size()) {
    runs_.erase(first);
    return;
  }
  auto node = runs_.extract(first);
  node.mapped().DropFront(n);
  node.key() += n;
  // The other runs start beyond the end of this one, so it is still the first and the hint is
  // right.
  runs_.insert(runs_.begin(), std::move(node));
}

void QuicStreamSequencer::RecordBytesConsumed(size_t n) {
  if (n > 0) stream_->AddBytesConsumed(n);
}

int QuicStreamSequencer::Readv(const struct iovec* iov, size_t iov_count) {
  VLOG(1) << "stream id " << stream_->id() << " readv iov_len = " << (iov_count ? iov[0].iov_len : 0);
  size_t copied = 0;
  size_t index = 0;
  size_t used = 0;
  while (index < iov_count && HasBytesToRead()) {
    const Run& run = runs_.begin()->second;
    // One run can fill several iovecs, with used marking how far the current one is filled.
    // Adjacent runs are merged on arrival, so using up the first run ends the read.
    const size_t n = std::min(run.size(), iov[index].iov_len - used);
    memcpy(static_cast<char*>(iov[index].iov_base) + used, run.data(), n);
    used += n;
    copied += n;
    // This may destroy the run that the reference names, so it must not be used afterwards.
    if (n > 0) ConsumeFromFirstRun(n);
    // An iovec of length zero also passes here with n at 0, which keeps the loop moving.
    if (used == iov[index].iov_len) {
      ++index;
      used = 0;
    }
  }
  // One report for the whole read: the stream may send a WINDOW_UPDATE.
  RecordBytesConsumed(copied);
  return static_cast<int>(copied);
}

int QuicStreamSequencer::Peekv(const struct iovec* iov, size_t iov_count) const {
  if (!HasBytesToRead()) return 0;
  // Looking at the first run is enough, since whatever follows it lies behind a gap.
  const Run& run = runs_.begin()->second;
  size_t copied = 0;
  for (size_t i = 0; i < iov_count && copied < run.size(); ++i) {
    const size_t n = std::min(run.size() - copied, iov[i].iov_len);
    memcpy(iov[i].iov_base, run.data() + copied, n);
    copied += n;
  }
  return static_cast<int>(copied);
}

int QuicStreamSequencer::GetReadableRegions(struct iovec* iov, size_t iov_count) const {
  if (iov_count == 0 || !HasBytesToRead()) return 0;
  const Run& run = runs_.begin()->second;
  iov[0].iov_base = const_cast<char*>(run.data());
  iov[0].iov_len = run.size();
  return 1;
}

void QuicStreamSequencer::MarkConsumed(size_t num_bytes_consumed) {
  const QuicStreamOffset end = num_bytes_consumed_ + num_bytes_consumed;
  size_t consumed = 0;
  while (!runs_.empty() && num_bytes_consumed_ != end) {
    RunMap::const_iterator first = runs_.begin();
    if (first->first != num_bytes_consumed_) {
      LOG(ERROR) << "Invalid argument to MarkConsumed. "
                 << " num_bytes_consumed_: " << num_bytes_consumed_ << " end_offset: " << end
                 << " offset: " << first->first << " length: " << first->second.size();
      // The bytes before the gap have already left runs_, so they are reported before the reset.
      // With runs 0 to 100 and 150 to 200, consuming 120 from offset 0 takes 100, meets key 150,
      // reports 100 and resets.
      RecordBytesConsumed(consumed);
      stream_->Reset(QUIC_ERROR_PROCESSING_STREAM);
      return;
    }
    const size_t n = std::min<QuicStreamOffset>(first->second.size(), end - num_bytes_consumed_);
    ConsumeFromFirstRun(n);
    consumed += n;
  }
  RecordBytesConsumed(consumed);
}

QuicByteCount QuicStreamSequencer::NumBytesCanRead() const {
  const QuicByteCount count = HasBytesToRead() ? runs_.begin()->second.size() : 0;
  VLOG(1) << "QuicStreamSequencer::NumBytesCanRead, num_bytes_consumed_=" << num_bytes_consumed_
          << ", bytes_count" << count;
  return count;
}

bool QuicStreamSequencer::HasBytesToRead() const {
  return !runs_.empty() && runs_.begin()->first == num_bytes_consumed_;
}

// There are no new bytes to announce here; the same callback tells the stream that the final
// offset has been reached.
bool QuicStreamSequencer::MaybeCloseStream() {
  if (num_bytes_consumed_ < close_offset_) return false;
  VLOG(1) << "Passing up termination, as we've processed " << num_bytes_consumed_ << " of "
          << close_offset_ << " bytes.";
  stream_->OnDataAvailable();
  return true;
}

}  // namespace net
