/*
 * One TCP connection of the stack is presented to a delegate as a socket. Received bytes go
 * through recved to the delegate, which later reopens the window with updateRxWindow. Outgoing
 * bytes are queued by writeData and moved by tryDequeuePendingData as far as the send buffer
 * allows, with another attempt after each sent callback. pcb_ is the state they share: it is null
 * once the connection was closed, detached or lost, and the public operations then do nothing.
 * There is no lock, so everything must run on the thread that runs the stack.
 */
#include "vpn/stack/stack_ts_tcp_socket.h"

#include <arpa/inet.h>

#include <algorithm>

#include "base/logging.h"
#include "engine/registered_parameters.h"
#include "vpn/tcpip/core/pbuf.h"
#include "vpn/tcpip/core/tcp.h"
#include "vpn/tcpip/port/sys_arch.h"
#include "vpn/vpn_data.h"

namespace net {

namespace {

// A stack write takes at most this much.
constexpr uint32_t kMaxWrite = 65535;

std::string AddressText(const tcpip::ip_addr_t& addr) {
  char text[64];
  in_addr a{};
  a.s_addr = addr.addr;
  return inet_ntop(AF_INET, &a, text, sizeof(text)) ? std::string(text) : std::string();
}

// Detach clears the argument, so a null here means a callback fired for a socket that had let go.
// The second check catches a connection other than the one this socket holds.
StackTSTCPSocket* Checked(void* arg, tcpip::tcp_pcb* tpcb) {
  CHECK(arg != nullptr);
  auto* socket = static_cast<StackTSTCPSocket*>(arg);
  CHECK(socket->pcb() == tpcb);
  return socket;
}

}  // namespace

StackTSTCPSocket::StackTSTCPSocket(tcpip::tcp_pcb* pcb, int32_t id) : pcb_(pcb), id_(id) {
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "StackTSTCPSocket::StackTSTCPSocket id=%d", id);
  // The stack plays the server towards the device, so the pcb's remote end is the flow's source
  // and its local end is the destination the device asked for.
  source_port_ = pcb->remote_port;
  destination_port_ = pcb->local_port;
  source_host_ = AddressText(pcb->remote_ip);
  destination_host_ = AddressText(pcb->local_ip);
  // The stack keeps a plain pointer to this object, so the callbacks must be cleared before it is
  // destroyed.
  tcpip::tcp_arg(pcb, this);
  tcpip::tcp_recv(pcb, stack_tcp_recv_cb);
  tcpip::tcp_sent(pcb, stack_tcp_sent_cb);
  tcpip::tcp_err(pcb, stack_tcp_err_cb);
}

StackTSTCPSocket::~StackTSTCPSocket() {
  if (pcb_) {
    tcpip::tcp_pcb* pcb = pcb_;
    // Detaching first keeps a later abort from calling back into an object that is being
    // destroyed; the pcb is saved because Detach sets pcb_ to null. Unlike close, this path does
    // not tell the delegate.
    Detach();
    if (tcpip::tcp_close(pcb) != tcpip::ERR_OK) tcpip::tcp_abort(pcb);
  }
}

// Needs a non-null pcb_. Data still queued is discarded, and the connection itself is neither
// closed nor reset.
void StackTSTCPSocket::Detach() {
  tcpip::tcp_arg(pcb_, nullptr);
  tcpip::tcp_recv(pcb_, nullptr);
  tcpip::tcp_sent(pcb_, nullptr);
  tcpip::tcp_err(pcb_, nullptr);
  pcb_ = nullptr;
  pending_.clear();
  head_offset_ = 0;
}

bool StackTSTCPSocket::isOpen() const { return pcb_ != nullptr; }

bool StackTSTCPSocket::isConnected() const { return isOpen() && pcb_->state != tcpip::CLOSED; }

size_t StackTSTCPSocket::pending_bytes() const {
  size_t n = 0;
  for (const auto& d : pending_) n += d->length();
  // head_offset_ is the part of the first entry already given to the stack. Entries of 1,000 and
  // 500 bytes with an offset of 300 leave 1,200; an empty queue has offset 0.
  return n - head_offset_;
}

tcpip::err_t StackTSTCPSocket::stack_tcp_recv_cb(void* arg, tcpip::tcp_pcb* tpcb, tcpip::pbuf* p,
                                                 tcpip::err_t err) {
  CHECK(err == tcpip::ERR_OK);
  Checked(arg, tpcb)->recved(p);
  return tcpip::ERR_OK;
}

tcpip::err_t StackTSTCPSocket::stack_tcp_sent_cb(void* arg, tcpip::tcp_pcb* tpcb, uint16_t len) {
  Checked(arg, tpcb)->didSend(len);
  return tcpip::ERR_OK;
}

void StackTSTCPSocket::stack_tcp_err_cb(void* arg, tcpip::err_t err) {
  CHECK(arg != nullptr);
  static_cast<StackTSTCPSocket*>(arg)->errored(err);
}

