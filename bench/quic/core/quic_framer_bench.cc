// Framer and creator throughput on 1252-byte packets (a client's layer-one
// packet size), next to the bare cipher pass over the same bytes, so that
// the framer's own cost is the difference.
#include <sys/uio.h>

#include <cstring>
#include <memory>
#include <string>

#include <benchmark/benchmark.h>

#include "support/counting_framer_visitor.h"

#include "quic/core/quic_framer.h"
#include "quic/core/quic_packet_creator.h"
#include "quic/crypto/crypto_tags.h"
#include "quic/crypto/quic_decrypter.h"
#include "quic/crypto/quic_encrypter.h"
#include "quic/crypto/quic_random.h"

namespace net {
namespace {

// Two kinds of work are timed here: parsing a prebuilt packet over and over, and building packets
// from stream data. BuildPacket makes the input for the parsing runs with a server-side framer,
// and RunProcess feeds those bytes to a client-side framer whose visitor counts what came through.
// RunSerialize drives a packet creator instead, with or without AES-GCM. The two baselines call a
// cipher directly with the same header, payload and tag sizes, so the split of 11, 1229 and 12
// bytes must stay equal on both sides of a comparison.
constexpr size_t kPacketLength = 1252;
constexpr QuicConnectionId kConnectionId = 0x1122334455667788;

QuicTime CreationTime() { return QuicTime::Zero().Add(QuicTime::Delta::FromSeconds(1)); }

// Every byte and number is constant, so runs do not differ through randomness and no entropy
// source is timed.
class FixedRandom : public QuicRandom {
 public:
  void RandBytes(void* data, size_t len) override { memset(data, 0x5A, len); }
  uint64_t RandUint64() override { return 0x0123456789ABCDEF; }
  void Reseed(const void*, size_t) override {}
};

// Installs a 16-byte key and a 4-byte nonce prefix before handing over ownership, so the caller
// can encrypt at once.
std::unique_ptr<QuicEncrypter> AesEncrypter() {
  std::unique_ptr<QuicEncrypter> encrypter = QuicEncrypter::Create(kAESG);
  encrypter->SetKey(std::string(16, '\x42'));
  encrypter->SetNoncePrefix(std::string(4, '\x24'));
  return encrypter;
}

// A full 1252-byte null-protected packet numbered 1000 with |frames| and one
// STREAM frame filling the rest.
std::string BuildPacket(QuicFramer* framer, QuicFrames frames) {
  QuicPacketHeader header;
  header.public_header.connection_id = kConnectionId;
  header.public_header.packet_number_length = PACKET_2BYTE_PACKET_NUMBER;
  header.packet_number = 1000;
  size_t used = GetPacketHeaderSize(header);
  for (const QuicFrame& frame : frames) {
    used += framer->GetSerializedFrameLength(frame, 10000, false, false, NOT_IN_FEC_GROUP,
                                             PACKET_2BYTE_PACKET_NUMBER);
  }
  // The 12 bytes left out are the tag that EncryptPayload adds: 1240 bytes of header and frames
  // become 1252.
  const size_t plaintext_length = kPacketLength - 12;
  // The static string outlives the call, so the view put into the stream frame below stays valid.
  static std::string data(kPacketLength, 'd');
  static QuicStreamFrame stream(5, false, 123456, "");
  // The stream data takes what remains. With no other frames, 1240 less the 11-byte header leaves
  // 1229 bytes for the stream frame, from which its own header is taken. The subtraction is
  // unsigned, so the frames passed in must leave room for that header.
  stream.data = std::string_view(data.data(),
                                 plaintext_length - used -
                                     QuicFramer::GetMinStreamFrameSize(5, 123456, true,
                                                                       NOT_IN_FEC_GROUP));
  frames.push_back(QuicFrame(&stream));
  char buffer[kMaxPacketSize];
  SentPacketInfo* info = nullptr;
  std::unique_ptr<QuicPacket> packet(
      framer->BuildDataPacket(header, frames, buffer, plaintext_length, &info));
  // BuildDataPacket hands back this record through the pointer, and here it has no further use.
  delete info;
  char encrypted[kMaxPacketSize];
  std::unique_ptr<QuicEncryptedPacket> result(
      framer->EncryptPayload(ENCRYPTION_NONE, 1000, *packet, encrypted, sizeof(encrypted)));
  // The copy lets the bytes outlive the stack buffer they were encrypted into.
  return std::string(result->data(), result->length());
}

void RunProcess(benchmark::State& state, const std::string& bytes) {
  QuicFramer framer(QuicSupportedVersions(), CreationTime(), IS_CLIENT);
  CountingFramerVisitor visitor;
  framer.set_visitor(&visitor);
  const QuicEncryptedPacket packet(bytes.data(), bytes.size());
  for (auto _ : state) benchmark::DoNotOptimize(framer.ProcessPacket(packet));
  // Checking the totals after the loop keeps the check out of the timing. One packet that fails to
  // parse makes the count fall short of the iterations, and the run is reported as an error.
  if (visitor.errors != 0 || visitor.packets != static_cast<int64_t>(state.iterations())) {
    state.SkipWithError("packets did not parse");
  }
  state.SetItemsProcessed(visitor.packets);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
  state.counters["frames"] = benchmark::Counter(static_cast<double>(visitor.frames),
                                                benchmark::Counter::kIsRate);
}

void BM_ProcessStreamPacket(benchmark::State& state) {
  QuicFramer sender(QuicSupportedVersions(), CreationTime(), IS_SERVER);
  RunProcess(state, BuildPacket(&sender, {}));
}
BENCHMARK(BM_ProcessStreamPacket);

void BM_ProcessAckStopWaitingStreamPacket(benchmark::State& state) {
  QuicFramer sender(QuicSupportedVersions(), CreationTime(), IS_SERVER);
  QuicAckFrame ack;
  ack.largest_observed = 5000;
  ack.delta_time_largest_observed = QuicTime::Delta::FromMicroseconds(800);
  // The starts run from 4000 to 4920 in steps of 40, which gives 24 separate ranges, all below the
  // largest observed packet, 5000.
  for (QuicPacketNumber n = 4000; n < 4960; n += 40) ack.missing_packets.Add(n, n + 3);
  for (int i = 0; i < 5; ++i) {
    ack.received_packet_times.emplace_back(5000 - i, CreationTime().Add(QuicTime::Delta::FromMilliseconds(10 + i)));
  }
  QuicStopWaitingFrame stop_waiting;
  stop_waiting.least_unacked = 990;
  // The frames hold pointers to these locals, which is enough because BuildPacket serialises them
  // before it returns.
  RunProcess(state, BuildPacket(&sender, {QuicFrame(&ack), QuicFrame(&stop_waiting)}));
}
BENCHMARK(BM_ProcessAckStopWaitingStreamPacket);

// The decryption alone, over the same packet: the floor under the above.
void BM_BaselineNullDecrypt(benchmark::State& state) {
  QuicFramer sender(QuicSupportedVersions(), CreationTime(), IS_SERVER);
  const std::string bytes = BuildPacket(&sender, {});
  std::unique_ptr<QuicDecrypter> decrypter = QuicDecrypter::Create(kNULN);
  // Flags, connection id and packet number, as BuildPacket lays them out. A change to the header
  // there must be repeated here, or the associated data and ciphertext would be split at the wrong
  // byte.
  const size_t header_length = 1 + 8 + 2;
  char output[kMaxPacketSize];
  for (auto _ : state) {
    size_t output_length = 0;
    benchmark::DoNotOptimize(decrypter->DecryptPacket(
        1000, std::string_view(bytes.data(), header_length),
        std::string_view(bytes.data() + header_length, bytes.size() - header_length), output,
        &output_length, sizeof(output)));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  // The header is counted too, so the byte rate compares directly with RunProcess.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}
BENCHMARK(BM_BaselineNullDecrypt);

void RunSerialize(benchmark::State& state, bool aes) {
  QuicFramer framer(QuicSupportedVersions(), CreationTime(), IS_CLIENT);
  FixedRandom random;
  QuicPacketCreator creator(kConnectionId, &framer, &random);
  if (aes) {
    // The encrypter is installed for its level first, and the creator is then switched to that
    // level.
    creator.SetEncrypter(ENCRYPTION_FORWARD_SECURE, AesEncrypter());
    creator.set_encryption_level(ENCRYPTION_FORWARD_SECURE);
  }
  creator.SetMaxPacketLength(kPacketLength);
  creator.StopSendingVersion();
  static const std::string data(kPacketLength, 'd');
  // The cast is needed because iovec has no const form; the source string is const and must only
  // be read.
  struct iovec iov = {const_cast<char*>(data.data()), data.size()};
  const QuicIOVector io(&iov, 1, data.size());
  char buffer[kMaxPacketSize];
  QuicStreamOffset offset = 0;
  int64_t bytes = 0;
  for (auto _ : state) {
    QuicFrame frame;
    std::unique_ptr<char[]> frame_buffer;
    // The source offset stays 0 while the stream offset grows, so each packet carries the same
    // bytes as new stream data. The source is as long as a whole packet, so it can fill the frame.
    const size_t consumed =
        creator.CreateStreamFrame(5, io, 0, offset, false, 0, &frame, &frame_buffer);
    // Releasing the buffer passes its ownership to the creator along with the frame.
    creator.AddSavedFrame(frame, frame_buffer.release());
    offset += consumed;
    SerializedPacket packet = creator.SerializePacket(buffer, sizeof(buffer));
    if (packet.packet == nullptr) {
      state.SkipWithError("serialization failed");
      break;
    }
    bytes += static_cast<int64_t>(packet.packet->length());
    // These three objects belong to the caller. They are freed inside the loop, so that cost is
    // part of the figure.
    delete packet.packet;
    delete packet.retransmittable_frames;
    delete packet.sent_packet_info;
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(bytes);
}

void BM_SerializeStreamPacketNull(benchmark::State& state) { RunSerialize(state, false); }
BENCHMARK(BM_SerializeStreamPacketNull);

void BM_SerializeStreamPacketAesGcm(benchmark::State& state) { RunSerialize(state, true); }
BENCHMARK(BM_SerializeStreamPacketAesGcm);

// The encryption alone over a 1252-byte packet's plaintext.
void BM_BaselineAesGcmEncrypt(benchmark::State& state) {
  std::unique_ptr<QuicEncrypter> encrypter = AesEncrypter();
  const std::string header(11, 'h');
  // 1252 less the 11-byte header and the 12-byte tag leaves 1229 bytes.
  const std::string plaintext(kPacketLength - 11 - 12, 'p');
  char output[kMaxPacketSize];
  uint64_t packet_number = 1;
  for (auto _ : state) {
    size_t output_length = 0;
    // The number advances so that each call encrypts under a new nonce.
    benchmark::DoNotOptimize(encrypter->EncryptPacket(packet_number++, header, plaintext, output,
                                                      &output_length, sizeof(output)));
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kPacketLength));
}
BENCHMARK(BM_BaselineAesGcmEncrypt);

}  // namespace
}  // namespace net
