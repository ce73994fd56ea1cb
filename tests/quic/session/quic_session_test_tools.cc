/*
 * Runs QUIC connections over a simulated network in simulated time. The scheduler owns the order
 * of events: alarms and datagram deliveries are tasks in one queue, and running a task moves the
 * clock to its due time. A connection writes through the packet writer into a link, which shows
 * the datagram to a sniffer, applies loss, delay and duplication, and schedules its delivery to
 * the receiving connection. The visitor then reassembles and hashes the stream data, so large
 * transfers can be checked without keeping them. One harness drives a single connection with
 * hand-built packets; the pair joins two connections with a link each way, and its random draws
 * come from one seed.
 */
#include "quic/session/quic_session_test_tools.h"

#include <openssl/evp.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "gtest/gtest.h"
#include "quic/crypto/crypto_tags.h"
#include "quic/crypto/quic_decrypter.h"
#include "quic/crypto/quic_encrypter.h"

namespace net {
namespace test {

// --- Scheduler and alarms ---

TestScheduler::Handle TestScheduler::Schedule(QuicTime due, Task task) {
  // Handles grow, and the queue is ordered by due time and then handle, so tasks due at the same
  // moment run in the order they were scheduled. The second map finds a task's due time from its
  // handle, which Cancel needs to rebuild the key.
  const Handle handle = next_handle_++;
  queue_.emplace(Key(due, handle), std::move(task));
  due_of_.emplace(handle, due);
  return handle;
}

// A handle that is not queued, because its task has run or was cancelled before, is ignored.
// Alarms rely on this and cancel without checking first.
void TestScheduler::Cancel(Handle handle) {
  auto it = due_of_.find(handle);
  if (it == due_of_.end()) return;
  queue_.erase(Key(it->second, handle));
  due_of_.erase(it);
}

// Zero stands for an empty queue, so callers test for emptiness before they compare the result
// with a limit.
QuicTime TestScheduler::NextDue() const {
  return queue_.empty() ? QuicTime::Zero() : queue_.begin()->first.first;
}

// The task is moved out and both entries are erased before it runs, because it may schedule or
// cancel tasks itself. The clock never goes back: a task due at 5 ms while the clock shows 8 ms
// runs at 8 ms.
bool TestScheduler::RunNext() {
  if (queue_.empty()) return false;
  auto it = queue_.begin();
  const QuicTime due = it->first.first;
  Task task = std::move(it->second);
  due_of_.erase(it->first.second);
  queue_.erase(it);
  if (due > clock_->Now()) clock_->AdvanceTime(due.Subtract(clock_->Now()));
  task();
  return true;
}

// The condition is tested before each task, so the run stops at the first moment it holds. A task
// due exactly at the limit still runs. When nothing more is due in time, the clock moves up to the
// limit and the condition is tested once more, since it may depend on the time.
bool TestScheduler::RunUntil(const std::function<bool()>& done, QuicTime limit) {
  while (!done()) {
    if (queue_.empty() || NextDue() > limit) {
      if (clock_->Now() < limit) clock_->AdvanceTime(limit.Subtract(clock_->Now()));
      return done();
    }
    RunNext();
  }
  return true;
}

// Tasks added during the run are run too if they fall within the limit. With tasks at 4 ms and 12
// ms, a run of 10 ms from zero runs the first and leaves the clock at 10 ms.
void TestScheduler::RunFor(QuicTime::Delta delta) {
  const QuicTime limit = clock_->Now().Add(delta);
  while (!queue_.empty() && NextDue() <= limit) RunNext();
  if (clock_->Now() < limit) clock_->AdvanceTime(limit.Subtract(clock_->Now()));
}

// The queued task holds a pointer to this alarm, so it must leave the queue before the alarm is
// gone.
FakeAlarm::~FakeAlarm() { CancelImpl(); }

// Cancelling first keeps at most one task per alarm when it is set again.
void FakeAlarm::SetImpl() {
  scheduler_->Cancel(handle_);
  handle_ = scheduler_->Schedule(deadline(), [this] {
    // Cleared before Fire, because the delegate may set the alarm again. Clearing afterwards would
    // lose the new handle, and that task could no longer be cancelled.
    handle_ = 0;
    // Fire may delete this alarm; nothing here touches it afterwards.
    Fire();
  });
}

void FakeAlarm::CancelImpl() {
  scheduler_->Cancel(handle_);
  handle_ = 0;
}

// One draw is made per byte, so the bytes depend only on the seed and the position: two reads of
// four give the same as one read of eight.
void SeededRandom::RandBytes(void* data, size_t len) {
  uint8_t* out = static_cast<uint8_t*>(data);
  for (size_t i = 0; i < len; ++i) out[i] = static_cast<uint8_t>(engine_());
}

// The caller owns the returned alarm. The helper keeps just a record of what was asked for.
QuicAlarm* TestConnectionHelper::CreateAlarm(const std::string& name, bool is_client,
                                             QuicConnectionId connection_id,
                                             QuicAlarm::Delegate* delegate) {
  created_alarms_.push_back({name, is_client, connection_id});
  return new FakeAlarm(delegate, scheduler_, name);
}

// --- Sniffer ---

PacketSniffer::PacketSniffer(Perspective perspective, const QuicVersionVector& versions)
    : framer_(versions, QuicTime::Zero(), perspective) {
  framer_.set_visitor(&visitor_);
}

// The key is set for the ENCRYPTION_NONE level alone.
void PacketSniffer::SetDecrypter(std::unique_ptr<QuicDecrypter> decrypter) {
  framer_.SetDecrypter(ENCRYPTION_NONE, std::move(decrypter));
}

// A datagram that yields no header still counts in the datagram total but adds neither a packet
// nor anything to the digest.
void PacketSniffer::Observe(std::string_view datagram) {
  ++datagrams_;
  // The visitor collects across calls, so without this the frames of earlier datagrams would be
  // credited to this packet.
  visitor_.Clear();
  framer_.ProcessPacket(QuicEncryptedPacket(datagram.data(), datagram.size()));
  if (visitor_.headers.empty()) return;
  Packet packet{visitor_.headers.back().packet_number,
                visitor_.headers.back().public_header.version_flag,
                visitor_.headers.back().public_header.packet_number_length,
                visitor_.headers.back().entropy_flag, visitor_.frames, visitor_.ack_frames};
  // Xor followed by a multiply makes the result depend on the order of the bytes, so two runs with
  // the same packets in another order give different digests.
  auto mix = [this](std::string_view bytes) {
    for (unsigned char c : bytes) {
      digest_ ^= c;
      digest_ *= 1099511628211ULL;
    }
  };
  mix(std::to_string(packet.packet_number));
  for (const std::string& frame : packet.frames) mix(frame);
  // The digest is already updated here, so long runs can be compared even when packets are not
  // kept.
  if (keep_packets_) packets_.push_back(std::move(packet));
}

// Searching backwards from position 0 can match only at the start, so this is a prefix test.
// Packets seen while keeping was off are not counted.
size_t PacketSniffer::CountFrames(const std::string& prefix) const {
  size_t count = 0;
  for (const Packet& packet : packets_) {
    for (const std::string& frame : packet.frames) count += frame.rfind(prefix, 0) == 0;
  }
  return count;
}

// --- Link and writer ---

TestLink::~TestLink() = default;

// The swap leaves the link's list empty, so each held datagram is handed out once.
std::vector<std::string> TestLink::TakeHeld() {
  std::vector<std::string> held;
  held.swap(held_);
  return held;
}

void TestLink::Send(std::string_view datagram) {
  // The index counts every datagram sent, held and lost ones too, so an entry in drop_indexes_
  // names a place in the sending order.
  const uint64_t index = index_++;
  // The sniffer sees the datagram before any loss, so its record is of what was sent and not of
  // what arrived.
  if (sniffer_ != nullptr) sniffer_->Observe(datagram);
  // Every draw is made for every datagram, so one seed gives one trace.
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const bool lost = unit(random_) < impairment_.loss;
  const bool duplicated = unit(random_) < impairment_.duplicate;
  const bool reordered = unit(random_) < impairment_.reorder;
  // Holding comes before loss: a held datagram is neither counted as dropped nor scheduled.
  if (hold_) {
    held_.emplace_back(datagram);
    return;
  }
  // A datagram of exactly the path MTU passes; one byte more is lost without notice, as on a real
  // path.
  if (lost || drop_indexes_.count(index) != 0 || datagram.size() > path_mtu_) {
    ++dropped_;
    return;
  }
  QuicTime::Delta delay = impairment_.delay;
  // The extra delay lets later datagrams overtake. With a delay of 20 ms and 10 ms on top, one
  // sent at 0 arrives at 30 ms, after one sent at 5 ms that arrives at 25 ms.
  if (reordered) delay = delay.Add(impairment_.reorder_delay);
  const QuicTime due = scheduler_->Now().Add(delay);
  // The view points into the sender's buffer, which may be reused before delivery, so the task
  // keeps its own copy.
  std::string copy(datagram);
  scheduler_->Schedule(due, [this, copy] { Deliver(copy); });
  if (duplicated) {
    scheduler_->Schedule(due.Add(QuicTime::Delta::FromMicroseconds(100)),
                         [this, copy] { Deliver(copy); });
  }
}

// Without a receiver the datagram vanishes uncounted. The pair's destructor uses this to silence
// its links.
void TestLink::Deliver(const std::string& datagram) {
  if (receiver_ == nullptr) return;
  ++delivered_;
  receiver_->ProcessUdpPacket(to_, from_, QuicEncryptedPacket(datagram.data(), datagram.size()));
}

TestPacketWriter::~TestPacketWriter() {
  if (destroyed_flag != nullptr) *destroyed_flag = true;
}

WriteResult TestPacketWriter::WritePacket(const char* buffer, size_t buf_len,
                                          const IPEndPoint& /*self_address*/,
                                          const IPEndPoint& peer_address,
                                          const SentPacketInfo* sent_packet_info) {
  // An attempt counts even if it fails or blocks. The order of the checks matters: a forced error
  // is used up by one call and leaves the blocked state alone.
  ++attempts_;
  if (fail_next_ != 0) {
    const int error = fail_next_;
    fail_next_ = 0;
    return WriteResult(WRITE_STATUS_ERROR, error);
  }
  WriteResult result(WRITE_STATUS_OK, static_cast<int32_t>(buf_len));
  // A single requested block becomes a lasting one that holds until Complete. An unbuffered writer
  // then drops the packet and the caller has to send it again. A buffered one reports the block
  // too, but goes on to send, so the caller must not repeat the packet.
  if (blocked_ || block_next_) {
    block_next_ = false;
    blocked_ = true;
    result = WriteResult(WRITE_STATUS_BLOCKED, EAGAIN);
    if (!buffered_) return result;
  }
  if (sent_packet_info != nullptr) {
    const QuicPacketNumber number = sent_packet_info->packet_number;
    // A packet refused by an unbuffered block has returned before this point, so its later retry
    // does not count as a repeat.
    if (!seen_numbers_.insert(number).second) {
      ADD_FAILURE() << "packet number " << number << " left twice";
    }
    packet_numbers_.push_back(number);
  }
  last_peer_ = peer_address;
  if (on_write) on_write(sent_packet_info != nullptr ? sent_packet_info->packet_number : 0);
  if (keep_packets_) written_.emplace_back(buffer, buf_len);
  if (link_ != nullptr) link_->Send(std::string_view(buffer, buf_len));
  return result;
}

// The flag is cleared first because OnCanWrite may write at once and would otherwise run into the
// same block.
void TestPacketWriter::Complete(QuicConnection* connection) {
  blocked_ = false;
  connection->OnCanWrite();
}

// --- Recording visitor ---

RecordingVisitor::StreamState::StreamState() {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  // The pointer is untyped, so the deleter has to restore the type. Copies of a StreamState share
  // one hash context.
  sha = std::shared_ptr<void>(ctx, [](void* p) { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(p)); });
}
RecordingVisitor::StreamState::~StreamState() = default;

namespace {

// Finalizing ends a context, so the digest is taken from a copy and the caller's hash can go on
// taking data.
std::string HexDigest(EVP_MD_CTX* ctx) {
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  EVP_MD_CTX_copy_ex(copy, ctx);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(copy, digest, &length);
  EVP_MD_CTX_free(copy);
  return BytesToHex(std::string_view(reinterpret_cast<const char*>(digest), length));
}

}  // namespace

// Called first by the frame handlers, so a frame that arrives after any recorded close leaves a
// lasting mark.
void RecordingVisitor::NoteFrameSlot() {
  if (!closes.empty()) frame_after_close = true;
}

void RecordingVisitor::OnStreamFrame(const QuicStreamFrame& frame) {
  NoteFrameSlot();
  if (keep_stream_data_) stream_frames.push_back(DescribeStreamFrame(frame));
  StreamState& state = streams_[frame.stream_id];
  // Hash, kept text and length advance together, so bytes may enter only here and only in stream
  // order.
  auto append = [this, &state](std::string_view bytes) {
    EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(state.sha.get()), bytes.data(), bytes.size());
    if (keep_stream_data_) state.contiguous.append(bytes);
    state.contiguous_length += bytes.size();
  };
  // Returns false only when a gap lies before the data. With 100 bytes in hand, a frame of 50 at
  // offset 80 ends at 130, so its first 20 bytes are cut and 30 are appended; a frame at 120 has
  // to wait.
  auto take = [&](uint64_t offset, std::string_view data) {
    const uint64_t end = offset + data.size();
    if (end <= state.contiguous_length) return true;  // already have it
    if (offset > state.contiguous_length) return false;
    append(data.substr(state.contiguous_length - offset));
    return true;
  };
  if (!take(frame.offset, frame.data)) {
    // Of two waiting frames at the same offset the longer one is kept.
    std::string& slot = state.pending[frame.offset];
    if (frame.data.size() > slot.size()) slot.assign(frame.data);
    return;
  }
  // Filling a gap can free several waiting pieces. They are taken in offset order until the next
  // gap, and each is erased only after use, because take reads from the stored string.
  while (!state.pending.empty() && state.pending.begin()->first <= state.contiguous_length) {
    auto it = state.pending.begin();
    take(it->first, it->second);
    state.pending.erase(it);
  }
}

