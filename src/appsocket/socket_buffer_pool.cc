/*
 * Decides how much a descriptor may queue for sending and whether received bytes may be taken in.
 * A send decision uses the caller's status snapshot and reserves nothing; the counts rise later,
 * when the node is queued. A receive decision reserves bytes in one total shared by the pool's
 * sockets, so each success must be matched by ReleaseRecvBuffer for the same bytes. A receiver
 * refused by that total while it holds nothing is parked, and the next release posts it a fetch on
 * its own loop.
 */
#include "appsocket/socket_buffer_pool.h"

#include <algorithm>
#include <utility>

#include "transport/socket_log.h"
#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/message_loop.h"

namespace net {
namespace {

// Compares ownership instead of locked pointers, so it also works for a receiver that has already
// been destroyed.
bool SameReceiver(const PausedReceiver& a, const PausedReceiver& b) {
  return !a.receiver.owner_before(b.receiver) && !b.receiver.owner_before(a.receiver);
}

// Runs on the receiver's loop. The owner is locked first and held through the call, so the manager
// and its pool outlive ResumeFetch. An empty owner, the constructor's default, cannot be locked,
// and then no fetch runs.
void RunResume(std::weak_ptr<void> owner, std::weak_ptr<SocketRecvResumeIf> receiver) {
  std::shared_ptr<void> alive_owner = owner.lock();
  if (!alive_owner) return;
  std::shared_ptr<SocketRecvResumeIf> alive = receiver.lock();
  if (!alive) return;
  alive->ResumeFetch();
}

}  // namespace

TolmSocketBufferPool::TolmSocketBufferPool(std::weak_ptr<void> owner) : owner_(std::move(owner)) {}

TolmSocketBufferPool::~TolmSocketBufferPool() = default;

// Once the loop holds 5242880 bytes, each descriptor's limit is the smaller of 367001 and an equal
// share. With 20 descriptors the share is 262144, so one with 200000 bytes queued may add 62144.
// Up to 14 descriptors the share is still above 367001 and changes nothing.
uint32_t TolmSocketBufferPool::GetAvaliableWriteBufferSize(const SocketBufferStatus& status) const {
  uint32_t max_socket_buffer_size = kMaxSocketSendBuffer;
  if (status.thread_buffer_size >= kThreadSendBufferShareLimit && status.fd_count != 0) {
    max_socket_buffer_size =
        std::min(kMaxSocketSendBuffer, kThreadSendBufferShareLimit / status.fd_count);
  }
  // Passing this limit is only logged; the shared limit computed above still decides.
  if (status.thread_buffer_size >= kThreadSendBufferMaxLimit) {
    SOCKET_LOG_ERROR(status.fd, "TolmSocketBufferPool::GetAvaliableWriteBufferSize")
        << "thread_buffer_size exceeds max limit: thread_buffer_size=" << status.thread_buffer_size
        << ", fd_count=" << status.fd_count << ", ring_buffer_size=" << status.ring_buffer_size
        << ", ring_buffer_count=" << status.ring_buffer_count
        << ", max_socket_buffer_size=" << max_socket_buffer_size;
  }
  // The limit shrinks as descriptors join the loop and can fall below what is already queued.
  // Returning here keeps the subtraction at the end from wrapping.
  if (status.ring_buffer_size >= max_socket_buffer_size) {
    SOCKET_LOG_DEBUG(status.fd, "TolmSocketBufferPool::GetAvaliableWriteBufferSize")
        << "no send buffer available, ring_buffer_size = " << status.ring_buffer_size
        << ", max_socket_buffer_size=" << max_socket_buffer_size;
    return 0;
  }
  // Small nodes can use up the ring long before the bytes run out: 1023 nodes of one byte leave
  // 365978 bytes of budget but no slot.
  if (status.ring_buffer_count >= kMaxRingNodes) {
    SOCKET_LOG_DEBUG(status.fd, "TolmSocketBufferPool::GetAvaliableWriteBufferSize")
        << "no send buffer ring_buffer_count = " << status.ring_buffer_count;
    return 0;
  }
  return max_socket_buffer_size - status.ring_buffer_size;
}

std::unique_ptr<SendBufferNode> TolmSocketBufferPool::AllocateSendBufferNode(
    const SocketBufferStatus& status, uint32_t requested) const {
  CHECK(requested >= 1);
  const uint32_t budget = GetAvaliableWriteBufferSize(status);
  if (budget == 0) {
    SOCKET_LOG_DEBUG(status.fd, "TolmSocketBufferPool::AllocateSendBufferNode")
        << "no available write buffer";
    return nullptr;
  }
  const uint32_t grant = std::min(requested, budget);
  // A stream can send its remainder later, but a shortened datagram would be a different message.
  // With 1000 bytes of budget and 1500 requested, a stream gets a 1000-byte node and a datagram
  // gets null.
  if (status.kind == kSocketKindDatagram && grant < requested) {
    SOCKET_LOG_DEBUG(status.fd, "TolmSocketBufferPool::AllocateSendBufferNode")
        << "no available buffer for datagram node, allocate_buffer_len=" << grant
        << ", req_data_len=" << requested;
    return nullptr;
  }
  return std::make_unique<SendBufferNode>(grant);
}

void TolmSocketBufferPool::ReleaseSendBufferNode(std::unique_ptr<SendBufferNode> node) const {
  node.reset();
}

// Tests the ring's slots, the descriptor's limit and the manager's total, in that order. Only the
// last test reserves bytes, and only its refusal can park the receiver.
bool TolmSocketBufferPool::IsRecvBufferAvailable(int32_t fd, uint32_t ring_buffer_count,
                                                 uint32_t ring_buffer_size, uint32_t data_len,
                                                 const PausedReceiver* paused) {
  if (ring_buffer_count >= kMaxRingNodes) {
    SOCKET_LOG_INFO(fd, "TolmSocketBufferPool::IsRecvBufferAvailable")
        << "no recv buffer available,  ring_buffer_count = " << ring_buffer_count;
    return false;
  }
  const uint32_t per_fd = max_recv_buffer_per_fd_.load();
  // Widened to 64 bits so that a large |data_len| cannot wrap the sum and pass the test.
  if (static_cast<uint64_t>(ring_buffer_size) + data_len > per_fd) {
    SOCKET_LOG_DEBUG(fd, "TolmSocketBufferPool::IsRecvBufferAvailable")
        << "no recv buffer available, ring_buffer_size=" << ring_buffer_size
        << ", data_len=" << data_len << ", max_recv_buffer_per_fd_=" << per_fd;
    return false;
  }
  // A failed exchange reloads |total|, so the limit is tested again on the current value and
  // competing sockets cannot reserve past it together.
  uint64_t total = total_recv_consumed_buffer_.load();
  do {
    if (total + data_len > kMaxTotalRecvBuffer) break;
    if (total_recv_consumed_buffer_.compare_exchange_weak(total, total + data_len)) return true;
  } while (true);
  SOCKET_LOG_DEBUG(fd, "TolmSocketBufferPool::IsRecvBufferAvailable")
      << "no recv buffer available, total_recv_consumed_buffer_=" << total
      << ", data_len=" << data_len;
  if (!paused || ring_buffer_count != 0 || !paused->loop) return false;

  // Its own buffer is empty, so its application will not read and resume
  // it: only budget given back by another socket can.
  std::vector<PausedReceiver> resume_now;
  {
    std::lock_guard<std::mutex> guard(paused_mutex_);
    // A receiver refused several times is parked once and so gets one fetch per release.
    const bool known = std::any_of(paused_.begin(), paused_.end(), [&](const PausedReceiver& p) {
      return SameReceiver(p, *paused);
    });
    if (!known) paused_.push_back(*paused);
    // A release may have given the budget back between the refusal and the
    // line above, and found nobody to resume.
    if (total_recv_consumed_buffer_.load() + data_len <= kMaxTotalRecvBuffer)
      resume_now.swap(paused_);
  }
  // Posted after paused_mutex_ is let go, so no message loop is called while the pool holds it.
  // This wakes all parked receivers; one that still does not fit is refused and parked again.
  PostResumes(std::move(resume_now));
  return false;
}

// Lowers the total before taking the parked list, while a refusal joins the list before rereading
// the total. Whichever runs first, one of the two sides sees the other, so a receiver is not left
// parked with budget free. Swapping the order on either side would break this.
void TolmSocketBufferPool::ReleaseRecvBuffer(uint64_t bytes) {
  const uint64_t before = total_recv_consumed_buffer_.fetch_sub(bytes);
  if (before < bytes) {
    SOCKET_LOG_ERROR(0, "TolmSocketBufferPool::ReleaseRecvBuffer")
        << "invalid total_recv_consumed_buffer_=" << before << ", release size=" << bytes;
    total_recv_consumed_buffer_.store(0);
    CHECK(before >= bytes) << "invalid total_recv_consumed_buffer_";
  }
  std::vector<PausedReceiver> receivers;
  {
    std::lock_guard<std::mutex> guard(paused_mutex_);
    receivers.swap(paused_);
  }
  PostResumes(std::move(receivers));
}

// The loop is a plain pointer, so it must still exist when the release comes, even if the receiver
// itself has gone.
void TolmSocketBufferPool::PostResumes(std::vector<PausedReceiver> receivers) {
  for (PausedReceiver& paused : receivers) {
    SOCKET_LOG_DEBUG(paused.fd, "TolmSocketBufferPool::ReleaseRecvBuffer")
        << "resume paused receiver";
    paused.loop->PostTask(FROM_HERE, base::BindOnce(&RunResume, owner_, paused.receiver));
  }
}

size_t TolmSocketBufferPool::paused_receiver_count() {
  std::lock_guard<std::mutex> guard(paused_mutex_);
  return paused_.size();
}

// Up to 204 sockets each keep the full 512000 bytes; 205 get 511500 and 1024 get 102400. A count
// of zero keeps the last limit and avoids dividing by zero.
void TolmSocketBufferPool::UpdateRecvBufferPerFd(uint32_t count) {
  if (count == 0) return;
  max_recv_buffer_per_fd_.store(
      static_cast<uint32_t>(std::min<uint64_t>(kMaxRecvBufferPerFd, kMaxTotalRecvBuffer / count)));
}

void TolmSocketBufferPool::AddSocket() { UpdateRecvBufferPerFd(socket_count_.fetch_add(1) + 1); }

void TolmSocketBufferPool::RemoveSocket() {
  uint32_t count = socket_count_.load();
  do {
    if (count == 0) {
      SOCKET_LOG_ERROR(0, "TolmSocketBufferPool::RemoveSocket") << "invalid socket count=0";
      CHECK(count != 0) << "invalid socket count";
      return;
    }
  } while (!socket_count_.compare_exchange_weak(count, count - 1));
  // A successful exchange leaves |count| at the value it replaced, so the new number of sockets is
  // one less.
  UpdateRecvBufferPerFd(count - 1);
}

}  // namespace net
