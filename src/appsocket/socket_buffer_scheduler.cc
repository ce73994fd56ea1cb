/*
 * Queues application data per descriptor and sends it from tasks on the descriptor's loop.
 * AddSocketDataToBuffer copies the data into a node, queues it and posts a drain; the drain
 * gathers nodes into one writev on the connection's current driver and removes what was taken. Two
 * flags steer this: quic_can_write_ is false after the stream took nothing, until dataSendCanWrite
 * starts a new drain that gets through, and buffer_can_write_ is false after a socket was given
 * less room than it asked for, until a drain lets it write again. Drains hold the entry's lock
 * shared, so only their running on one loop keeps two from popping the same ring.
 */
#include "appsocket/socket_buffer_scheduler.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "transport/ryl_l2_socket_driver_if.h"
#include "transport/socket_log.h"
#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "engine/registered_parameters.h"
#include "epoll/epoll_module.h"

namespace net {
namespace {

// A blocked socket still posts a drain while at most this much is queued,
// so that the drain can let it send again once room is made.
constexpr double kBlockedDrainThreshold = 183500.80625;

}  // namespace

// pool_ is built from the member because the parameter has been moved from by then, which needs
// owner_ declared before pool_. |drivers| is not owned and must outlive the scheduler.
TolmSocketBufferScheduler::TolmSocketBufferScheduler(std::weak_ptr<void> owner,
                                                     RylL2SocketDriverLookupIf* drivers)
    : owner_(std::move(owner)), drivers_(drivers), pool_(owner_) {
  CHECK(drivers_);
}

TolmSocketBufferScheduler::~TolmSocketBufferScheduler() = default;

// A negative result means the loop has no send accounting; callers then buffer nothing.
int32_t TolmSocketBufferScheduler::BufferIndexOf(base::MessageLoop* loop) {
  if (!loop) return -1;
  return oxa::GetEpollLoopIndexByMessageLoop(loop);
}

int32_t TolmSocketBufferScheduler::BufferIndexOrLog(base::MessageLoop* loop, int32_t fd,
                                                    const char* method) {
  const int32_t index = BufferIndexOf(loop);
  if (index < 0)
    SOCKET_LOG_ERROR(fd, method) << "invalid buffer_index, return 0, target_msg_loop=" << loop;
  return index;
}

// Returns the bytes accepted, which may be fewer than offered; the rest stays with the caller.
// Zero means no room or an invalid length, and -1 a loop without a buffer index.
int TolmSocketBufferScheduler::AddSocketDataToBuffer(base::MessageLoop* loop, int32_t fd,
                                                     RylL2SocketDriverIf* driver,
                                                     uint64_t connection_id, uint32_t stream_id,
                                                     int32_t kind, const struct iovec* iov,
                                                     int iov_count) {
  static constexpr const char* kMethod = "TolmSocketBufferScheduler::AddSocketDataToBuffer";
  const int32_t index = BufferIndexOf(loop);
  if (index < 0) {
    SOCKET_LOG_ERROR(fd, kMethod) << "invalid buffer_index, return -1, target_msg_loop=" << loop;
    return -1;
  }
  // Summed in 64 bits so that the range test below sees the true length before it is narrowed to
  // 32 bits.
  uint64_t total = 0;
  for (int i = 0; iov && i < iov_count; ++i) total += iov[i].iov_len;
  if (!iov || iov_count <= 0 || total == 0 || total > UINT32_MAX) {
    SOCKET_LOG_ERROR(fd, kMethod) << "invalid total_length=" << total
                                  << ", iov_count=" << iov_count;
    return 0;
  }

  SocketBufferStatus status;
  status.kind = kind;
  status.fd = fd;
  // Taken before the new node is queued, so the ring size tested at the end does not include this
  // call's data.
  buffer_.GetBufferStatus(index, fd, &status);

  uint32_t accepted = 0;
  std::unique_ptr<SendBufferNode> node =
      pool_.AllocateSendBufferNode(status, static_cast<uint32_t>(total));
  if (node) {
    uint64_t copied = 0;
    // Copies across the pieces until the node is full. With pieces of 600 and 700 bytes and a
    // 1000-byte node, it takes 600 and then 400.
    for (int i = 0; i < iov_count && copied < node->length(); ++i) {
      const uint64_t piece = std::min<uint64_t>(iov[i].iov_len, node->length() - copied);
      // An empty piece may carry a null base, which memcpy must not be given even for zero bytes.
      if (piece != 0) std::memcpy(node->data() + copied, iov[i].iov_base, piece);
      copied += piece;
    }
    node->Stamp(connection_id, stream_id, driver);
    // Read before queueing: once the node is in the ring, a drain on the loop may send and delete
    // it.
    const auto length = static_cast<uint32_t>(node->length());
    if (buffer_.AddNodeToBuffer(index, fd, node.get())) {
      node.release();  // the ring holds it now
      accepted = length;
    } else {
      pool_.ReleaseSendBufferNode(std::move(node));
      SOCKET_LOG_ERROR(fd, kMethod)
          << "Faild to add data node to ring buffer. fd_ring_buffer->size()="
          << status.ring_buffer_count;
    }
  }

  // Covers a partial grant, a refused one and a full ring alike. A drain may have emptied the ring
  // just before the flag is cleared here; the drain posted below then finds an empty ring with the
  // flag false and wakes the socket.
  if (accepted < total) {
    if (driver) driver->BlockSocketWrite(stream_id);
    buffer_.SetBufferCanWrite(index, fd, false);
    SOCKET_LOG_DEBUG(fd, kMethod)
        << "no enough send buffer available, set socket can write to false, stream_id="
        << stream_id;
  }

  // A blocked stream normally needs no drain, since dataSendCanWrite posts one when it opens. The
  // exception is a socket that is blocked too with little queued: at 183500 bytes before this call
  // a drain is still posted, at 183501 it is not.
  const bool quic_can_write = buffer_.GetQuicCanWrite(index, fd);
  if (quic_can_write || (!buffer_.GetBufferCanWrite(index, fd) &&
                         static_cast<double>(status.ring_buffer_size) < kBlockedDrainThreshold)) {
    SOCKET_LOG_DEBUG(fd, kMethod) << "stream_id=" << stream_id
                                  << " is writing now, quic_can_write=" << quic_can_write;
    PostDrain(loop, index, fd);
  } else {
    SOCKET_LOG_DEBUG(fd, kMethod) << "stream_id=" << stream_id << " is blocking now";
  }
  return static_cast<int>(accepted);
}

// Starts sending again after the stream was blocked. The drain is posted and not run here, so the
// caller is never re-entered through the driver's callbacks.
void TolmSocketBufferScheduler::dataSendCanWrite(base::MessageLoop* loop, int32_t fd) {
  // Rings exist while either kind of socket buffers: a buffered datagram
  // peer's ring must drain beside unbuffered stream sockets.
  if (!::IsBufferTcpEnabled() && !::IsBufferUdpEnabled()) return;
  const int32_t index = BufferIndexOf(loop);
  if (index < 0) return;
  PostDrain(loop, index, fd);
}

// The task carries a plain scheduler pointer that is used only after the owner is locked. It names
// the descriptor and not its ring, so a drain that runs after a close finds no ring, or the ring
// of the descriptor's next user.
void TolmSocketBufferScheduler::PostDrain(base::MessageLoop* loop, int32_t buffer_index,
                                          int32_t fd) {
  loop->PostTask(FROM_HERE,
                 base::BindOnce(&TolmSocketBufferScheduler::RunDrain, owner_, this, buffer_index, fd));
}

void TolmSocketBufferScheduler::RunDrain(std::weak_ptr<void> owner,
                                         TolmSocketBufferScheduler* scheduler,
                                         int32_t buffer_index, int32_t fd) {
  // The owner holds the scheduler; while it is locked here neither can go.
  std::shared_ptr<void> alive = owner.lock();
  if (!alive) return;
  scheduler->StartSendBufferedData(buffer_index, fd);
}

void TolmSocketBufferScheduler::StartSendBufferedData(int32_t buffer_index, int32_t fd) {
  FdBufferEntry* entry = buffer_.GetFdBuffer(buffer_index, fd);
  uint32_t sent = 0;
  {
    // Held for the whole drain, so nodes cannot be added or deleted while their pointers are in
    // use. The driver calls made inside must therefore not append to or close this descriptor on
    // the same thread: they would wait for the lock this drain holds.
    std::shared_lock<std::shared_mutex> guard(entry->lock_);
    sent = SendFdRingBuffer(fd, entry);
  }
  if (sent != 0) buffer_.OnThreadSendData(buffer_index, fd, sent);
}

// Writes batches until the ring is empty or the stream takes nothing. Returns the bytes that left
// the ring, dropped ones included, because the loop's counter has to fall by both.
uint32_t TolmSocketBufferScheduler::SendFdRingBuffer(int32_t fd, FdBufferEntry* entry) {
  static constexpr const char* kMethod = "TolmSocketBufferScheduler::SendFdRingBuffer";
  RingBuffer* ring = entry->ring_.get();
  if (!ring || ring->empty()) {
    // An empty ring can still have a socket waiting, when it was blocked after the previous drain
    // took the last node. No later send would wake it, so it is done here.
    if (!entry->buffer_can_write_.load()) {
      // Only the connection's current driver may be called: the one the
      // entry remembers may have gone with a reset node.
      RylL2SocketDriverIf* driver =
          entry->driver_ ? drivers_->GetSocketDriver(entry->connection_id_) : nullptr;
      if (driver) {
        entry->buffer_can_write_.store(true);
        SOCKET_LOG_INFO(fd, kMethod) << "socket buffer is empty, set socket can write to true";
        // No node is left to supply a stream id, so the descriptor names the socket. The wake-up
        // inside the loop below does the reverse, passing the stream id and 0 as descriptor.
        driver->SocketCanWrite(0, fd);
      } else {
        SOCKET_LOG_ERROR(fd, kMethod)
            << "buffer_can_write_ = false, but socket driver is not available";
      }
    }
    SOCKET_LOG_DEBUG(fd, kMethod) << "ring buffer is empty, return";
    return 0;
  }

  const int32_t max_nodes = oxa::param::system_buffer_node_count().value();
  if (max_nodes < 1) return 0;
  std::vector<SendBufferNode*> peeked;
  std::vector<struct iovec> iov;
  peeked.reserve(static_cast<size_t>(max_nodes));
  iov.reserve(static_cast<size_t>(max_nodes));
  // Peeking leaves the nodes in the ring, so data the driver does not take keeps its place at the
  // head. The pointers hold only until the node is popped and deleted, hence the new peek after
  // each round.
  auto peek = [&] {
    peeked.clear();
    for (int32_t i = 0; i < max_nodes; ++i) {
      void* item = ring->peek(static_cast<uint64_t>(i));
      if (!item) break;
      peeked.push_back(static_cast<SendBufferNode*>(item));
    }
  };

  peek();
  // The first node's stamp serves for the whole drain, so the nodes of one ring must share their
  // stream, connection and driver.
  const uint32_t stream_id = peeked.empty() ? 0 : peeked.front()->stream_id();
  const uint64_t connection_id = peeked.empty() ? 0 : peeked.front()->connection_id();
  RylL2SocketDriverIf* const queued_driver = peeked.empty() ? nullptr : peeked.front()->driver();
  RylL2SocketDriverIf* driver = nullptr;
  uint32_t sent_total = 0;
  uint32_t node_count = 0;
  bool stopped_by_block = false;

  while (!peeked.empty()) {
    uint64_t unsent = 0;
    for (SendBufferNode* node : peeked) unsent += node->unsent();
    // The queued driver is only compared: the connection may have been reset
    // or replaced since, and its old driver freed with its node.
    driver = drivers_->GetSocketDriver(connection_id);
    uint64_t w = 0;
    if (!driver || driver != queued_driver) {
      // Dropped data counts as written: the code below pops its nodes and lowers the counters as
      // after a send, and the loop goes on until the ring is empty.
      w = unsent;
      SOCKET_LOG_INFO(fd, kMethod) << "socket driver is gone or replaced, drop the data, data_len="
                                   << unsent << ", node_count=" << peeked.size()
                                   << ", connection_id=" << connection_id
                                   << ", stream_id=" << stream_id;
    } else {
      iov.clear();
      // Each entry starts after the bytes already sent, so a node that was partly written
      // continues where it stopped.
      for (SendBufferNode* node : peeked)
        iov.push_back({node->data() + node->sent(), static_cast<size_t>(node->unsent())});
      // A zero return is told apart by errno alone. A stale EPROTO from an earlier call would make
      // a merely blocked stream lose its data.
      errno = 0;
      const int written = driver->writev(fd, stream_id, iov.data(), static_cast<int>(iov.size()));
      // Saved at once, because the check and the log line below may change errno.
      const int error = errno;
      CHECK(written >= 0 && static_cast<uint64_t>(written) <= unsent) << "writev took " << written;
      SOCKET_LOG_DEBUG(fd, kMethod) << "requried_node_count=" << max_nodes
                                    << ", returned_node_count=" << peeked.size()
                                    << ", count=" << written;
      // Nothing taken without EPROTO means the stream is blocked, so the nodes stay queued for a
      // later drain. With EPROTO the stream has failed, and the batch is dropped below.
      if (written == 0 && error != EPROTO) {
        SOCKET_LOG_DEBUG(fd, kMethod)
            << " set fd socket buffer block due to quic block:  returned_node_count = "
            << peeked.size() << ", total_sent_size=" << sent_total;
        stopped_by_block = true;
        break;
      }
      w = static_cast<uint64_t>(written);
      if (written == 0) {
        w = unsent;
        SOCKET_LOG_INFO(fd, kMethod) << "stream send data error, drop the data, data_len=" << unsent
                                     << ", node_count=" << peeked.size()
                                     << ", stream_id=" << stream_id;
      }
    }

    sent_total += static_cast<uint32_t>(w);
    uint64_t rest = w;
    // Spreads the taken bytes over the batch from the front. With 500, 300 and 400 bytes unsent
    // and 900 taken, the first two nodes are deleted and the third is advanced by 100, leaving 300
    // at the head of the ring.
    for (SendBufferNode* node : peeked) {
      if (node->unsent() <= rest) {
        rest -= node->unsent();
        // The ring must give back the very node that was peeked; another consumer popping at the
        // same time would fail this check.
        CHECK(ring->pop() == node);
        delete node;
        ++node_count;
      } else {
        node->add_sent(rest);
        break;
      }
    }
    // Only the descriptor's count falls here. StartSendBufferedData lowers the loop's count once,
    // by the returned total.
    entry->fd_buffer_size_.fetch_sub(static_cast<uint32_t>(w));
    // Any progress, even a drop, frees room and lets the socket write again. |driver| is the
    // connection's current one, so after a replacement the new driver is told; it is null when the
    // connection has none.
    if (!entry->buffer_can_write_.load()) {
      entry->buffer_can_write_.store(true);
      SOCKET_LOG_DEBUG(fd, kMethod)
          << "send data successfully, set socket can write to true, stream_id=" << stream_id;
      if (driver) driver->SocketCanWrite(stream_id, 0);
    }
    peek();
  }

  // Once this is false, new data is mostly queued without a drain. It is set from how this drain
  // ended, so a drain that gets through clears an earlier block.
  entry->quic_can_write_.store(!stopped_by_block);
  // Also reached when the last data was dropped and not sent, so the notice means that the ring is
  // empty, not that the peer received anything.
  if (ring->empty()) {
    SOCKET_LOG_DEBUG(fd, kMethod) << "send all data, notify socket, send_node_count=" << node_count
                                  << ", total_send_size=" << sent_total;
    if (driver) driver->SocketBufferSendDone(stream_id);
  }
  SOCKET_LOG_DEBUG(fd, kMethod) << "End, send_node_count=" << node_count
                                << ", ring_buffer_size=" << ring->size()
                                << ", fd_buffer_size=" << entry->fd_buffer_size_.load();
  return sent_total;
}

// A loop without a buffer index has nothing queued, which counts as closed. False means the
// descriptor had no ring.
bool TolmSocketBufferScheduler::CloseFdBuffer(base::MessageLoop* loop, int32_t fd) {
  const int32_t index = BufferIndexOf(loop);
  if (index < 0) return true;
  return buffer_.DeleteRingBuffer(index, fd);
}

// The answer is a snapshot and reserves nothing, so a later AddSocketDataToBuffer may accept less
// than this.
uint32_t TolmSocketBufferScheduler::GetAvaliableWriteBufferSize(base::MessageLoop* loop,
                                                                int32_t fd) {
  const int32_t index =
      BufferIndexOrLog(loop, fd, "TolmSocketBufferScheduler::GetAvaliableWriteBufferSize");
  if (index < 0) return 0;
  SocketBufferStatus status;
  status.fd = fd;
  buffer_.GetBufferStatus(index, fd, &status);
  return pool_.GetAvaliableWriteBufferSize(status);
}

uint32_t TolmSocketBufferScheduler::GetConsumedWriteBufferSize(base::MessageLoop* loop,
                                                               int32_t fd) {
  const int32_t index =
      BufferIndexOrLog(loop, fd, "TolmSocketBufferScheduler::GetConsumedWriteBufferSize");
  if (index < 0) return 0;
  return buffer_.GetConsumedWriteBufferSize(index, fd);
}

// The lock keeps the ring from being deleted between the null test and the call. A missing ring
// counts as empty, while a partly sent node still makes it non-empty.
bool TolmSocketBufferScheduler::IsFdBufferEmpty(base::MessageLoop* loop, int32_t fd) {
  const int32_t index = BufferIndexOf(loop);
  if (index < 0) return true;
  FdBufferEntry* entry = buffer_.GetFdBuffer(index, fd);
  std::shared_lock<std::shared_mutex> guard(entry->lock_);
  return !entry->ring_ || entry->ring_->empty();
}

}  // namespace net