// Covers the bytes without gaps so far, not the waiting pieces. An id not seen before gets a new
// entry and the digest of empty input.
std::string RecordingVisitor::StreamSha256(QuicStreamId stream_id) {
  return HexDigest(static_cast<EVP_MD_CTX*>(streams_[stream_id].sha.get()));
}

void RecordingVisitor::OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) {
  NoteFrameSlot();
  window_updates.push_back(frame);
}
void RecordingVisitor::OnBlockedFrame(const QuicBlockedFrame& frame) {
  NoteFrameSlot();
  blocked_frames.push_back(frame);
}
void RecordingVisitor::OnRstStream(const QuicRstStreamFrame& frame) {
  NoteFrameSlot();
  rst_streams.push_back(frame);
}
void RecordingVisitor::OnGoAway(const QuicGoAwayFrame& frame) {
  NoteFrameSlot();
  goaways.push_back(frame);
}
void RecordingVisitor::OnConnectionClosed(QuicErrorCode error, bool from_peer) {
  closes.emplace_back(error, from_peer);
}

void RecordingVisitor::OnPacketHopReceived(QuicPacketNumber new_number, QuicPacketNumber last) {
  hops.emplace_back(new_number, last);
  if (on_hop) on_hop(new_number, last);
}

// The byte is a function of the offset alone, so the sending and the checking side can each
// produce it without sharing a buffer. The multiplication wraps at 64 bits, which is well defined
// for unsigned values.
char RecordingVisitor::PatternByte(uint64_t offset) {
  uint64_t x = offset * 0x9E3779B97F4A7C15ULL;
  x ^= x >> 29;
  return static_cast<char>(x >> 7);
}

