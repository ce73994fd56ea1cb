/*
 * Checks that a QuicStreamSequencer reassembles stream frames into ordered bytes and reports bad
 * input to its stream with the right error. Payload bytes in the fixture tests are computed from
 * their stream offset, so data read back can be compared without keeping what was sent. Frames go
 * in through OnStreamFrame, bytes come out through Readv, Peekv or MarkConsumed, and a recording
 * stream collects the credits, notifications, resets and closes made on the way. A table covers
 * single outcomes, separate tests cover reading, FIN handling and run merging, and a seeded random
 * test combines splits, duplicates and reordering.
 */
#include "quic/session/quic_stream_sequencer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "quic/core/log_capture.h"

namespace net {
namespace test {
namespace {

// The byte the peer sends at |offset|.
char PeerByte(QuicStreamOffset offset) { return static_cast<char>((offset * 131 + 7) & 0xff); }

// The pattern repeats after 256 bytes, because 131 is odd, so a run misplaced by less than that
// compares unequal. Offsets 0, 1 and 2 give 7, 138 and 13.
std::string PeerBytes(QuicStreamOffset offset, size_t length) {
  std::string bytes(length, '\0');
  for (size_t i = 0; i < length; ++i) bytes[i] = PeerByte(offset + i);
  return bytes;
}

// Records what the sequencer asks of its stream.
class RecordingStream : public QuicStreamSequencer::StreamInterface {
 public:
  // Matches the stream id put into every frame these tests build.
  QuicStreamId id() const override { return 5; }
  void OnDataAvailable() override { ++data_available; }
  void AddBytesConsumed(QuicByteCount bytes) override { consumed += bytes; }
  void AddBytesReceivedForConnection(QuicByteCount bytes) override { received += bytes; }
  // Recording changes nothing else, so a second reset or close would show up as an extra entry and
  // tests can assert exactly one.
  void Reset(QuicRstStreamErrorCode error) override { resets.push_back(error); }
  void CloseConnectionWithDetails(QuicErrorCode error, const std::string& details) override {
    closes.push_back({error, details});
  }
  QuicByteCount ReceiveWindowSize() const override { return window; }

  // The text is kept beside the code because several different refusals share
  // QUIC_INVALID_STREAM_FRAME.
  struct Close {
    QuicErrorCode error;
    std::string details;
  };
  int data_available = 0;
  QuicByteCount consumed = 0;
  QuicByteCount received = 0;
  std::vector<QuicRstStreamErrorCode> resets;
  std::vector<Close> closes;
  // The fragment bound test depends on this value: its limit of 96 runs is worked out from a
  // 16384-byte window.
  QuicByteCount window = 16384;
};

class QuicStreamSequencerTest : public ::testing::Test {
 protected:
  // The payload string is destroyed on return, so later reads cannot lean on the caller's buffer.
  void Frame(QuicStreamOffset offset, size_t length, bool fin = false) {
    std::string data = PeerBytes(offset, length);
    sequencer_.OnStreamFrame(QuicStreamFrame(5, fin, offset, data));
  }
  // Sizes the buffer to what is readable now, then trims it to the count Readv returns. Bytes
  // behind a gap stay buffered, and with nothing readable the result is empty.
  std::string ReadAll() {
    std::string out(sequencer_.NumBytesCanRead(), '\0');
    struct iovec iov = {out.data(), out.size()};
    out.resize(sequencer_.Readv(&iov, 1));
    return out;
  }

