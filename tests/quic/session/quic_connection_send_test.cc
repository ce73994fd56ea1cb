// Time-outs and pings, the send path with a blocked writer, closing, packet
// size and MTU probes.
#include <gtest/gtest.h>

#include "quic/core/log_capture.h"
#include "quic/core/quic_config.h"
#include "quic/session/quic_connection.h"
#include "quic/session/quic_session_test_tools.h"

namespace net {
namespace test {
namespace {

QuicTime::Delta Ms(int64_t ms) { return QuicTime::Delta::FromMilliseconds(ms); }
QuicTime::Delta Seconds(int64_t s) { return QuicTime::Delta::FromSeconds(s); }

// The prefix is matched from the start of a frame's text, so "GOAWAY" counts every go-away, the
// longer "GOAWAY code=16 last_good=3 reason=bye" counts one exact form, and "STREAM id=5" does not
// count "RST_STREAM id=5".
size_t SniffedFrames(const PacketSniffer& sniffer, const std::string& prefix) {
  return sniffer.CountFrames(prefix);
}

// --- Idle and overall time-outs ---

TEST(IdleTimeoutTest, TheAddedSecondCounts) {
  ConnectionHarness h(IS_CLIENT);
  h.connection->SetNetworkTimeouts(QuicTime::Delta::Infinite(), Seconds(30));
  h.scheduler.RunFor(Ms(500));
  // The ping at 0.5 s does not buy a full 30 s more. The connection is still up at 0.5 + 29.4 =
  // 29.9 s and closed by 30.1 s, not at 30.5 s.
  h.DeliverPing(1);  // 29.5 s before the alarm
  h.scheduler.RunFor(Ms(29400));
  EXPECT_TRUE(h.connection->connected());
  h.scheduler.RunFor(Ms(200));
  ASSERT_EQ(h.visitor.closes.size(), 1u);
  // The second member of the pair is false for a close decided on this side; the peer's public
  // reset in PublicResetTest yields true.
  EXPECT_EQ(h.visitor.closes[0], std::make_pair(QUIC_CONNECTION_TIMED_OUT, false));
  EXPECT_EQ(SniffedFrames(h.sniffer, "CONNECTION_CLOSE code=25"), 1u);
}

TEST(IdleTimeoutTest, SilentCloseSendsNothing) {
  ConnectionHarness h(IS_CLIENT);
  h.connection->set_silent_close_enabled(true);
  h.connection->SetNetworkTimeouts(QuicTime::Delta::Infinite(), Seconds(30));
  h.scheduler.RunFor(Seconds(31));
  ASSERT_EQ(h.visitor.closes.size(), 1u);
  EXPECT_EQ(h.visitor.closes[0].first, QUIC_CONNECTION_TIMED_OUT);
  // Nothing was sent before the time-out, so an empty writer shows that the close itself wrote no
  // packet, unlike the test above, which finds one close frame.
  EXPECT_TRUE(h.writer.written().empty());
}

TEST(IdleTimeoutTest, ReportedWhenNotClosingAndRearmedByTheNextWrite) {
  ConnectionHarness h(IS_CLIENT);
  // With closing turned off, expiry reaches the visitor as a report and the connection stays up.
  // The idle alarm is then left unset, so 100 more quiet seconds add no second report.
  h.connection->set_close_on_idle(false);
  h.connection->SetNetworkTimeouts(Seconds(600), Seconds(30));
  h.scheduler.RunFor(Seconds(31));
  EXPECT_EQ(h.visitor.timeouts, std::vector<QuicErrorCode>{QUIC_CONNECTION_TIMED_OUT});
  EXPECT_TRUE(h.connection->connected());
  EXPECT_TRUE(QuicConnectionPeer::OverallAlarm(h.connection.get())->IsSet());
  EXPECT_FALSE(QuicConnectionPeer::TimeoutAlarm(h.connection.get())->IsSet());
  h.scheduler.RunFor(Seconds(100));
  EXPECT_EQ(h.visitor.timeouts.size(), 1u);
  // Sending is what arms the idle alarm again. The ping leaves about 131 s after the start, so the
  // next 31 s hold one more full idle period and bring the second report.
  h.connection->SendPingAtOnce();
  EXPECT_TRUE(QuicConnectionPeer::TimeoutAlarm(h.connection.get())->IsSet());
  h.scheduler.RunFor(Seconds(31));
  EXPECT_EQ(h.visitor.timeouts.size(), 2u);
}

TEST(OverallTimeoutTest, ReportedOnceAndNotRearmed) {
  ConnectionHarness h(IS_CLIENT);
  h.connection->SetNetworkTimeouts(Seconds(60), QuicTime::Delta::Infinite());
  h.scheduler.RunFor(Ms(59900));
  EXPECT_TRUE(h.visitor.timeouts.empty());
  h.scheduler.RunFor(Ms(200));
  EXPECT_EQ(h.visitor.timeouts, std::vector<QuicErrorCode>{QUIC_CONNECTION_OVERALL_TIMED_OUT});
  EXPECT_FALSE(QuicConnectionPeer::OverallAlarm(h.connection.get())->IsSet());
  // The clock stands at 60.1 s here, so a creation time 100 ms back is 60.0 s. Expiry has moved it
  // from construction to the moment of the report, and code that reads creation_time() as the
  // connection's age must allow for that.
  EXPECT_EQ(h.connection->creation_time(), h.clock.Now().Subtract(Ms(100)));
  // This is more than three further periods of 60 s, so an alarm that had been armed again would
  // have reported by now.
  h.scheduler.RunFor(Seconds(200));
  EXPECT_EQ(h.visitor.timeouts.size(), 1u);
  EXPECT_TRUE(h.connection->connected());
}

TEST(OverallTimeoutTest, AnEarlyWakeUpWaitsForTheDeadline) {
  ConnectionHarness h(IS_CLIENT);
  h.connection->SetNetworkTimeouts(Seconds(60), QuicTime::Delta::Infinite());
  QuicAlarm* overall = QuicConnectionPeer::OverallAlarm(h.connection.get());
  const QuicTime deadline = overall->deadline();
  h.scheduler.RunFor(Ms(59999));
  // At 59.999 s the handler must compare the clock with the deadline rather than trust the
  // wake-up. It reports nothing and arms the same deadline again, and the report comes within the
  // next 2 ms.
  static_cast<FakeAlarm*>(overall)->FireNow();  // a timer 1 ms early
  EXPECT_TRUE(h.visitor.timeouts.empty());
  EXPECT_EQ(overall->deadline(), deadline);
  h.scheduler.RunFor(Ms(2));
  EXPECT_EQ(h.visitor.timeouts, std::vector<QuicErrorCode>{QUIC_CONNECTION_OVERALL_TIMED_OUT});
}

TEST(OverallTimeoutTest, ClosedConnectionNeitherFiresNorReports) {
  ConnectionHarness h(IS_CLIENT);
  h.connection->SetNetworkTimeouts(Seconds(60), QuicTime::Delta::Infinite());
  h.connection->CloseConnection(QUIC_PEER_GOING_AWAY, false);
  QuicAlarm* overall = QuicConnectionPeer::OverallAlarm(h.connection.get());
  EXPECT_FALSE(overall->IsSet());
  h.scheduler.RunFor(Seconds(120));
  // Even a timer that went off anyway reports nothing.
  overall->Set(h.clock.Now());
  // The alarm was armed by hand because closing had cancelled it, and a cancelled alarm calls no
  // delegate. This way the handler does run, and has to notice for itself that the connection is
  // closed.
  static_cast<FakeAlarm*>(overall)->FireNow();
  EXPECT_TRUE(h.visitor.timeouts.empty());
}

TEST(IdleTimeoutTest, OneShotTimerExpiresAfterItsDelay) {
  ConnectionHarness h(IS_CLIENT);
  h.connection->set_close_on_idle(false);
  h.connection->SetNetworkTimeouts(QuicTime::Delta::Infinite(), Seconds(30));
  h.DeliverPing(1);
  // The one-shot delay replaces the 30 s wait: nothing is reported at 1.9 s, and the report is
  // there at 2.1 s, far short of the ordinary idle time.
  h.connection->SetOneShotIdleTimer(Seconds(2));
  h.scheduler.RunFor(Ms(1900));
  EXPECT_TRUE(h.visitor.timeouts.empty());
  h.scheduler.RunFor(Ms(200));
  EXPECT_EQ(h.visitor.timeouts, std::vector<QuicErrorCode>{QUIC_CONNECTION_TIMED_OUT});
}

// --- Pings ---

TEST(PingTest, SkippedWhileARetransmissionIsDueSoon) {
  struct Case {
    // The cases put the limit for "soon" between 3 s, which suppresses the ping, and 20 s, which
    // does not.
    int64_t retransmission_in_ms;  // 0: no alarm
    bool ping;
  };
  for (const Case& c : {Case{3000, false}, Case{20000, true}, Case{0, true}}) {
    SCOPED_TRACE(c.retransmission_in_ms);
    ConnectionHarness h(IS_CLIENT);
    h.visitor.open_streams = true;
    h.DeliverPing(1);
    QuicAlarm* ping = QuicConnectionPeer::PingAlarm(h.connection.get());
    ASSERT_TRUE(ping->IsSet());
    EXPECT_EQ(ping->deadline(), h.clock.Now().Add(Seconds(15)));
    h.scheduler.RunFor(Ms(100));  // the ACK leaves
    QuicAlarm* retransmission = QuicConnectionPeer::RetransmissionAlarm(h.connection.get());
    // The alarm is cleared and then set by hand, so the retransmission time of the case is the
    // only thing that differs when the ping alarm fires.
    retransmission->Cancel();
    if (c.retransmission_in_ms != 0) {
      retransmission->Set(h.clock.Now().Add(Ms(c.retransmission_in_ms)));
    }
    // The count is taken just before firing, so the check below sees only what this one alarm
    // sent.
    const size_t pings = SniffedFrames(h.sniffer, "PING");
    static_cast<FakeAlarm*>(ping)->FireNow();
    EXPECT_EQ(SniffedFrames(h.sniffer, "PING"), pings + (c.ping ? 1 : 0));
  }
}

TEST(PingTest, ServerNeverPings) {
  ConnectionHarness h(IS_SERVER);
  // Open streams and a received ping are what arm the alarm on a client in the test above, so the
  // perspective alone accounts for the unset alarm here.
  h.visitor.open_streams = true;
  h.DeliverPing(1);
  EXPECT_FALSE(QuicConnectionPeer::PingAlarm(h.connection.get())->IsSet());
}

TEST(PublicResetTest, ClosesOnlyWhenTheVisitorAgrees) {
  for (bool accept : {false, true}) {
    ConnectionHarness h(IS_CLIENT);
    // The visitor is asked in both rounds, hence one public reset counted each time. Its answer
    // alone decides whether the connection closes.
    h.visitor.accept_public_reset = accept;
    QuicPublicResetPacket reset;
    reset.public_header.connection_id = ConnectionHarness::kConnectionId;
    reset.public_header.connection_id_length = PACKET_8BYTE_CONNECTION_ID;
    reset.public_header.reset_flag = true;
    reset.public_header.version_flag = false;
    reset.nonce_proof = 7;
    reset.rejected_packet_number = 0;
    std::unique_ptr<QuicEncryptedPacket> packet(QuicFramer::BuildPublicResetPacket(reset));
    // The length is passed explicitly because the packet is binary and may hold zero bytes, at
    // which a plain C string would end.
    h.Deliver(std::string(packet->data(), packet->length()));
    EXPECT_EQ(h.visitor.public_resets, 1);
    EXPECT_EQ(h.connection->connected(), !accept);
    if (accept) {
      EXPECT_EQ(h.visitor.closes[0], std::make_pair(QUIC_PUBLIC_RESET, true));
    }
  }
}

// --- Send path with a blocked writer ---

TEST(BlockedWriterTest, QueuedPacketsLeaveInNumberOrder) {
  ConnectionHarness h(IS_CLIENT);
  // The writer refuses packet 1, which waits in the queue. The two handshake writes become packets
  // 2 and 3 and must not overtake it when the writer is free again.
  h.writer.BlockNextWrite();
  h.SendData(100);
  // Handshake data is serialized even while blocked, and waits behind.
  h.SendData(100, 0, 0, kCryptoStreamId);
  h.SendData(100, 100, 0, kCryptoStreamId);
  EXPECT_EQ(h.connection->NumQueuedPackets(), 3u);
  EXPECT_TRUE(h.writer.packet_numbers().empty());
  h.writer.Complete(h.connection.get());
  EXPECT_EQ(h.writer.packet_numbers(), (std::vector<QuicPacketNumber>{1, 2, 3}));
  EXPECT_EQ(h.connection->NumQueuedPackets(), 0u);
}

TEST(BlockedWriterTest, ClosePacketIsKeptAndCountedAsWritten) {
  ConnectionHarness h(IS_CLIENT);
  h.writer.BlockNextWrite();
  h.SendData(100);
  ASSERT_EQ(h.connection->NumQueuedPackets(), 1u);
  // Closing empties the queue, so data packet 1 is dropped for good. The close packet takes number
  // 2 and counts as last sent although the writer has taken nothing; the connection keeps it so
  // that it can still be had after the close.
  h.connection->SendConnectionClose(QUIC_PEER_GOING_AWAY);
  EXPECT_FALSE(h.connection->connected());
  EXPECT_EQ(h.connection->NumQueuedPackets(), 0u);
  EXPECT_TRUE(h.writer.packet_numbers().empty());
  EXPECT_NE(QuicConnectionPeer::ConnectionClosePacket(h.connection.get()), nullptr);
  EXPECT_EQ(h.connection->last_sent_packet_number(), 2u);
}

TEST(BlockedWriterTest, RetransmissionOfAnAckedPacketIsDiscarded) {
  ConnectionHarness h(IS_CLIENT);
  h.SendData(100);
  // The ACK is built before the retransmission exists, so it covers packet 1 only. Built later, it
  // might name the queued packet too and test something else.
  const QuicAckFrame ack = h.AckOfAllSent();
  // The retransmission alarm fires; its packet is refused by the writer.
  h.writer.BlockNextWrite();
  QuicAlarm* retransmission = QuicConnectionPeer::RetransmissionAlarm(h.connection.get());
  ASSERT_TRUE(retransmission->IsSet());
  // The condition stops the clock as soon as the refused retransmission is queued; the 10 s are
  // only an upper bound in case the alarm never fires.
  h.scheduler.RunUntil([&] { return h.connection->NumQueuedPackets() > 0; },
                       h.clock.Now().Add(Seconds(10)));
  ASSERT_EQ(h.connection->NumQueuedPackets(), 1u);
  h.DeliverAck(1, ack);  // the original was acknowledged after all
  // Unblocking brings the queue up for writing. The data of the queued packet is already
  // acknowledged, so it is counted as discarded and the writer's list stays at packet 1.
  h.writer.Complete(h.connection.get());
  EXPECT_EQ(h.connection->GetStats().packets_discarded, 1u);
  EXPECT_EQ(h.writer.packet_numbers(), std::vector<QuicPacketNumber>{1});
}

TEST(BlockedWriterTest, RstStreamStripsQueuedPacketsOfThatStream) {
  ConnectionHarness h(IS_CLIENT);
  h.writer.BlockNextWrite();
  h.SendData(100);                    // stream 5, written blocked: queued
  h.SendData(100, 100, /*flag=*/1);   // stream 5, flagged: serialized anyway
  h.SendData(100, 0, /*flag=*/1, 7);  // stream 7
  ASSERT_EQ(h.connection->NumQueuedPackets(), 3u);
  // The reset takes the two packets of stream 5 out of the queue, 3 - 2 = 1, and leaves that of
  // stream 7. The final offset of 200 covers both 100-byte writes, though neither ever reaches the
  // peer.
  h.connection->SendRstStream(5, QUIC_STREAM_CANCELLED, 200);
  EXPECT_EQ(h.connection->NumQueuedPackets(), 1u);
  h.writer.Complete(h.connection.get());
  ASSERT_GE(h.sniffer.packets().size(), 1u);
  // Searching backwards from position 0 can match only at the start, so a result of 0 means
  // "begins with". Stream 7 was queued first and so leaves ahead of the reset frame.
  EXPECT_EQ(h.sniffer.packets()[0].frames[0].rfind("STREAM id=7", 0), 0u);
  EXPECT_EQ(SniffedFrames(h.sniffer, "RST_STREAM id=5"), 1u);
  EXPECT_EQ(SniffedFrames(h.sniffer, "STREAM id=5"), 0u);
}

TEST(SendTest, SecondGoAwayDoesNothing) {
  ConnectionHarness h(IS_CLIENT);
  h.connection->SendGoAway(QUIC_PEER_GOING_AWAY, 3, "bye");
  // The first call wins as a whole: the later last good stream 5 and the new reason are dropped,
  // not merged into the frame already sent.
  h.connection->SendGoAway(QUIC_PEER_GOING_AWAY, 5, "again");
  EXPECT_TRUE(h.connection->goaway_sent());
  EXPECT_EQ(SniffedFrames(h.sniffer, "GOAWAY"), 1u);
  EXPECT_EQ(SniffedFrames(h.sniffer, "GOAWAY code=16 last_good=3 reason=bye"), 1u);
}

TEST(SendTest, EmptyStreamWriteIsRefused) {
  ConnectionHarness h(IS_CLIENT);
  // The capture has to exist before the write, because it can only hold lines logged during its
  // lifetime.
  ScopedLogCapture log;
  const QuicConsumedData consumed = h.SendData(0);
  EXPECT_EQ(consumed.bytes_consumed, 0u);
  EXPECT_FALSE(consumed.fin_consumed);
  EXPECT_TRUE(h.writer.written().empty());
  EXPECT_TRUE(log.Contains("Attempt to send empty stream frame"));
}

TEST(CloseTest, SecondCloseOnlyLogsAndEveryAlarmIsUnset) {
  ConnectionHarness h(IS_CLIENT);
  // Open streams, both time-outs, a received ping and unacknowledged data arm several alarms, so
  // the loop after the close has something to prove.
  h.visitor.open_streams = true;
  h.connection->SetNetworkTimeouts(Seconds(60), Seconds(30));
  h.DeliverPing(1);
  h.SendData(100);
  ScopedLogCapture log;
  // The level is lowered below zero so that verbose lines are logged too and can be counted.
  base::SetMinLogLevel(-1);
  h.connection->CloseConnection(QUIC_PEER_GOING_AWAY, false);
  h.connection->CloseConnection(QUIC_INTERNAL_ERROR, false);
  int already = 0;
  for (const std::string& line : log.Lines()) {
    // The comparison adds 1 for each matching line and 0 for the others.
    already += line.find("Connection is already closed.") != std::string::npos;
  }
  EXPECT_EQ(already, 1);
  EXPECT_EQ(h.visitor.closes.size(), 1u);
  for (QuicAlarm* alarm : QuicConnectionPeer::AllAlarms(h.connection.get())) {
    EXPECT_FALSE(alarm->IsSet());
  }
  // A packet arriving afterwards arms nothing either.
  h.DeliverPing(2);
  for (QuicAlarm* alarm : QuicConnectionPeer::AllAlarms(h.connection.get())) {
    EXPECT_FALSE(alarm->IsSet());
  }
}

TEST(CloseTest, ClosedFromAnAlarmAndDeletedFromAPostedTask) {
  ConnectionHarness h(IS_CLIENT);
  h.connection->SetNetworkTimeouts(QuicTime::Delta::Infinite(), Seconds(1));
  h.visitor.closes.clear();
  bool deleted = false;
  // The idle alarm closes the connection before this task deletes it at 2 s. Running on to 3 s
  // gives a leftover alarm the chance to call into the deleted connection.
  h.scheduler.Schedule(h.clock.Now().Add(Seconds(2)), [&] {
    h.connection.reset();
    deleted = true;
  });
  h.scheduler.RunFor(Seconds(3));
  EXPECT_TRUE(deleted);
  EXPECT_EQ(h.visitor.closes.size(), 1u);
}

// --- Packet size and MTU probes ---

TEST(PacketSizeTest, WritersLimitTheStartingSize) {
  struct Case {
    Perspective perspective;
    QuicByteCount writer;
    QuicByteCount expected;
  };
  // A client starts at 1350 or the writer's limit, whichever is smaller: 1352 gives 1350, and 1152
  // gives 1152. A server starts at 1000 even when its writer would take 1452.
  for (const Case& c : {Case{IS_CLIENT, 1352, 1350}, Case{IS_CLIENT, 1152, 1152},
                        Case{IS_CLIENT, 1252, 1252}, Case{IS_SERVER, 1452, 1000}}) {
    ConnectionHarness h(c.perspective, 1, c.writer);
    EXPECT_EQ(h.connection->max_packet_length(), c.expected) << c.writer;
  }
}

TEST(PacketSizeTest, ServerRisesWithALargerPacket) {
  ConnectionHarness h(IS_SERVER);
  h.DeliverStream(1, 5, 0, std::string(1150, 'x'));
  // The expected size is read from the stats because headers come on top of the 1150 bytes of
  // data. The packet exceeds the server's starting 1000, so the maximum rises to exactly what was
  // received.
  const QuicByteCount received = h.connection->GetStats().max_received_packet_size;
  EXPECT_GT(received, 1150u);
  EXPECT_EQ(h.connection->max_packet_length(), received);
}

TEST(PacketSizeTest, NoPeerAddressLeavesTheLengthAndLogs) {
  // Declared before the harness because the message is logged while the connection is being
  // constructed.
  ScopedLogCapture log;
  ConnectionHarness h(IS_CLIENT, 1, 1252, IPEndPoint());
  EXPECT_TRUE(log.Contains("Attempted to use a connection without a valid peer address"));
  // Without a peer address the writer's limit of 1252 is not applied: 1400 comes back unchanged
  // and the client keeps its 1350.
  EXPECT_EQ(h.connection->LimitMaxPacketSize(1400), 1400u);
  EXPECT_EQ(h.connection->max_packet_length(), 1350u);
}

TEST(PacketSizeTest, StatsRightAfterConstruction) {
  ConnectionHarness h(IS_CLIENT);
  const QuicConnectionStats& stats = h.connection->GetStats();
  // No round trip has been measured yet, so both values are the initial 100 ms, given in
  // microseconds.
  EXPECT_EQ(stats.min_rtt_us, 100000);
  EXPECT_EQ(stats.srtt_us, 100000);
  EXPECT_EQ(stats.max_packet_size, 1350u);
  EXPECT_EQ(stats.packets_sent, 0u);
  EXPECT_EQ(stats.connection_creation_time, h.clock.Now());
}

struct MtuRun {
  // Packet numbers of the client's 1450-byte packets, in the order they were written.
  std::vector<QuicPacketNumber> probes;
  QuicByteCount final_max;
};

// Sends 2 MiB from client to server over a link that loses only packets above path_mtu, and
// gathers what the client wrote. The options must be set before the first write, and the writer
// must keep its packets, since their sizes are read afterwards.
MtuRun RunWithMtuOption(const QuicTagVector& options, size_t path_mtu) {
  ConnectionPair pair;
  QuicConfig config;
  config.SetConnectionOptionsToSend(options);
  pair.client->SetFromConfig(config);
  pair.to_server.set_path_mtu(path_mtu);
  pair.to_server.set_impairment({0, 0, 0, Ms(5), Ms(0)});
  pair.to_client.set_impairment({0, 0, 0, Ms(5), Ms(0)});
  MtuRun run;
  pair.client_writer.set_keep_packets(true);
  pair.client_visitor.StartBulkSend(pair.client.get(), 5, 2 << 20);
  pair.client->OnCanWrite();
  pair.RunUntilQuiet(Seconds(120));
  for (size_t i = 0; i < pair.client_writer.written().size(); ++i) {
    // Size alone marks a probe, as ordinary packets stop at 1350. Once a probe is acknowledged the
    // maximum is 1450 and full data packets match too, so the count is exact only when no probe
    // gets through.
    if (pair.client_writer.written()[i].size() == 1450) {
      run.probes.push_back(pair.client_writer.packet_numbers()[i]);
    }
  }
  run.final_max = pair.client->max_packet_length();
  // Checked in every run: a lost probe must not cost any stream data.
  EXPECT_EQ(pair.server_visitor.StreamSha256(5), RecordingVisitor::PatternSha256(2 << 20));
  return run;
}

TEST(MtuProbeTest, LostProbesFollowTheDoublingGapAndStopAtThree) {
  const MtuRun run = RunWithMtuOption({kMTUH}, 1400);
  ASSERT_EQ(run.probes.size(), 3u);
  // Due once the last sent number reaches 100, then 201 and 401 past the
  // number before each probe; a probe leaves from its alarm, after the
  // burst in progress (at most a window).
  constexpr QuicPacketNumber kBurst = 64;
  EXPECT_GE(run.probes[0], 101u);
  EXPECT_LE(run.probes[0], 101u + kBurst);
  // If the first probe were number 120, the second would have to lie between 321 and 385; if that
  // were 330, the third between 731 and 795.
  EXPECT_GE(run.probes[1], run.probes[0] + 201);
  EXPECT_LE(run.probes[1], run.probes[0] + 201 + kBurst);
  EXPECT_GE(run.probes[2], run.probes[1] + 401);
  EXPECT_LE(run.probes[2], run.probes[1] + 401 + kBurst);
  EXPECT_EQ(run.final_max, 1350u);
}

TEST(MtuProbeTest, AckedProbeRaisesTheMaximum) {
  const MtuRun run = RunWithMtuOption({kMTUH}, 1452);
  ASSERT_GE(run.probes.size(), 1u);
  // A 1450-byte probe fits the 1452-byte path, and its acknowledgement makes its size the new
  // maximum.
  EXPECT_EQ(run.final_max, 1450u);
}

TEST(MtuProbeTest, LowTargetWinsAndNoOptionMeansNoProbe) {
  ConnectionHarness h(IS_CLIENT);
  QuicConfig config;
  config.SetConnectionOptionsToSend({kMTUH, kMTUL});
  h.connection->SetFromConfig(config);
  // With both options given, the target is 1430, below the 1450 that kMTUH alone leads to.
  EXPECT_EQ(QuicConnectionPeer::MtuDiscoveryTarget(h.connection.get()), 1430u);
  EXPECT_TRUE(RunWithMtuOption({}, 1452).probes.empty());
}

}  // namespace
}  // namespace test
}  // namespace net