// Gives what StreamSha256 returns for a stream whose first bytes arrived complete and in this
// pattern. Working in pieces of 65536 bounds the memory and does not affect the digest.
std::string RecordingVisitor::PatternSha256(uint64_t bytes) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr);
  std::string chunk;
  for (uint64_t offset = 0; offset < bytes;) {
    const uint64_t length = std::min<uint64_t>(bytes - offset, 65536);
    chunk.resize(length);
    for (uint64_t i = 0; i < length; ++i) chunk[i] = PatternByte(offset + i);
    EVP_DigestUpdate(ctx, chunk.data(), chunk.size());
    offset += length;
  }
  std::string hex = HexDigest(ctx);
  EVP_MD_CTX_free(ctx);
  return hex;
}

// Only notes the job. Nothing is sent until OnCanWrite is called.
void RecordingVisitor::StartBulkSend(QuicConnection* connection, QuicStreamId stream_id,
                                     uint64_t bytes) {
  bulk_connection_ = connection;
  bulk_stream_ = stream_id;
  bulk_total_ = bytes;
  bulk_offset_ = 0;
}

bool RecordingVisitor::WillingAndAbleToWrite() const {
  return bulk_connection_ != nullptr && bulk_offset_ < bulk_total_;
}

void RecordingVisitor::OnCanWrite() {
  ++can_write_calls;
  if (bulk_connection_ == nullptr) return;
  std::string chunk;
  // A transfer of 20000 bytes goes out as 16384 and then 3616, the second with the fin because it
  // reaches the total. If only 5000 of a piece are taken, the loop stops, and the next call builds
  // its piece again from offset 5000, so no unsent data needs to be stored.
  while (bulk_offset_ < bulk_total_) {
    const uint64_t length = std::min<uint64_t>(bulk_total_ - bulk_offset_, 16384);
    chunk.resize(length);
    for (uint64_t i = 0; i < length; ++i) chunk[i] = PatternByte(bulk_offset_ + i);
    struct iovec iov = {chunk.data(), chunk.size()};
    const QuicConsumedData consumed = bulk_connection_->SendStreamData(
        bulk_stream_, QuicIOVector(&iov, 1, length), bulk_offset_,
        bulk_offset_ + length == bulk_total_, MAY_FEC_PROTECT, nullptr);
    bulk_offset_ += consumed.bytes_consumed;
    if (consumed.bytes_consumed < length) break;
  }
}

