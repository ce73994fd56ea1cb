/*
 * Runs a connected client and server against each other and checks that bulk streams arrive whole,
 * by comparing the SHA-256 of what each visitor received with that of the pattern sent. Each test
 * sets up the links and writers first, then queues the bulk data, starts it with OnCanWrite() and
 * lets the pair run until it is quiet. Only then are hashes and counters final. The tests go from
 * an undisturbed link to a blocked write whose packet is lost, and then to random loss,
 * duplication and reordering that must replay from a seed.
 */
#include "quic/session/quic_connection.h"

#include <gtest/gtest.h>

#include "quic/session/quic_session_test_tools.h"

namespace net {
namespace test {
namespace {

TEST(QuicConnectionPairTest, BulkBothWaysArrivesWhole) {
  ConnectionPair pair;
  pair.client_visitor.StartBulkSend(pair.client.get(), 5, 200000);
  pair.server_visitor.StartBulkSend(pair.server.get(), 6, 100000);
  pair.client->OnCanWrite();
  pair.server->OnCanWrite();
  ASSERT_TRUE(pair.RunUntilQuiet(QuicTime::Delta::FromSeconds(60)));
  EXPECT_TRUE(pair.client->connected());
  EXPECT_TRUE(pair.server->connected());
  EXPECT_EQ(pair.server_visitor.StreamSha256(5), RecordingVisitor::PatternSha256(200000));
  EXPECT_EQ(pair.client_visitor.StreamSha256(6), RecordingVisitor::PatternSha256(100000));
}

// A writer that takes a packet it reports as blocked (layer one's) counts it
// as sent; when the packet never leaves, loss recovery sends it again.
TEST(QuicConnectionPairTest, BlockedWriteTheWriterKeptIsCountedAndRecovered) {
  ConnectionPair pair;
  pair.client_writer.set_buffered(true);
  pair.client_writer.BlockNextWrite();
  // Losing the first packet on the link means the matching hash below can come only from a
  // retransmission.
  pair.to_server.DropIndexes({0});  // the low port kept no copy
  pair.client_visitor.StartBulkSend(pair.client.get(), 5, 3000);
  pair.client->OnCanWrite();
  // Blocked, yet not queued: the writer has the packet, so queueing it as well would send it
  // twice. It therefore counts as sent at once.
  EXPECT_EQ(pair.client->NumQueuedPackets(), 0u);
  EXPECT_EQ(pair.client->GetStats().packets_sent, 1u);
  EXPECT_GT(pair.client_visitor.write_blocked, 0);
  pair.client_writer.Complete(pair.client.get());
  ASSERT_TRUE(pair.RunUntilQuiet(QuicTime::Delta::FromSeconds(30)));
  EXPECT_EQ(pair.server_visitor.StreamSha256(5), RecordingVisitor::PatternSha256(3000));
  EXPECT_GT(pair.client->GetStats().packets_retransmitted, 0u);
}

struct TransferResult {
  std::string client_received;
  std::string server_received;
  uint64_t trace;
  bool quiet;
};

// The seed fixes the random choices of the link, so equal arguments must give an equal trace. The
// checks in here hold for every run; the caller compares hashes and traces.
TransferResult ImpairedTransfer(uint64_t seed, uint64_t bytes) {
  ConnectionPair::Options options;
  options.seed = seed;
  options.aesg = true;
  ConnectionPair pair(options);
  TestLink::Impairment impairment;
  impairment.loss = 0.05;
  impairment.duplicate = 0.02;
  impairment.reorder = 0.05;
  impairment.delay = QuicTime::Delta::FromMilliseconds(10);
  pair.to_server.set_impairment(impairment);
  pair.to_client.set_impairment(impairment);
  for (TestPacketWriter* writer : {&pair.client_writer, &pair.server_writer}) {
    // With megabytes going each way, packets and stream data are not kept; the running digests are
    // enough for the checks.
    writer->set_keep_packets(false);
  }
  pair.client_sniffer.set_keep_packets(false);
  pair.server_sniffer.set_keep_packets(false);
  pair.client_visitor.set_keep_stream_data(false);
  pair.server_visitor.set_keep_stream_data(false);
  pair.client_visitor.StartBulkSend(pair.client.get(), 5, bytes);
  pair.server_visitor.StartBulkSend(pair.server.get(), 6, bytes);
  pair.client->OnCanWrite();
  pair.server->OnCanWrite();
  TransferResult result;
  result.quiet = pair.RunUntilQuiet(QuicTime::Delta::FromSeconds(600));
  EXPECT_TRUE(pair.client->connected());
  EXPECT_TRUE(pair.server->connected());
  EXPECT_TRUE(pair.client_visitor.closes.empty());
  // Zero on both sides means every packet sent was either acknowledged or given up as lost, so
  // nothing is still waiting.
  EXPECT_EQ(pair.client->sent_packet_manager().bytes_in_flight(), 0u);
  EXPECT_EQ(pair.server->sent_packet_manager().bytes_in_flight(), 0u);
  EXPECT_GT(pair.client->GetStats().packets_retransmitted, 0u);
  result.client_received = pair.client_visitor.StreamSha256(6);
  result.server_received = pair.server_visitor.StreamSha256(5);
  // The factor of 31 makes the sum depend on which side saw which traffic; simply adding would
  // hide a swap of the two digests.
  result.trace = pair.client_sniffer.digest() * 31 + pair.server_sniffer.digest();
  return result;
}

TEST(QuicConnectionPairTest, ImpairedLinkDeliversEveryByteAndReplaysBySeed) {
  constexpr uint64_t kBytes = 4 << 20;
  const TransferResult first = ImpairedTransfer(7, kBytes);
  ASSERT_TRUE(first.quiet);
  const std::string expected = RecordingVisitor::PatternSha256(kBytes);
  EXPECT_EQ(first.server_received, expected);
  EXPECT_EQ(first.client_received, expected);
  const TransferResult second = ImpairedTransfer(7, kBytes);
  // Equal hashes would not prove a replay, since any successful run yields them; the trace
  // compares the packets themselves.
  EXPECT_EQ(second.trace, first.trace);
}

}  // namespace
}  // namespace test
}  // namespace net
