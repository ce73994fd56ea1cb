// The data stream's byte and framed-record modes, its listeners, its
// priorities and its answer to a broken record head.
#include "quic/session/ryl_quic_data_stream.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <string>
#include <vector>

#include "quic/core/framed_record.h"
#include "quic/session/ryl_session_test_util.h"

namespace net {
namespace test {
namespace {

// Builds one record, an 8-byte head followed by the payload, so 100 payload bytes make 108. EXPECT
// is used because the ASSERT macros cannot appear in a function that returns a value.
std::string Record(std::string_view payload, uint32_t sequence = 1) {
  std::string out;
  EXPECT_TRUE(AppendFramedRecord(payload, sequence, &out));
  return out;
}

// The bytes climb from first and repeat after 23, so data copied from a wrong offset, such as one
// that includes the 8-byte head, does not match.
std::string Pattern(size_t length, char first) {
  std::string out(length, '\0');
  for (size_t i = 0; i < length; ++i) out[i] = static_cast<char>(first + i % 23);
  return out;
}

// Records each announcement; optionally reads inside it.
class Listener : public RylQuicDataStream::DataAvailableListener {
 public:
  void dataArrivedCb(QuicStreamId, int readable) override {
    // Counted before on_data runs, because a read in there can announce again from inside this
    // call. The counts thus stay in the order of the announcements.
    counts.push_back(readable);
    if (on_data) on_data();
  }
  std::vector<int> counts;
  std::function<void()> on_data;
};

// Sets up one client stream in framed mode with a listener attached before any data arrives. The
// configuration is a constructor argument because the harness needs it when it is built, which
// lets a derived fixture widen the flow control windows.
class RylDataStreamTest : public ::testing::Test {
 protected:
  explicit RylDataStreamTest(const QuicConfig& config = QuicConfig()) : h_(IS_CLIENT, config) {
    stream_ = h_.session->CreateStreamWithId(kId);
    stream_->setProtocolType(RylQuicDataStream::kFramedDatagrams);
    stream_->SetDataAvailableListener(&listener_);
  }

  // Appends bytes right behind those delivered before. Tests can therefore cut a record anywhere
  // and pass the pieces in order without tracking stream offsets.
  void Deliver(std::string_view bytes) {
    h_.Deliver(kId, offset_, bytes);
    offset_ += bytes.size();
  }
  // Returns what readData returns, which for a framed stream is the payload length and can exceed
  // capacity. The string always has capacity bytes, with zeros after the copied part, so callers
  // compare a prefix.
  int Read(std::string* out, size_t capacity) {
    out->assign(capacity, '\0');
    struct iovec iov = {out->data(), capacity};
    return stream_->readData(&iov, 1);
  }