// --- Peer, keys, pair ---

std::vector<QuicAlarm*> QuicConnectionPeer::AllAlarms(QuicConnection* c) {
  return {AckAlarm(c),     RetransmissionAlarm(c), SendAlarm(c),
          ResumeWritesAlarm(c), TimeoutAlarm(c),   OverallAlarm(c),
          PingAlarm(c),    MtuDiscoveryAlarm(c),   FecAlarm(c)};
}

namespace {
// The lengths 16 and 4 given below leave out the terminating zero of these literals.
constexpr char kTestKey[] = "0123456789abcdef";
constexpr char kTestNoncePrefix[] = "oxa1";
}  // namespace

// Encrypter and decrypter get the same key and prefix, so both ends and the sniffers can read each
// other's packets.
std::unique_ptr<QuicEncrypter> MakeAesgEncrypter() {
  std::unique_ptr<QuicEncrypter> encrypter = QuicEncrypter::Create(kAESG);
  EXPECT_TRUE(encrypter->SetKey(std::string_view(kTestKey, 16)));
  EXPECT_TRUE(encrypter->SetNoncePrefix(std::string_view(kTestNoncePrefix, 4)));
  return encrypter;
}

std::unique_ptr<QuicDecrypter> MakeAesgDecrypter() {
  std::unique_ptr<QuicDecrypter> decrypter = QuicDecrypter::Create(kAESG);
  EXPECT_TRUE(decrypter->SetKey(std::string_view(kTestKey, 16)));
  EXPECT_TRUE(decrypter->SetNoncePrefix(std::string_view(kTestNoncePrefix, 4)));
  return decrypter;
}