  // Declared before the sequencer, which is given its address, and therefore also destroyed after
  // it.
  RecordingStream stream_;
  QuicStreamSequencer sequencer_{&stream_};
};

// Each row feeds frames (and reader consumption) and names the one outcome.
struct Step {
  // A kConsume step uses just the length; its offset and fin are ignored.
  enum Kind { kFrame, kCorruptFrame, kConsume } kind;
  QuicStreamOffset offset;
  size_t length;
  bool fin;
};
// The expected state after the last step. QUIC_NO_ERROR in close means no close may happen, and
// details is then not compared; QUIC_STREAM_NO_ERROR in reset likewise means no reset.
struct OutcomeCase {
  const char* name;
  std::vector<Step> steps;
  QuicErrorCode close;
  const char* details;
  QuicRstStreamErrorCode reset;
  QuicByteCount buffered;
  uint32_t duplicates;
};

Step F(QuicStreamOffset offset, size_t length, bool fin = false) {
  return {Step::kFrame, offset, length, fin};
}
// The length must not be zero, since the step flips a bit in the middle payload byte: for length
// 100 at offset 100 that is index 50, stream offset 150.
Step Corrupt(QuicStreamOffset offset, size_t length) { return {Step::kCorruptFrame, offset, length, false}; }
Step Consume(size_t length) { return {Step::kConsume, 0, length, false}; }

const char kOverlaps[] = "Stream frame overlaps with buffered data.";

// A frame whose bytes were all seen before is a duplicate, even when split between consumed and
// buffered data: with 0-99 received and 50 consumed, a frame over 20-79 adds nothing and 50 bytes
// stay buffered. A frame mixing old and new bytes is refused instead, leaving earlier data in
// place and the duplicate count unchanged. Final offset conflicts win over overlaps: FINs at 10
// and then 15 reset the stream, although the second frame also overlaps 5-9.
const OutcomeCase kOutcomeCases[] = {
    {"gap_kept", {F(0, 100), F(200, 100)}, QUIC_NO_ERROR, "", QUIC_STREAM_NO_ERROR, 200, 0},
    {"starts_inside_buffered", {F(0, 100), F(50, 100)}, QUIC_INVALID_STREAM_FRAME, kOverlaps,
     QUIC_STREAM_NO_ERROR, 100, 0},
    {"ends_inside_buffered", {F(200, 100), F(150, 100)}, QUIC_INVALID_STREAM_FRAME, kOverlaps,
     QUIC_STREAM_NO_ERROR, 100, 0},
    {"covers_buffered_run", {F(100, 10), F(50, 100)}, QUIC_INVALID_STREAM_FRAME, kOverlaps,
     QUIC_STREAM_NO_ERROR, 10, 0},
    {"same_frame_twice", {F(100, 100), F(100, 100)}, QUIC_NO_ERROR, "", QUIC_STREAM_NO_ERROR, 100, 1},
    {"below_consumed", {F(0, 100), Consume(100), F(0, 100)}, QUIC_NO_ERROR, "", QUIC_STREAM_NO_ERROR, 0,
     1},
    {"inside_buffered", {F(0, 100), F(20, 40)}, QUIC_NO_ERROR, "", QUIC_STREAM_NO_ERROR, 100, 1},
    {"partly_consumed_rest_buffered", {F(0, 100), Consume(50), F(20, 60)}, QUIC_NO_ERROR, "",
     QUIC_STREAM_NO_ERROR, 50, 1},
    {"duplicate_with_changed_byte", {F(100, 100), Corrupt(100, 100)}, QUIC_INVALID_STREAM_FRAME,
     "Stream frame contradicts buffered data.", QUIC_STREAM_NO_ERROR, 100, 0},
    // A frame reaching from consumed bytes into new ones would otherwise lose
    // its new bytes and stall the stream.
    {"consumed_then_longer_frame", {F(0, 100), Consume(100), F(0, 150)}, QUIC_INVALID_STREAM_FRAME,
     kOverlaps, QUIC_STREAM_NO_ERROR, 0, 0},
    {"second_fin_elsewhere", {F(500, 0, true), F(600, 0, true)}, QUIC_NO_ERROR, "",
     QUIC_MULTIPLE_TERMINATION_OFFSETS, 0, 0},
    {"second_fin_with_data_elsewhere", {F(0, 10, true), F(5, 10, true)}, QUIC_NO_ERROR, "",
     QUIC_MULTIPLE_TERMINATION_OFFSETS, 10, 0},
    {"data_beyond_fin", {F(500, 0, true), F(450, 100)}, QUIC_STREAM_DATA_AFTER_TERMINATION,
     "Stream data beyond final offset", QUIC_STREAM_NO_ERROR, 0, 0},
    {"fin_below_received", {F(0, 1000), F(600, 0, true)}, QUIC_STREAM_DATA_AFTER_TERMINATION,
     "Final offset below received data", QUIC_STREAM_NO_ERROR, 1000, 0},
    {"empty_without_fin", {F(0, 0)}, QUIC_INVALID_STREAM_FRAME, "Empty stream frame without FIN set.",
     QUIC_STREAM_NO_ERROR, 0, 0},
};

class SequencerOutcomeTest : public QuicStreamSequencerTest,
                             public ::testing::WithParamInterface<OutcomeCase> {};

TEST_P(SequencerOutcomeTest, OneOutcomePerRow) {
  const OutcomeCase& row = GetParam();
  for (const Step& step : row.steps) {
    if (step.kind == Step::kConsume) {
      sequencer_.MarkConsumed(step.length);
      continue;
    }
    std::string data = PeerBytes(step.offset, step.length);
    if (step.kind == Step::kCorruptFrame) data[step.length / 2] ^= 1;
    sequencer_.OnStreamFrame(QuicStreamFrame(5, step.fin, step.offset, data));
  }
  if (row.close == QUIC_NO_ERROR) {
    // The message is evaluated only when the expectation fails, so front() is not called on an
    // empty vector.
    EXPECT_TRUE(stream_.closes.empty()) << stream_.closes.front().details;
  } else {
    ASSERT_EQ(stream_.closes.size(), 1u);
    EXPECT_EQ(stream_.closes[0].error, row.close);
    EXPECT_EQ(stream_.closes[0].details, row.details);
  }
  if (row.reset == QUIC_STREAM_NO_ERROR) {
    EXPECT_TRUE(stream_.resets.empty());
  } else {
    ASSERT_EQ(stream_.resets.size(), 1u);
    EXPECT_EQ(stream_.resets[0], row.reset);
  }
  EXPECT_EQ(sequencer_.num_bytes_buffered(), row.buffered);
  // Each new byte is credited once on arrival, and neither duplicates nor gaps count. In gap_kept
  // the sum is 200 + 0, although the highest offset reached is 300; in
  // partly_consumed_rest_buffered it is 50 + 50.
  EXPECT_EQ(stream_.received, row.buffered + sequencer_.num_bytes_consumed());
  EXPECT_EQ(sequencer_.num_duplicate_frames_received(), row.duplicates);
  // Duplicates and refused frames count as received too, so the expected number is every step
  // except the consuming ones.
  EXPECT_EQ(sequencer_.num_frames_received(), std::count_if(row.steps.begin(), row.steps.end(), [](const Step& s) {
              return s.kind != Step::kConsume;
            }));
}

// Row names become part of the test names, so they must be unique and usable as identifiers.
INSTANTIATE_TEST_SUITE_P(Table, SequencerOutcomeTest, ::testing::ValuesIn(kOutcomeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(QuicStreamSequencerTest, ReadvAndPeekvStopAtTheGap) {
  Frame(0, 100);
  Frame(200, 100);
  EXPECT_EQ(sequencer_.NumBytesCanRead(), 100u);

  std::string peeked(1000, '\0');
  struct iovec peek = {peeked.data(), peeked.size()};
  ASSERT_EQ(sequencer_.Peekv(&peek, 1), 100);
  EXPECT_EQ(peeked.substr(0, 100), PeerBytes(0, 100));
  // Peeking must leave both the sequencer's position and the stream's consumption credit
  // untouched, so that the Readv below returns the same 100 bytes.
  EXPECT_EQ(sequencer_.num_bytes_consumed(), 0u);
  EXPECT_EQ(stream_.consumed, 0u);

  std::string read(1000, '\0');
  struct iovec iov = {read.data(), read.size()};
  ASSERT_EQ(sequencer_.Readv(&iov, 1), 100);
  EXPECT_EQ(read.substr(0, 100), PeerBytes(0, 100));
  EXPECT_EQ(sequencer_.num_bytes_consumed(), 100u);
  EXPECT_EQ(stream_.consumed, 100u);
  EXPECT_EQ(sequencer_.num_bytes_buffered(), 100u);
  EXPECT_FALSE(sequencer_.HasBytesToRead());
  // The frame at 200 is the early one, having arrived while 100-199 was still absent.
  EXPECT_EQ(sequencer_.num_early_frames_received(), 1u);
}

// The 100 bytes fill the first 60-byte buffer and 40 bytes of the second, whose last 20 are left
// unwritten. Draining the run completely must also remove it.
TEST_F(QuicStreamSequencerTest, ReadvFillsIovecsInOrder) {
  Frame(0, 100);
  char first[60];
  char second[60];
  struct iovec iov[2] = {{first, sizeof first}, {second, sizeof second}};
  ASSERT_EQ(sequencer_.Readv(iov, 2), 100);
  EXPECT_EQ(std::string(first, 60), PeerBytes(0, 60));
  EXPECT_EQ(std::string(second, 40), PeerBytes(60, 40));
  EXPECT_EQ(sequencer_.num_runs(), 0u);
  EXPECT_EQ(sequencer_.num_bytes_buffered(), 0u);
}

// The two adjacent frames merge into one run over 0-299. Consuming 150 crosses the old frame
// boundary at 100, and the rest must come back as a single region even though four are offered.
TEST_F(QuicStreamSequencerTest, MarkConsumedInsideARunLeavesTheRest) {
  Frame(0, 100);
  Frame(100, 200);
  EXPECT_EQ(sequencer_.num_runs(), 1u);
  sequencer_.MarkConsumed(150);
  EXPECT_EQ(sequencer_.num_bytes_consumed(), 150u);
  EXPECT_EQ(stream_.consumed, 150u);
  struct iovec regions[4];
  ASSERT_EQ(sequencer_.GetReadableRegions(regions, 4), 1);
  EXPECT_EQ(std::string(static_cast<char*>(regions[0].iov_base), regions[0].iov_len), PeerBytes(150, 150));
}

// Asking for 150 with 100 readable is not all or nothing: the 100 contiguous bytes are consumed
// and credited first, and the reset follows when the gap is met.
TEST_F(QuicStreamSequencerTest, MarkConsumedAcrossAGapResetsTheStream) {
  ScopedLogCapture log;
  Frame(0, 100);
  Frame(200, 100);
  sequencer_.MarkConsumed(150);
  ASSERT_EQ(stream_.resets.size(), 1u);
  EXPECT_EQ(stream_.resets[0], QUIC_ERROR_PROCESSING_STREAM);
  EXPECT_EQ(sequencer_.num_bytes_consumed(), 100u);
  EXPECT_EQ(stream_.consumed, 100u);
  EXPECT_TRUE(log.Contains("Invalid argument to MarkConsumed."));
}

// A frame whose data is a pure duplicate can still carry news, so its FIN must not be dropped with
// the bytes. The final offset is 0 + 100, and the sequencer counts as closed once reading reaches
// it.
TEST_F(QuicStreamSequencerTest, FinArrivingWithADuplicateIsApplied) {
  Frame(0, 100);
  Frame(0, 100, true);
  EXPECT_EQ(sequencer_.close_offset(), 100u);
  EXPECT_FALSE(sequencer_.IsClosed());
  EXPECT_EQ(ReadAll(), PeerBytes(0, 100));
  EXPECT_TRUE(sequencer_.IsClosed());
}

TEST_F(QuicStreamSequencerTest, EmptyFinAfterEverythingWasReadClosesOnce) {
  Frame(0, 100);
  ReadAll();
  // Sampled here so that the check covers just the FIN's own notification. With all data already
  // read, that call is what tells the stream it has ended.
  const int before = stream_.data_available;
  Frame(100, 0, true);
  EXPECT_TRUE(sequencer_.IsClosed());
  EXPECT_EQ(stream_.data_available, before + 1);
}

// Appending to the end of a run must not create a new one, or 5000 small frames would pass the
// fragment bound. The 40000 bytes also exceed the fake's 16384-byte window and are still expected
// to be buffered.
TEST_F(QuicStreamSequencerTest, InOrderSmallFramesShareOneRun) {
  for (int i = 0; i < 5000; ++i) Frame(i * 8, 8);
  EXPECT_EQ(sequencer_.num_runs(), 1u);
  EXPECT_EQ(sequencer_.num_bytes_buffered(), 40000u);
  EXPECT_EQ(sequencer_.NumBytesCanRead(), 40000u);
}

// Each frame ends where the existing run begins, so this exercises growth at the front. Nothing is
// readable until the last frame supplies offset 0.
TEST_F(QuicStreamSequencerTest, ReverseOrderFramesShareOneRun) {
  for (int i = 999; i >= 0; --i) Frame(i * 10, 10);
  EXPECT_EQ(sequencer_.num_runs(), 1u);
  EXPECT_EQ(ReadAll(), PeerBytes(0, 10000));
}

// Single bytes at odd offsets 1, 3, ... 191 leave a one-byte gap between neighbours, so none can
// merge. Offset 0 touches the run at 1 and extends it, while offset 193 would stand alone and is
// refused without being stored.
TEST_F(QuicStreamSequencerTest, ScatteredBytesHitTheFragmentBound) {
  // 64 + 16384 / 512 = 96 runs for a 16 KiB window.
  for (int run = 0; run < 96; ++run) Frame(2 * run + 1, 1);
  EXPECT_TRUE(stream_.closes.empty());
  EXPECT_EQ(sequencer_.num_runs(), 96u);
  // Joining a run is still fine; a 97th run is not.
  Frame(0, 1);
  EXPECT_TRUE(stream_.closes.empty());
  Frame(2 * 96 + 1, 1);
  ASSERT_EQ(stream_.closes.size(), 1u);
  EXPECT_EQ(stream_.closes[0].error, QUIC_INVALID_STREAM_FRAME);
  EXPECT_EQ(stream_.closes[0].details, "Too many stream data fragments.");
  EXPECT_EQ(sequencer_.num_runs(), 96u);
}

// Random splits of a random byte string, with identical retransmissions and
// reordering, read back with both read styles at random moments.
TEST_F(QuicStreamSequencerTest, RandomSplitsReadBackEqual) {
  for (uint32_t seed = 1; seed <= 40; ++seed) {
    SCOPED_TRACE(seed);
    std::mt19937 random(seed);
    RecordingStream stream;
    // Exceeds the largest payload of 30000 bytes and raises the fragment bound, which by the same
    // formula is 64 + 1048576 / 512 = 2112 runs.
    stream.window = 1 << 20;
    QuicStreamSequencer sequencer(&stream);
    const size_t total = 1 + random() % 30000;
    std::string sent(total, '\0');
    for (char& c : sent) c = static_cast<char>(random());

    struct Piece {
      QuicStreamOffset offset;
      size_t length;
    };
    std::vector<Piece> pieces;
    for (size_t offset = 0; offset < total;) {
      // Gives 1 to 1400 bytes, with the last piece cut to fit, so the pieces cover the string
      // without gaps or overlaps.
      const size_t length = std::min<size_t>(total - offset, 1 + random() % 1400);
      pieces.push_back({offset, length});
      offset += length;
    }
    std::vector<Piece> schedule = pieces;
    // Whole pieces are repeated with their original boundaries. Splitting them differently could
    // mix old and new bytes in one frame, which closes the connection.
    for (size_t i = 0; i < pieces.size() / 3; ++i) schedule.push_back(pieces[random() % pieces.size()]);
    // Local reordering, as a network does it, keeps the runs few.
    for (size_t i = 0; i + 1 < schedule.size(); ++i) {
      // Moves a piece at most seven places ahead per swap, clamped to the last index.
      if (random() % 4 == 0) std::swap(schedule[i], schedule[std::min(schedule.size() - 1, i + random() % 8)]);
    }

    std::string read;
    auto read_some = [&] {
      // Alternates between copying out through two iovecs and consuming a random part of a region
      // in place. The in-place path copies before MarkConsumed, since the region belongs to the
      // sequencer. Either path takes at least one byte when any is readable, which lets the final
      // drain loop finish.
      if (random() % 2 == 0) {
        char buffer[700];
        struct iovec iov[2] = {{buffer, 300}, {buffer + 300, 400}};
        const int n = sequencer.Readv(iov, 2);
        read.append(buffer, n);
      } else {
        struct iovec region;
        if (sequencer.GetReadableRegions(&region, 1) == 1) {
          const size_t n = 1 + random() % region.iov_len;
          read.append(static_cast<char*>(region.iov_base), n);
          sequencer.MarkConsumed(n);
        }
      }
    };
    for (const Piece& piece : schedule) {
      // Every copy of the last piece carries the FIN, so it may arrive early or repeat, always at
      // the same final offset.
      const bool fin = piece.offset + piece.length == total;
      sequencer.OnStreamFrame(
          QuicStreamFrame(5, fin, piece.offset, std::string_view(sent).substr(piece.offset, piece.length)));
      // Reading between frames lets later repeats land on consumed, buffered or partly consumed
      // data.
      if (random() % 3 == 0) read_some();
    }
    while (sequencer.HasBytesToRead()) read_some();

    ASSERT_TRUE(stream.closes.empty()) << stream.closes[0].details;
    EXPECT_TRUE(stream.resets.empty());
    EXPECT_EQ(read, sent);
    EXPECT_EQ(sequencer.num_bytes_buffered(), 0u);
    EXPECT_TRUE(sequencer.IsClosed());
    EXPECT_EQ(stream.consumed, total);
    // Repeats must not be credited again, so the total equals the string length, not the bytes
    // delivered.
    EXPECT_EQ(stream.received, total);
    // Each piece is scheduled once plus its repeats, and whichever copy comes first is the new
    // one. The surplus is therefore the duplicate count, whatever the order.
    EXPECT_EQ(sequencer.num_duplicate_frames_received(), schedule.size() - pieces.size());
  }
}

}  // namespace
}  // namespace test
}  // namespace net