void StackTSTCPSocket::recved(tcpip::pbuf* chain) {
  // A null chain means the device has finished sending. pcb_ stays set, so data can still be
  // written until the socket is closed.
  if (chain == nullptr) {
    LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "StackTSTCPSocket::recved total len= 0");
    if (delegate_) delegate_->localDidClose(this);
    return;
  }
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "StackTSTCPSocket::recved total len=%u", chain->tot_len);
  auto copy = std::make_shared<VpnData>(chain->tot_len);
  tcpip::pbuf_copy_partial(chain, copy->data(), chain->tot_len, 0);
  // The callback owns the chain and has to free it, after the copy is made.
  tcpip::pbuf_free(chain);
  // The receive window opens when the delegate says the data moved on.
  if (delegate_) delegate_->didReadData(std::move(copy), this);
}

void StackTSTCPSocket::updateRxWindow(uint32_t length) {
  if (!isOpen()) return;
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "StackTSTCPSocket::updateRxWindow total len=%u", length);
  // The stack asserts that the window never passes 65,535.
  tcpip::tcp_recved(pcb_, length);
}

void StackTSTCPSocket::writeData(std::shared_ptr<VpnData> data) {
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "StackTSTCPSocket::writeData dataCount=%u",
                 data ? data->length() : 0);
  if (!isOpen() || !data || data->length() == 0) return;
  // Queued even when there is room, so that new data cannot overtake data already waiting.
  enqueueData(std::move(data));
  tryDequeuePendingData();
}

void StackTSTCPSocket::enqueueData(std::shared_ptr<VpnData> data) {
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "StackTSTCPSocket::enqueueData");
  if (data->length() <= kMaxWrite) {
    pending_.push_back(std::move(data));
    return;
  }
  // The pieces fit the 16-bit length of tcp_write: 150,000 bytes become 65,535, 65,535 and 18,930.
  for (uint32_t off = 0; off < data->length(); off += kMaxWrite) {
    const uint32_t n = std::min(kMaxWrite, data->length() - off);
    pending_.push_back(std::make_shared<VpnData>(data->data() + off, n, true));
  }
}

void StackTSTCPSocket::tryDequeuePendingData() {
  if (!isOpen()) return;
  uint32_t room = tcpip::tcp_sndbuf(pcb_);
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "StackTSTCPSocket::tryDequeuePendingData capactity=%u", room);
  bool wrote = false;
  while (!pending_.empty() && room > 0) {
    const std::shared_ptr<VpnData>& head = pending_.front();
    // As much of the head as the send buffer takes; the rest stays first.
    const uint32_t n = std::min(head->length() - head_offset_, room);
    // With 1,000 bytes at the head and room for 600, this writes 600 and a later call writes the
    // other 400. The copy flag lets the entry be released as soon as it is used up. On an error
    // the head and its offset stay unchanged for the next attempt.
    if (tcpip::tcp_write(pcb_, head->data() + head_offset_, static_cast<uint16_t>(n),
                         tcpip::TCP_WRITE_FLAG_COPY) != tcpip::ERR_OK)
      break;
    wrote = true;
    head_offset_ += n;
    if (head_offset_ == head->length()) {
      pending_.pop_front();
      head_offset_ = 0;
    }
    room = tcpip::tcp_sndbuf(pcb_);
  }
  // Called once after the loop, so that several small entries can share a segment.
  if (wrote) tcpip::tcp_output(pcb_);
}

void StackTSTCPSocket::didSend(uint32_t length) {
  // The delegate may close this socket; the queue is tried only if not.
  if (delegate_) delegate_->didWriteData(length, this);
  tryDequeuePendingData();
}

void StackTSTCPSocket::close() {
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "StackTSTCPSocket::close");
  // A repeated close ends here, so the delegate hears of it once.
  if (!isOpen()) return;
  tcpip::tcp_pcb* pcb = pcb_;
  Detach();
  // With the callbacks cleared the stack finishes or resets the connection
  // on its own; a FIN that cannot be queued would leave it open for ever.
  if (tcpip::tcp_close(pcb) != tcpip::ERR_OK) tcpip::tcp_abort(pcb);
  // Told last, when isOpen already returns false.
  if (delegate_) delegate_->socketDidClose(this);
}

// Detach cannot be used here because it would write to the freed pcb. Only a reset or an abort is
// passed to the delegate; other errors are just logged.
void StackTSTCPSocket::errored(int8_t error) {
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "StackTSTCPSocket::errored error=%d", error);
  // The stack has freed the connection already.
  pcb_ = nullptr;
  pending_.clear();
  head_offset_ = 0;
  if (!delegate_) return;
  if (error == tcpip::ERR_RST) {
    delegate_->socketDidReset(this);
  } else if (error == tcpip::ERR_ABRT) {
    delegate_->socketDidAbort(this);
  }
}

}  // namespace net