IPEndPoint ConnectionHarness::SelfAddress() { return IPEndPoint({10, 0, 0, 1}, 40000); }
IPEndPoint ConnectionHarness::PeerAddress() { return IPEndPoint({10, 0, 0, 2}, 443); }

// The sniffer and the peer's framer take the opposite side, because they read and write packets as
// the peer does. A client peer puts its version into its packets, so that flag is on when the
// connection under test is the server.
ConnectionHarness::ConnectionHarness(Perspective perspective, int32_t layer,
                                     QuicByteCount writer_max_packet_size, IPEndPoint peer_address)
    : peer_sends_version(perspective == IS_SERVER),
      sniffer(perspective == IS_CLIENT ? IS_SERVER : IS_CLIENT, QuicSupportedVersions()),
      peer_framer(QuicSupportedVersions(), QuicTime::Zero(),
                  perspective == IS_CLIENT ? IS_SERVER : IS_CLIENT) {
  link.set_sniffer(&sniffer);
  writer.set_max_packet_size(writer_max_packet_size);
  peer_framer.set_received_entropy_calculator(&entropy_calculator_);
  connection = std::make_unique<QuicConnection>(kConnectionId, peer_address, &helper,
                                                TestPacketWriterFactory(&writer),
                                                /*owns_writer=*/false, perspective,
                                                /*is_large_initial_window=*/false,
                                                QuicSupportedVersions());
  connection->set_visitor(&visitor);
  connection->set_layer(layer);
}