  static constexpr QuicStreamId kId = 257;
  RylSessionHarness h_;
  RylQuicDataStream* stream_;
  Listener listener_;
  QuicStreamOffset offset_ = 0;
};

TEST_F(RylDataStreamTest, RecordsAreAnnouncedOnlyWhenWhole) {
  // Seven bytes: no head yet, the listener hears (id, 0) only.
  Deliver(Record(Pattern(100, 'a')).substr(0, 7));
  EXPECT_EQ(std::vector<int>{0}, listener_.counts);
  EXPECT_EQ(0, stream_->GetAvailableCount());

  // The rest of the 108-byte record and 10 bytes of the next.
  const std::string second = Record(Pattern(30, 'q'), 2);
  Deliver(Record(Pattern(100, 'a')).substr(7) + second.substr(0, 10));
  // The announcement counts all buffered bytes, heads and the partial record included: 108 + 10 =
  // 118. GetAvailableCount instead gives the payload of the first whole record, 100.
  EXPECT_EQ((std::vector<int>{0, 118}), listener_.counts);
  EXPECT_EQ(100, stream_->GetAvailableCount());

  // A peek copies the payload after the head without consuming it.
  std::string peek(20, '\0');
  struct iovec iov = {peek.data(), peek.size()};
  EXPECT_EQ(20, stream_->Readv(&iov, 1));
  EXPECT_EQ(Pattern(100, 'a').substr(0, 20), peek);

  // A 64-byte buffer takes 64 bytes, the other 36 are dropped, the payload
  // length is returned, and the partial second record is not announced.
  std::string got;
  EXPECT_EQ(100, Read(&got, 64));
  EXPECT_EQ(Pattern(100, 'a').substr(0, 64), got);
  EXPECT_EQ(2u, listener_.counts.size());
  EXPECT_EQ(0, stream_->GetAvailableCount());

  Deliver(second.substr(10));
  // The ten bytes kept from before now count too: an 8-byte head plus 30 payload bytes make 38.
  EXPECT_EQ(38, listener_.counts.back());
  EXPECT_EQ(30, Read(&got, 64));
  EXPECT_EQ(Pattern(30, 'q'), got.substr(0, 30));
}

TEST_F(RylDataStreamTest, OneReadTakesOneRecordAndAnnouncesTheNext) {
  Deliver(Record("first") + Record("second!"));
  // Both records are whole, so one announcement covers (8 + 5) + (8 + 7) = 28 bytes. After the
  // first is read, 15 remain.
  ASSERT_EQ(std::vector<int>{28}, listener_.counts);
  std::string got;
  EXPECT_EQ(5, Read(&got, 64));
  EXPECT_EQ("first", got.substr(0, 5));
  // Told again at once, for the second record only.
  EXPECT_EQ((std::vector<int>{28, 15}), listener_.counts);
  EXPECT_EQ(7, Read(&got, 64));
  EXPECT_EQ("second!", got.substr(0, 7));
}

TEST_F(RylDataStreamTest, BrokenHeadResetsTheStreamWithoutReadingPastIt) {
  std::vector<std::string> log;
  LoggingObserver observer("o", &log);
  h_.session->AddObserver(&observer);
  struct Case {
    const char* name;
    std::string head;
  } cases[] = {
      {"check word", std::string("\x10\x00\xCD\xAC\x01\x00\x00\x00", 8)},
      {"length below the head", std::string("\x07\x00\xCD\xAB\x01\x00\x00\x00", 8)},
  };
  // A reset closes the stream, so each case gets a new id. The pointer is still used after the
  // close, which relies on the session keeping closed streams until they are deleted.
  QuicStreamId id = 301;
  for (const Case& c : cases) {
    RylQuicDataStream* stream = h_.session->CreateStreamWithId(id);
    stream->setProtocolType(RylQuicDataStream::kFramedDatagrams);
    h_.Deliver(id, 0, c.head + "payload!");
    EXPECT_TRUE(stream->framing_error()) << c.name;
    // Eight bytes follow the head, yet nothing may be consumed, not even the head: once framing
    // has failed there is no known place where the next record starts.
    EXPECT_EQ(0u, stream->sequencer()->num_bytes_consumed()) << c.name;
    std::string buffer(64, '\0');
    struct iovec iov = {buffer.data(), buffer.size()};
    EXPECT_EQ(0, stream->readData(&iov, 1)) << c.name;
    std::vector<SentControl> rst = h_.connection->Take(SentControl::kRstStream);
    // Exactly one reset per case; the second round would count two if Take left the first in
    // place.
    ASSERT_EQ(1u, rst.size()) << c.name;
    EXPECT_EQ(id, rst[0].id);
    EXPECT_EQ(QUIC_BAD_APPLICATION_PAYLOAD, rst[0].rst_error) << c.name;
    EXPECT_EQ("o:stream closed " + std::to_string(id), log.back()) << c.name;
    id += 2;
  }
  // A framing error costs the stream, not the connection.
  EXPECT_EQ(QUIC_NO_ERROR, h_.connection->close_error());
  h_.session->RemoveObserver(&observer);
}

TEST_F(RylDataStreamTest, ByteStreamReadsAndConsumes) {
  // No protocol type is set here, so this also covers the default mode, in which bytes are handed
  // over without record boundaries.
  RylQuicDataStream* stream = h_.session->CreateStreamWithId(303);
  Listener listener;
  stream->SetDataAvailableListener(&listener);
  h_.Deliver(303, 0, "hello world");
  EXPECT_EQ(std::vector<int>{11}, listener.counts);
  EXPECT_EQ(11, stream->GetAvailableCount());
  char a[5], b[3];
  struct iovec iov[2] = {{a, sizeof(a)}, {b, sizeof(b)}};
  // The read fills the vectors in order, 5 + 3 = 8 of 11 bytes. Three are left, and consuming one
  // by hand leaves two.
  EXPECT_EQ(8, stream->readData(iov, 2));
  EXPECT_EQ("hello", std::string(a, 5));
  EXPECT_EQ(" wo", std::string(b, 3));
  stream->MarkConsumed(1);
  EXPECT_EQ(2, stream->GetAvailableCount());
}

TEST_F(RylDataStreamTest, EffectivePriorities) {
  // Id 5 shares priority 3 with id 3, so the mapping is not simply the id capped at 4. The larger
  // ids tried here all get 4.
  const std::pair<QuicStreamId, QuicPriority> cases[] = {{2, 2}, {3, 3}, {4, 4}, {5, 3},
                                                         {9, 4}, {10, 4}, {256, 4}};
  for (const auto& [id, priority] : cases) {
    RylQuicDataStream stream(id, h_.session.get());
    EXPECT_EQ(priority, stream.EffectivePriority()) << id;
  }
}

// The burst is 5000 heads of 8 bytes, 40000 bytes in all, and nearly all of it is waiting before
// the first read. Windows of 256 KiB leave room for that without flow control stepping in.
QuicConfig WideWindows() {
  QuicConfig config;
  config.SetInitialStreamFlowControlWindowToSend(256 * 1024);
  config.SetInitialSessionFlowControlWindowToSend(256 * 1024);
  return config;
}

class RylDataStreamBurstTest : public RylDataStreamTest {
 protected:
  RylDataStreamBurstTest() : RylDataStreamTest(WideWindows()) {}
};

TEST_F(RylDataStreamBurstTest, FiveThousandEmptyRecordsOnASmallStack) {
  // Records numbered 1..5000, read by the listener inside its own call.
  std::string burst;
  for (uint32_t i = 1; i <= 5000; ++i) ASSERT_TRUE(AppendFramedRecord("", i, &burst));
  std::vector<uint32_t> sequences;
  bool reading = false;
  listener_.on_data = [&] {
    // Until the last frame the listener returns without reading, which is what lets the backlog
    // build up.
    if (!reading) return;
    uint8_t head[8];
    struct iovec peek = {head, sizeof(head)};
    // readData yields just the payload length, 0 for these records, so the sequence number has to
    // be peeked from the head before the read consumes it.
    ASSERT_EQ(8, stream_->sequencer()->Peekv(&peek, 1));
    FramedRecordHead decoded;
    ASSERT_EQ(FramedRecordStatus::kOk, DecodeFramedRecordHead(head, kFramedRecordMaxLength, &decoded));
    char unused[1];
    // A zero-length buffer is enough for an empty payload; the read still consumes the 8-byte
    // head, as the byte total at the end confirms.
    struct iovec iov = {unused, 0};
    ASSERT_EQ(0, stream_->readData(&iov, 1));
    sequences.push_back(decoded.sequence);
  };

  // A protocol loop's 256 KiB stack: one nested call per record would not
  // fit.
  // Packet-sized frames pile the records up unread; the last frame finds
  // the listener reading, and it takes all of them in one call.
  std::function<void()> deliver = [&] {
    constexpr size_t kFrame = 1200;
    for (size_t at = 0; at < burst.size(); at += kFrame) {
      // 40000 bytes make 34 frames. The last starts at 39600 and is the first for which at + 1200
      // reaches the end, so reading turns true there.
      reading = at + kFrame >= burst.size();
      Deliver(burst.substr(at, kFrame));
    }
  };
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 256 * 1024);
  pthread_t thread;
  // pthread_create takes a plain function pointer, which a capturing lambda cannot become, so the
  // std::function travels as the argument. It lives on this stack and stays valid because the
  // thread is joined before the test goes on.
  ASSERT_EQ(0, pthread_create(
                   &thread, &attr,
                   [](void* arg) -> void* {
                     (*static_cast<std::function<void()>*>(arg))();
                     return nullptr;
                   },
                   &deliver));
  // The join also makes the plain variables shared with the thread, sequences among them, readable
  // here without a lock.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attr);

  EXPECT_EQ(QUIC_NO_ERROR, h_.connection->close_error());
  ASSERT_EQ(5000u, sequences.size());
  // Sequence numbers from 1 upward without a gap show that no record was skipped, read twice or
  // reordered.
  for (uint32_t i = 0; i < sequences.size(); ++i) ASSERT_EQ(i + 1, sequences[i]);
  EXPECT_EQ(burst.size(), stream_->sequencer()->num_bytes_consumed());
}

}  // namespace
}  // namespace test
}  // namespace net
