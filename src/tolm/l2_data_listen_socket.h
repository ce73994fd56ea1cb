// L2DataListenSocket: the reading end of layer-one data stream 4 (level 1)
// or 8 (level 2). It reads the stream's bytes in 1500-byte blocks into its
// parser's bounded ring, cuts them back into layer-two packets (udpSequence)
// and hands the packets to the Tolm low port, which delivers them to the
// layer-two connection. Everything runs on the layer-one connection's loop.
#ifndef TOLM_L2_DATA_LISTEN_SOCKET_H_
#define TOLM_L2_DATA_LISTEN_SOCKET_H_

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

#include "quic/session/ryl_quic_data_stream.h"
#include "tolm/udp_sequence.h"

namespace base {
class MessageLoop;
}

namespace net {

class QuicEngine;
class TolmSocketLowPortIf;

// The parser's packet sink: keeps what the sequence completes until the
// drain hands it on.
class L2DataListenUdpProcess : public UdpPacketSinkIf {
 public:
  void AcceptParsedPacket(uint32_t stream_id, std::unique_ptr<udpPacket> packet) override;
  std::vector<std::unique_ptr<udpPacket>> TakePackets();

 private:
  std::vector<std::unique_ptr<udpPacket>> packets_;
};

class udpParser {
 public:
  // The ring holds at most this many blocks; a reader stops short of it.
  static constexpr size_t kMaxBlocks = 1023;
  // Blocks moved from the ring to the sequence between two hand-overs.
  static constexpr size_t kBatch = 10;

  udpParser(int32_t work_mode, uint32_t stream_id);
  udpParser(const udpParser&) = delete;
  udpParser& operator=(const udpParser&) = delete;

  bool full() const { return ring_.size() >= kMaxBlocks; }
  size_t fill() const { return ring_.size(); }
  size_t high_water() const { return high_water_; }
  base::MessageLoop* layer1_loop() const { return layer1_loop_; }
  // Takes a block into the ring; the caller never offers one to a full ring.
  void put_data_in(std::unique_ptr<char[]> block, size_t length);
  // Moves the ring into the sequence in batches, handing each batch's
  // packets to |low_port| (dropped, logged, when there is none). False on a
  // framing error: every buffered byte was dropped.
  bool doParseUdpPacket(uint64_t connection_id, TolmSocketLowPortIf* low_port);
  // Empties the ring and starts a new sequence; the loop and the high-water
  // mark stay.
  void Reset();

  const udpSequence& sequence() const { return *sequence_; }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t length;
  };

  uint32_t stream_id_;
  int32_t work_mode_;
  L2DataListenUdpProcess sink_;
  std::unique_ptr<udpSequence> sequence_;
  base::MessageLoop* layer1_loop_;
  std::deque<Block> ring_;
  size_t high_water_ = 0;
};

class L2DataListenSocket : public RylQuicDataStream::CanWriteListener {
 public:
  // One read task stops past this many blocks and yields to the loop.
  static constexpr size_t kBlocksPerTask = 768;
  static constexpr size_t kBlockSize = 1500;

  // |engine| is the node's layer-one engine (its socket system gives the
  // work mode, the node base and the low port).
  L2DataListenSocket(uint64_t node_id, QuicEngine* engine, uint32_t stream_id);
  ~L2DataListenSocket() override;
  L2DataListenSocket(const L2DataListenSocket&) = delete;
  L2DataListenSocket& operator=(const L2DataListenSocket&) = delete;

  // Stream 4 or 8 was bound.
  void Bind(RylQuicDataStream* stream);
  // Data arrived (or a retry task runs, with 0): reads, parses and hands
  // the packets on. A framing error closes the connection with
  // QUIC_INVALID_STREAM_DATA, as every later packet would be misread.
  void onRead(RylQuicDataStream* stream, int available);
  // Gateway work modes: the relay's delivery held back for this connection
  // may resume; posted with a weak reference. Client modes: nothing.
  void dataSendCanWriteCb(QuicStreamId stream_id) override;
  // Node reset.
  void Reset(uint64_t connection_id);
  // The node frees the socket's stream, which closed.
  void ForgetStream() { stream_ = nullptr; }

  RylQuicDataStream* stream() const { return stream_; }
  uint32_t stream_id() const { return stream_id_; }
  const udpParser* parser() const { return parser_.get(); }

 private:
  int32_t WorkMode() const;
  int32_t Level() const { return stream_id_ == 4 ? 1 : 2; }
  void PostRetry();
  // Finds the node again and drains the parser into the low port.
  void parseUdpPacket(RylQuicDataStream* stream);

  uint32_t stream_id_;
  QuicEngine* quic_engine_;
  uint64_t node_id_;
  RylQuicDataStream* stream_ = nullptr;
  std::unique_ptr<udpParser> parser_;
  uint64_t connection_id_ = 0;
};

}  // namespace net

#endif  // TOLM_L2_DATA_LISTEN_SOCKET_H_
