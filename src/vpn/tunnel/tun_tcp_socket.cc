/*
 * Bridges one accepted stack flow to a tunnel, with flow control in both directions. Received
 * chunks wait in a queue until the tunnel asks, then go up as one block while the stack's window
 * opens by the same amount. Written bytes are counted until acknowledged, and the tunnel hears of
 * it when the count reaches zero. Stack notifications are posted to the loop rather than passed
 * straight to the delegate, so the delegate is not re-entered from inside the stack. A graceful
 * close waits for the written count, and an idle timer ends half-closed flows that have gone
 * quiet.
 */
#include "vpn/tunnel/tun_tcp_socket.h"

#include <algorithm>
#include <cstring>

#include "base/logging.h"
#include "base/message_loop.h"
#include "vpn/tunnel/tunnel_log.h"
#include "vpn/vpn_data.h"

namespace net {

namespace {

// Read each time the timer is armed or fires, so a changed value also applies to a check that is
// already pending.
std::atomic<int64_t> g_half_closed_idle_ms{kHalfClosedIdleMs};

}  // namespace

void TUNTCPSocket::SetHalfClosedIdleForTesting(base::TimeDelta idle) {
  g_half_closed_idle_ms.store(idle.InMilliseconds());
}

std::shared_ptr<TUNTCPSocket> TUNTCPSocket::Create(std::shared_ptr<TSTCPSocket> stack) {
  // The constructor is private, so make_shared cannot be used. Shared ownership is required:
  // weak() relies on shared_from_this().
  return std::shared_ptr<TUNTCPSocket>(
      new TUNTCPSocket(std::move(stack), base::MessageLoop::current()));
}

TUNTCPSocket::TUNTCPSocket(std::shared_ptr<TSTCPSocket> stack, base::MessageLoop* loop)
    : loop_(loop), stack_(std::move(stack)), last_activity_(base::TimeTicks::Now()) {
  stack_->set_delegate(this);
}

TUNTCPSocket::~TUNTCPSocket() {
  VPN_DEBUG_LOG("TUNTCPSocket::~TUNTCPSocket", "");
  pending_read_data_.clear();
  if (stack_->delegate() == this) stack_->set_delegate(nullptr);
}

bool TUNTCPSocket::isConnected() { return stack_->isConnected(); }
std::string TUNTCPSocket::sourceIPAddress() { return stack_->sourceHost(); }
uint16_t TUNTCPSocket::sourcePort() { return stack_->sourcePort(); }
std::string TUNTCPSocket::destinationIPAddress() { return stack_->destinationHost(); }
uint16_t TUNTCPSocket::destinationPort() { return stack_->destinationPort(); }

// The flow was already accepted by the stack, so there is nothing to connect; a call is a
// programming error and stops the process.
void TUNTCPSocket::connectTo(const std::string&, uint16_t) { CHECK(0 && "logical error "); }

int32_t TUNTCPSocket::write(std::shared_ptr<VpnData> data) {
  const int32_t length = data ? static_cast<int32_t>(data->length()) : 0;
  // Counted before the hand-over, so an acknowledgement cannot be subtracted before its bytes were
  // added. The length is taken first because data is moved away below.
  remain_write_length_ += length;
  last_activity_ = base::TimeTicks::Now();
  stack_->writeData(std::move(data));
  return length;
}

void TUNTCPSocket::readData() {
  // The request is remembered even if nothing is queued; didReadData then schedules the hand-on
  // when bytes arrive. read_scheduled_ folds repeated calls into one pending task.
  read_requested_.store(true);
  if (read_scheduled_.exchange(true)) return;
  AsynCall(loop_, weak(), &TUNTCPSocket::HandleDidReadData);
}

void TUNTCPSocket::didReadData(std::shared_ptr<VpnData> data, TSTCPSocket*) {
  VPN_DEBUG_LOG("TUNTCPSocket::didReadData", "");
  if (!data || data->length() == 0) return;
  total_need_read_data_size_ += static_cast<int32_t>(data->length());
  pending_read_data_.push_back(std::move(data));
  last_activity_ = base::TimeTicks::Now();
  if (read_requested_.load() && !read_scheduled_.exchange(true)) {
    AsynCall(loop_, weak(), &TUNTCPSocket::HandleDidReadData);
  }
}

void TUNTCPSocket::HandleDidReadData() {
  VPN_DEBUG_LOG("TUNTCPSocket::HandleDidReadData", "");
  // Cleared before the queue is processed, so a readData() made by the delegate during the hand-on
  // posts a new task instead of being swallowed.
  read_scheduled_.store(false);
  checkReadData();
  checkStatus();
}

// Joins whole chunks from the front of the queue into one block. With chunks of 200000 and 100000
// bytes the limit is 262144: the first fits, the second would make 300000, so 200000 bytes go up
// and 100000 stay for the next request.
void TUNTCPSocket::checkReadData() {
  VPN_DEBUG_LOG("TUNTCPSocket::checkReadData", " total_need_read_data_size=%d",
                total_need_read_data_size_);
  const uint32_t limit =
      std::min<uint32_t>(static_cast<uint32_t>(total_need_read_data_size_), kMaxHandOnBytes);
  VPN_DEBUG_LOG("TUNTCPSocket::checkReadData", " total_need_read_data_size=%d dataCnt=%u",
                total_need_read_data_size_, limit);
  uint32_t taken = 0;
  size_t chunks = 0;
  for (const auto& chunk : pending_read_data_) {
    if (taken + chunk->length() > limit) break;
    taken += chunk->length();
    ++chunks;
  }
  std::shared_ptr<VpnData> block;
  if (chunks > 0) {
    // One block answers one request. It is cleared only when there is a block, so a request that
    // met an empty queue stays open, and before didRead, so a new request made there survives.
    read_requested_.store(false);
    block = std::make_shared<VpnData>(taken);
    uint32_t at = 0;
    for (size_t i = 0; i < chunks; ++i) {
      memcpy(block->data() + at, pending_read_data_.front()->data(),
             pending_read_data_.front()->length());
      at += pending_read_data_.front()->length();
      pending_read_data_.pop_front();
    }
  }
  total_need_read_data_size_ -= static_cast<int32_t>(taken);
  // The window opens only by what left the queue, which makes a slow tunnel slow the sending
  // application down.
  stack_->updateRxWindow(taken);
  if (block && delegate_) delegate_->didRead(std::move(block), this);
}

// Reports once everything is acknowledged, not for each write: after writes of 1000 and 500 bytes,
// an acknowledgement of 1000 leaves 500 and stays silent, and the next 500 posts the report.
void TUNTCPSocket::didWriteData(uint32_t length, TSTCPSocket*) {
  VPN_DEBUG_LOG("TUNTCPSocket::didWriteData", "");
  remain_write_length_ -= static_cast<int32_t>(length);
  if (remain_write_length_ > 0) return;
  AsynCall(loop_, weak(), &TUNTCPSocket::HandleDidWriteData);
}

void TUNTCPSocket::HandleDidWriteData() {
  VPN_DEBUG_LOG("TUNTCPSocket::HandleDidWriteData", "");
  if (delegate_) delegate_->didWrite(nullptr, this);
  // A close requested while bytes were outstanding is completed here.
  checkStatus();
}

void TUNTCPSocket::localDidClose(TSTCPSocket*) {
  VPN_DEBUG_LOG("TUNTCPSocket::localDidClose", "");
  AsynCall(loop_, weak(), &TUNTCPSocket::HandlelocalDidClose);
}

void TUNTCPSocket::HandlelocalDidClose() {
  VPN_DEBUG_LOG("TUNTCPSocket::HandlelocalDidClose", " remainWriteLength=%d",
                remain_write_length_);
  local_ready_to_close_ = true;
  last_activity_ = base::TimeTicks::Now();
  // At most one check is pending at a time. The idle period counts from the half-close, since
  // last_activity_ was just reset.
  if (!idle_check_posted_) {
    idle_check_posted_ = true;
    std::weak_ptr<TUNTCPSocket> self = weak();
    loop_->PostDelayedTask(
        FROM_HERE,
        base::BindOnce(
            [](std::weak_ptr<TUNTCPSocket> w) {
              if (auto s = w.lock()) s->CheckHalfClosedIdle();
            },
            self),
        base::TimeDelta::FromMilliseconds(g_half_closed_idle_ms.load()));
  }
  checkStatus();
}

void TUNTCPSocket::CheckHalfClosedIdle() {
  idle_check_posted_ = false;
  if (!stack_->isConnected()) return;
  const base::TimeDelta idle = base::TimeTicks::Now() - last_activity_;
  const base::TimeDelta bound = base::TimeDelta::FromMilliseconds(g_half_closed_idle_ms.load());
  if (idle >= bound) {
    LOGITEM_PRINTF(oxa::channel::vpn_Infor(),
                   "TUNTCPSocket::CheckHalfClosedIdle half-closed flow %s:%u idle for %lld ms, "
                   "closed",
                   destinationIPAddress().c_str(), destinationPort(),
                   static_cast<long long>(idle.InMilliseconds()));
    forceDisconnect();
    return;
  }
  // Traffic moved since the timer was armed, so wait only for the rest: with a bound of 120000 ms
  // and the last byte 50000 ms ago, the next check comes in 70000 ms.
  idle_check_posted_ = true;
  std::weak_ptr<TUNTCPSocket> self = weak();
  loop_->PostDelayedTask(FROM_HERE,
                         base::BindOnce(
                             [](std::weak_ptr<TUNTCPSocket> w) {
                               if (auto s = w.lock()) s->CheckHalfClosedIdle();
                             },
                             self),
                         bound - idle);
}

void TUNTCPSocket::socketDidClose(TSTCPSocket*) {
  VPN_DEBUG_LOG("TUNTCPSocket::socketDidClose", "");
  AsynCall(loop_, weak(), &TUNTCPSocket::HandleSocketDidClose);
}

void TUNTCPSocket::socketDidReset(TSTCPSocket* socket) {
  VPN_DEBUG_LOG("TUNTCPSocket::socketDidReset", "");
  socketDidClose(socket);
}

void TUNTCPSocket::socketDidAbort(TSTCPSocket* socket) {
  VPN_DEBUG_LOG("TUNTCPSocket::socketDidAbort", "");
  socketDidClose(socket);
}

void TUNTCPSocket::HandleSocketDidClose() {
  VPN_DEBUG_LOG("TUNTCPSocket::HandleSocketDidClose", "");
  // The delegate is detached before it is told, so a reset followed by a close is reported once
  // and no later read or write event reaches it.
  TCPStreamSocketDelegate* delegate = delegate_;
  delegate_ = nullptr;
  if (delegate) delegate->didDisconnectWith(this);
}

// Graceful close: a connected flow closes at once if nothing is unacknowledged, otherwise when the
// last acknowledgement is handled. A flow already down is reported directly, inside this call.
void TUNTCPSocket::disconnect() {
  const bool connected = stack_->isConnected();
  VPN_DEBUG_LOG("TUNTCPSocket::disconnect", " isConnected=%d", connected);
  if (connected) {
    close_after_writing_ = true;
    checkStatus();
  } else if (delegate_) {
    delegate_->didDisconnectWith(this);
  }
}

// For a connected flow only the stack is closed here; the delegate is told by HandleSocketDidClose
// once the stack notifies. Otherwise it is told inside this call.
void TUNTCPSocket::forceDisconnect() {
  if (stack_->isConnected()) {
    stack_->close();
  } else if (delegate_) {
    delegate_->didDisconnectWith(this);
  }
}

void TUNTCPSocket::checkStatus() {
  VPN_DEBUG_LOG("TUNTCPSocket::checkStatus",
                "%s:%u localReadyToClose=%d closeAfterWriting=%d remainWriteLength=%d "
                "pendingReadData.empty()=%d",
                destinationIPAddress().c_str(), destinationPort(), local_ready_to_close_,
                close_after_writing_, remain_write_length_, pending_read_data_.empty());
  // The answer of a half-closed flow is still delivered: only the tunnel's
  // close, once everything written was acknowledged, ends the flow here.
  if (close_after_writing_ && remain_write_length_ <= 0) forceDisconnect();
}

}  // namespace net