ConnectionHarness::~ConnectionHarness() = default;

// Builds a packet as the peer would send it. The packet number uses the widest encoding, six
// bytes, so tests can jump far ahead in the numbering. An empty result means that building failed,
// which fails the test.
std::string ConnectionHarness::Build(QuicPacketNumber packet_number, const QuicFrames& frames) {
  QuicPacketHeader header;
  header.public_header.connection_id = kConnectionId;
  header.public_header.connection_id_length = PACKET_8BYTE_CONNECTION_ID;
  header.public_header.version_flag = peer_sends_version;
  if (peer_sends_version) header.public_header.versions.push_back(peer_framer.version());
  header.public_header.reset_flag = false;
  header.public_header.packet_number_length = PACKET_6BYTE_PACKET_NUMBER;
  header.packet_number = packet_number;
  header.fec_flag = false;
  header.entropy_flag = false;
  header.entropy_hash = 0;
  header.is_in_fec_group = NOT_IN_FEC_GROUP;
  header.fec_group = 0;
  std::string bytes = BuildEncryptedPacket(&peer_framer, header, frames);
  EXPECT_FALSE(bytes.empty());
  return bytes;
}

void ConnectionHarness::Deliver(const std::string& bytes) { DeliverFrom(bytes, PeerAddress()); }

// The source address is a parameter so that a packet can seem to come from somewhere other than
// the usual peer.
void ConnectionHarness::DeliverFrom(const std::string& bytes, const IPEndPoint& from) {
  connection->ProcessUdpPacket(SelfAddress(), from,
                               QuicEncryptedPacket(bytes.data(), bytes.size()));
}

std::string ConnectionHarness::BuildPing(QuicPacketNumber packet_number) {
  // The frame is passed by pointer, so it has to live until Build has turned it into bytes.
  QuicPingFrame ping;
  return Build(packet_number, {QuicFrame(&ping)});
}

void ConnectionHarness::DeliverPing(QuicPacketNumber packet_number) {
  Deliver(BuildPing(packet_number));
}

void ConnectionHarness::DeliverStream(QuicPacketNumber packet_number, QuicStreamId id,
                                      QuicStreamOffset offset, std::string_view data) {
  QuicStreamFrame frame(id, false, offset, data);
  Deliver(Build(packet_number, {QuicFrame(&frame)}));
}

// Built from the sniffer's kept packets, so it also acknowledges datagrams the link has dropped.
// Each packet with the entropy flag flips bit number modulo 8: packets 3 and 5 give 8 ^ 32 = 40,
// while 3 and 11 share a bit and cancel out.
QuicAckFrame ConnectionHarness::AckOfAllSent() const {
  QuicAckFrame ack;
  ack.largest_observed = 0;
  ack.entropy_hash = 0;
  for (const PacketSniffer::Packet& packet : sniffer.packets()) {
    ack.largest_observed = std::max(ack.largest_observed, packet.packet_number);
    if (packet.entropy_flag) ack.entropy_hash ^= 1 << (packet.packet_number % 8);
  }
  ack.delta_time_largest_observed = QuicTime::Delta::Zero();
  return ack;
}

void ConnectionHarness::DeliverAck(QuicPacketNumber packet_number, const QuicAckFrame& ack) {
  // The frame wrapper needs a non-const pointer, hence the copy.
  QuicAckFrame copy = ack;
  Deliver(Build(packet_number, {QuicFrame(&copy)}));
}

