/*
 * Turns the byte stream of a layer-one data stream back into layer-two packets and hands them to
 * the low port. onRead fills the parser's ring with blocks, then parseUdpPacket drains the ring
 * through udpSequence, whose finished packets collect in the sink until each batch is handed over.
 * Reading is bounded per task, and PostRetry schedules the rest on the same loop. Posted tasks
 * hold ids and a weak reference instead of the socket, so they look the node up again when they
 * run. In the gateway modes the socket reads nothing and only tells the relay that writing may
 * resume.
 */
#include "tolm/l2_data_listen_socket.h"

#include <sys/uio.h>

#include <utility>

#include "base/logging.h"
#include "base/message_loop.h"
#include "engine/registered_parameters.h"
#include "quic/core/quic_protocol.h"
#include "tolm/tolm_socket_base.h"
#include "tolm/tolm_socket_node.h"
#include "transport/guarded_post.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_relay_event_handle_if.h"
#include "transport/ryl_quic_socket_system.h"
#include "transport/ryl_relay_if.h"
#include "transport/tolm_socket_low_port_if.h"

namespace net {

// --- Packet sink ---

void L2DataListenUdpProcess::AcceptParsedPacket(uint32_t /*stream_id*/,
                                                std::unique_ptr<udpPacket> packet) {
  packets_.push_back(std::move(packet));
}

std::vector<std::unique_ptr<udpPacket>> L2DataListenUdpProcess::TakePackets() {
  std::vector<std::unique_ptr<udpPacket>> taken;
  // The swap leaves packets_ empty, so the next batch starts afresh and no packet is handed over
  // twice.
  taken.swap(packets_);
  return taken;
}

// --- Parser ---

udpParser::udpParser(int32_t work_mode, uint32_t stream_id)
    : stream_id_(stream_id),
      work_mode_(work_mode),
      sequence_(std::make_unique<udpSequence>(work_mode, stream_id, &sink_)),
      layer1_loop_(base::MessageLoop::current()) {}

// A full ring is a broken precondition and aborts the process, so a reader has to test full()
// before it reads a block.
void udpParser::put_data_in(std::unique_ptr<char[]> block, size_t length) {
  CHECK(!full()) << "udpParser::put_data_in on a full ring";
  ring_.push_back(Block{std::move(block), length});
}

bool udpParser::doParseUdpPacket(uint64_t connection_id, TolmSocketLowPortIf* low_port) {
  CHECK(base::MessageLoop::current() == layer1_loop_) << "udpParser off the layer-one loop";
  const char* mode = RylQuicSocketSystem::GetModeName(work_mode_);
  if (ring_.size() > high_water_) {
    LOG(INFO) << "WorkMode=" << mode << " Buffer extends from " << high_water_ << " to "
              << ring_.size();
    high_water_ = ring_.size();
  }
  while (!ring_.empty()) {
    // Batching keeps the hand-overs small: 25 queued blocks go to the sequence as 10, 10 and 5,
    // with the packets of each batch delivered before the next one is parsed.
    for (size_t i = 0; i < kBatch && !ring_.empty(); ++i) {
      Block block = std::move(ring_.front());
      ring_.pop_front();
      if (work_mode_ == APP_MODE) {
        VLOG(2) << "APP_CLIENT_MODE udpSequence data in,len: " << block.length;
      }
      sequence_->put_data_in(std::move(block.data), block.length);
    }
    UdpParseResult result;
    // The body is empty because each finished packet lands in sink_. The loop ends when the
    // sequence needs more bytes or reports an error.
    while ((result = sequence_->doParse(connection_id)) == UdpParseResult::kPacket) {
    }
    // Collected before the result is examined, so packets completed ahead of a framing error are
    // still delivered.
    std::vector<std::unique_ptr<udpPacket>> packets = sink_.TakePackets();
    if (!packets.empty()) {
      if (low_port != nullptr) {
        low_port->NotifyUdpDataIn(std::move(packets));
      } else {
        LOG(ERROR) << "udpParser connectionId=" << connection_id << " stream " << stream_id_
                   << ": no low port, " << packets.size() << " packets dropped";
      }
    }
    if (result == UdpParseResult::kError) {
      // The blocks left in the ring follow the point where framing was lost, so no packet boundary
      // can be found in them.
      ring_.clear();
      return false;
    }
  }
  return true;
}

void udpParser::Reset() {
  ring_.clear();
  // Replacing the sequence discards a half-read packet, which would otherwise be joined to the
  // first bytes of the next stream. It keeps delivering to the same sink_, which is emptied below.
  sequence_ = std::make_unique<udpSequence>(work_mode_, stream_id_, &sink_);
  sink_.TakePackets();
}

// --- Listen socket ---

L2DataListenSocket::L2DataListenSocket(uint64_t node_id, QuicEngine* engine, uint32_t stream_id)
    : stream_id_(stream_id), quic_engine_(engine), node_id_(node_id) {}

// The stream belongs to its session, which may already be gone.
L2DataListenSocket::~L2DataListenSocket() = default;

int32_t L2DataListenSocket::WorkMode() const {
  return quic_engine_ != nullptr ? quic_engine_->container()->WorkMode() : UE_MODE;
}

void L2DataListenSocket::Bind(RylQuicDataStream* stream) {
  stream_ = stream;
  // Kept beside the stream pointer so that posted tasks can name the connection without touching
  // the stream.
  connection_id_ = stream->GetConnectionId();
  stream->SetCanWriteListener(this);
}

void L2DataListenSocket::onRead(RylQuicDataStream* stream, int /*available*/) {
  const int32_t mode = WorkMode();
  const uint64_t connection_id = stream->GetConnectionId();
  // Slave index: bits 28 to 30 of the host id in the upper half.
  const uint32_t slave = static_cast<uint32_t>(connection_id >> 60) & 0x7u;
  if (mode == APP_MODE && oxa::param::system_AppServer_UlSlaveCnt().value() > 0 && slave == 0) {
    LOG(WARNING) << "warning:UL L2DataListenSocket::onRead on master slave connection_id="
                 << connection_id;
  }
  if (mode == RYL_FGW || mode == RYL_BGW) {
    LOG(ERROR) << "L2DataListenSocket::onRead stream " << stream_id_
               << " is written, not read, on " << RylQuicSocketSystem::GetModeName(mode);
    return;
  }
  // Created at the first read, not in the constructor, because the parser records the current loop
  // and later checks that it still runs there.
  if (parser_ == nullptr) parser_ = std::make_unique<udpParser>(mode, stream_id_);
  for (;;) {
    // A full ring takes nothing more: the bytes stay in the stream, whose
    // flow control holds the sender back, and a retry reads them.
    if (parser_->full()) {
      PostRetry();
      break;
    }
    auto block = std::make_unique<char[]>(kBlockSize);
    struct iovec iov = {block.get(), kBlockSize};
    const int n = stream->readData(&iov, 1);
    if (n <= 0) break;
    parser_->put_data_in(std::move(block), static_cast<size_t>(n));
    // The limit is tested after the block is stored, so a task that began with an empty ring stops
    // at its 769th block, still below the ring's 1023. What was read is parsed below, and the
    // posted retry reads on.
    if (parser_->fill() > kBlocksPerTask) {
      LOG(WARNING) << "warning:L2DataListenSocket read busy and continue read next "
                   << connection_id;
      PostRetry();
      break;
    }
    // A block that was not filled means the stream had no more to give, which saves a further
    // empty read.
    if (static_cast<size_t>(n) < kBlockSize) break;
  }
  parseUdpPacket(stream);
}

// The task captures the engine, the connection id and the level, not this socket or its stream,
// since a reset or close may come before it runs. A socket that has lost its stream by then is
// skipped.
void L2DataListenSocket::PostRetry() {
  QuicEngine* engine = quic_engine_;
  const uint64_t connection_id = connection_id_;
  const int32_t level = Level();
  // By weak reference to the socket system, which owns the node base: the
  // node is found again, and nothing runs once either is gone.
  PostGuarded(RunnerOf(base::MessageLoop::current()), engine->container()->weak_from_this(),
              [engine, connection_id, level] {
                tolmSocketBase* base = engine->node_base();
                tolmSocketNode* node =
                    base != nullptr ? base->getTolmSocketbyQuicConnectionID(connection_id)
                                    : nullptr;
                if (node == nullptr) return;
                L2DataListenSocket* socket = node->GetDataListenSocket(level);
                if (socket != nullptr && socket->stream() != nullptr) {
                  socket->onRead(socket->stream(), 0);
                }
              });
}

// If the node or its stream is no longer found, the blocks stay in the ring until a later drain or
// a reset.
void L2DataListenSocket::parseUdpPacket(RylQuicDataStream* stream) {
  const uint64_t connection_id = stream->GetConnectionId();
  tolmSocketBase* base = quic_engine_ != nullptr ? quic_engine_->node_base() : nullptr;
  tolmSocketNode* node =
      base != nullptr ? base->getTolmSocketbyQuicConnectionID(connection_id) : nullptr;
  if (node == nullptr) {
    LOG(WARNING) << "warning:parseUdpPacket check pNode not found for " << connection_id;
    return;
  }
  L2DataListenSocket* socket = node->GetDataListenSocket(Level());
  if (socket == nullptr || socket->stream() == nullptr) {
    LOG(WARNING) << "warning:parseUdpPacket check stream not found for " << connection_id
                 << " streamId " << stream_id_;
    return;
  }
  if (!parser_->doParseUdpPacket(connection_id, quic_engine_->container()->tolm_low_port())) {
    LOG(ERROR) << "L2DataListenSocket connectionId=" << connection_id << " stream " << stream_id_
               << ": framing lost, closing the connection";
    stream->CloseConnection(QUIC_INVALID_STREAM_DATA);
  }
}

// The relay is told from a posted task, not from inside the stream's callback. It is looked up
// when that task runs, so a relay that has gone by then is simply skipped.
void L2DataListenSocket::dataSendCanWriteCb(QuicStreamId /*stream_id*/) {
  const int32_t mode = WorkMode();
  if (mode != RYL_FGW && mode != RYL_BGW) return;
  base::MessageLoop* loop = base::MessageLoop::current();
  if (loop == nullptr) {
    LOG(ERROR) << " RylQuicSocketSystem::forwardRelayDataCanWrite error ,connection_id not found "
                  "connection_id="
               << connection_id_;
    return;
  }
  QuicEngine* engine = quic_engine_;
  const uint64_t connection_id = connection_id_;
  PostGuarded(loop->task_runner(), engine->container()->weak_from_this(),
              [engine, connection_id, loop] {
                RylRelayIf* relay = engine->relay_if();
                RylQuicRelayEventHandleIf* handle =
                    relay != nullptr ? relay->relay_event_handle() : nullptr;
                if (handle != nullptr) handle->processRelayDataCanWrite(connection_id, loop);
              });
}

void L2DataListenSocket::ForgetStream(uint32_t stream_id) {
  // Comparing ids keeps the closing of another stream from unbinding this one.
  if (stream_id == stream_id_) stream_ = nullptr;
}

void L2DataListenSocket::Reset(uint64_t connection_id) {
  if (WorkMode() == APP_MODE) {
    if (TolmSocketLowPortIf* low_port = quic_engine_->container()->tolm_low_port()) {
      low_port->ResetUdpDataQueue(connection_id);
    }
  }
  // The listener is removed while stream_ still points to the stream; afterwards the stream could
  // go on calling a socket that has let it go.
  if (stream_ != nullptr) stream_->SetCanWriteListener(nullptr);
  stream_ = nullptr;
  // The parser exists only after a first read, and it is emptied here instead of freed, so its
  // loop and high-water mark carry over.
  if (parser_ != nullptr) parser_->Reset();
}

}  // namespace net