// The data follows the pattern by absolute offset, so consecutive calls that start at 0 can be
// checked against PatternSha256.
QuicConsumedData ConnectionHarness::SendData(size_t bytes, QuicStreamOffset offset,
                                             uint8_t data_flag, QuicStreamId id) {
  std::string data(bytes, 0);
  for (size_t i = 0; i < bytes; ++i) data[i] = RecordingVisitor::PatternByte(offset + i);
  struct iovec iov = {data.data(), data.size()};
  return connection->SendStreamData(id, QuicIOVector(&iov, 1, bytes), offset, false,
                                    MAY_FEC_PROTECT, nullptr, data_flag);
}

IPEndPoint ConnectionPair::ClientAddress() { return IPEndPoint({10, 0, 0, 1}, 40000); }
IPEndPoint ConnectionPair::ServerAddress() { return IPEndPoint({10, 0, 0, 2}, 443); }

// All random sources derive from one seed, so a run can be repeated: seed 7 gives 7 and 8 to the
// helpers and 22 and 23 to the links. Each sniffer sits on the link towards its own side and reads
// packets as that side does.
ConnectionPair::ConnectionPair(const Options& options)
    : client_helper(&scheduler, options.seed),
      server_helper(&scheduler, options.seed + 1),
      to_server(&scheduler, options.seed * 3 + 1),
      to_client(&scheduler, options.seed * 3 + 2),
      client_sniffer(IS_CLIENT, options.client_versions),
      server_sniffer(IS_SERVER, options.server_versions),
      client_writer(&to_server),
      server_writer(&to_client) {
  client = std::make_unique<QuicConnection>(
      options.connection_id, ServerAddress(), &client_helper,
      TestPacketWriterFactory(&client_writer), /*owns_writer=*/false, IS_CLIENT,
      /*is_large_initial_window=*/false, options.client_versions);
  server = std::make_unique<QuicConnection>(
      options.connection_id, ClientAddress(), &server_helper,
      TestPacketWriterFactory(&server_writer), /*owns_writer=*/false, IS_SERVER,
      /*is_large_initial_window=*/false, options.server_versions);
  client->set_visitor(&client_visitor);
  server->set_visitor(&server_visitor);
  client->set_layer(options.layer);
  server->set_layer(options.layer);
  // The links need the connections as receivers, so they are wired up only after both exist.
  to_server.set_receiver(server.get());
  to_server.set_addresses(ClientAddress(), ServerAddress());
  to_server.set_sniffer(&server_sniffer);
  to_client.set_receiver(client.get());
  to_client.set_addresses(ServerAddress(), ClientAddress());
  to_client.set_sniffer(&client_sniffer);
  // Both ends and both sniffers change keys together; a sniffer left out could no longer read the
  // packets.
  if (options.aesg) {
    client->SetEncrypter(ENCRYPTION_NONE, MakeAesgEncrypter());
    client->SetDecrypter(ENCRYPTION_NONE, MakeAesgDecrypter());
    server->SetEncrypter(ENCRYPTION_NONE, MakeAesgEncrypter());
    server->SetDecrypter(ENCRYPTION_NONE, MakeAesgDecrypter());
    client_sniffer.SetDecrypter(MakeAesgDecrypter());
    server_sniffer.SetDecrypter(MakeAesgDecrypter());
  }
}

// Deliveries may still be queued. With no receiver they end in the link and do not reach a
// connection that is being destroyed.
ConnectionPair::~ConnectionPair() {
  to_server.set_receiver(nullptr);
  to_client.set_receiver(nullptr);
}

// Quiet means that neither side has bulk data left, bytes in flight or queued data. A lost
// connection also ends the wait with true, so callers who need a finished transfer must check for
// that themselves. False means the time limit came first.
bool ConnectionPair::RunUntilQuiet(QuicTime::Delta limit) {
  auto quiet = [this] {
    if (!client->connected() || !server->connected()) return true;
    return client_visitor.bulk_bytes_left() == 0 && server_visitor.bulk_bytes_left() == 0 &&
           client->sent_packet_manager().bytes_in_flight() == 0 &&
           server->sent_packet_manager().bytes_in_flight() == 0 && !client->HasQueuedData() &&
           !server->HasQueuedData();
  };
  return scheduler.RunUntil(quiet, clock.Now().Add(limit));
}

}  // namespace test
}  // namespace net
