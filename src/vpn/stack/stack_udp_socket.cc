/*
 * Moves UDP datagrams between raw IPv4 packets and a delegate by way of one control block of the
 * stack. WriteDataIn feeds whole packets to the interface, and the stack hands received payloads
 * to udp_recv_cb, which copies them for the delegate. The other way, PayloadBuffer checks and
 * copies a payload before SendData or SendDataTo gives it to the block. The block is owned from
 * construction until Close, after which sends do nothing.
 */
#include "vpn/stack/stack_udp_socket.h"

#include <arpa/inet.h>

#include "base/logging.h"
#include "engine/registered_parameters.h"
#include "vpn/flow_session.h"
#include "vpn/tcpip/core/netif.h"
#include "vpn/tcpip/core/pbuf.h"
#include "vpn/tcpip/core/stack_state.h"
#include "vpn/tcpip/core/udp.h"
#include "vpn/vpn_data.h"

namespace net {

namespace {

// Stack buffers carry 16-bit lengths.
constexpr uint32_t kMaxLength = 65535;

// inet_addr returns network byte order, which is how ip_addr_t stores an address, so no swap is
// needed.
tcpip::ip_addr_t ToAddress(const std::string& text) {
  return tcpip::ip_addr_t{inet_addr(text.c_str())};
}

}  // namespace

StackUdpSocket::StackUdpSocket(StackUdpSocketDelegate* delegate, tcpip::udp_pcb* pcb, int32_t id)
    : delegate_(delegate), pcb_(pcb), id_(id) {
  // The stack keeps this raw pointer as the callback's argument, so the block has to be removed
  // before the object goes; the destructor does that through Close.
  tcpip::udp_recv(pcb, udp_recv_cb, this);
}

StackUdpSocket::~StackUdpSocket() { Close(); }

StackUdpSocket* StackUdpSocket::CreateSocket(int32_t id, StackUdpSocketDelegate* delegate,
                                             const FlowSession& session) {
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "StackUdpSocket::CreateSocket id=%d session:%s", id,
                 session.description().c_str());
  tcpip::udp_pcb* pcb = tcpip::udp_new();
  if (!pcb) return nullptr;
  // The ends are reversed on purpose of direction: a flow from port 5000 to port 53 is bound to 53
  // and connected to 5000.
  const tcpip::ip_addr_t dest = ToAddress(session.dest_host());
  tcpip::err_t ret = tcpip::udp_bind(pcb, &dest, static_cast<uint16_t>(session.dest_port()));
  // A failed bind or connect stops the process; a null return covers only udp_new failing.
  CHECK(ret == tcpip::ERR_OK);
  const tcpip::ip_addr_t source = ToAddress(session.source_host());
  ret = tcpip::udp_connect(pcb, &source, static_cast<uint16_t>(session.source_port()));
  CHECK(ret == tcpip::ERR_OK);
  return new StackUdpSocket(delegate, pcb, id);
}

StackUdpSocket* StackUdpSocket::CreateBoundSocket(int32_t id, StackUdpSocketDelegate* delegate,
                                                  const std::string& address, uint16_t port) {
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "StackUdpSocket::CreateBoundSocket id=%d %s:%u", id,
                 address.c_str(), port);
  tcpip::udp_pcb* pcb = tcpip::udp_new();
  if (!pcb) return nullptr;
  const tcpip::ip_addr_t local = ToAddress(address);
  tcpip::err_t ret = tcpip::udp_bind(pcb, &local, port);
  CHECK(ret == tcpip::ERR_OK);
  return new StackUdpSocket(delegate, pcb, id);
}

void StackUdpSocket::WriteDataIn(const std::shared_ptr<VpnData>& packet) {
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "StackUdpSocket::WriteDataIn id=%d length=%u", id_,
                 packet->length());
  // Tested before the 16-bit casts below, which would turn a length of 65536 into 0.
  if (packet->length() > kMaxLength || packet->length() == 0) {
    LOG(INFO) << "StackUdpSocket::WriteDataIn length " << packet->length() << " dropped";
    return;
  }
  tcpip::pbuf* p = tcpip::pbuf_alloc(tcpip::PBUF_RAW, static_cast<uint16_t>(packet->length()),
                                     tcpip::PBUF_RAM);
  if (!p) return;
  tcpip::pbuf_take(p, packet->data(), static_cast<uint16_t>(packet->length()));
  tcpip::netif* nif = tcpip::stack_state().netif_list;
  // The buffer is given away here and must not be touched or freed afterwards. pcb_ plays no part
  // in this method.
  nif->input(p, nif);
}

// Owns |p| and frees it once copied; |addr| and |port| are the sender's.
void StackUdpSocket::udp_recv_cb(void* arg, tcpip::udp_pcb*, tcpip::pbuf* p,
                                 const tcpip::ip_addr_t* addr, uint16_t port) {
  auto* socket = static_cast<StackUdpSocket*>(arg);
  char text[32];
  in_addr a{};
  a.s_addr = addr->addr;
  inet_ntop(AF_INET, &a, text, sizeof(text));
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "udp_recv_cb id=%d recvfrom  %s :%u", socket->id_, text, port);
  // tot_len covers the whole chain, so a payload spread over several buffers ends up in one flat
  // copy.
  auto copy = std::make_shared<VpnData>(p->tot_len);
  tcpip::pbuf_copy_partial(p, copy->data(), p->tot_len, 0);
  tcpip::pbuf_free(p);
  // Comes last: the buffer is already freed, and the socket is not read again after the delegate
  // returns.
  if (socket->delegate_) socket->delegate_->ReadStackSocket(socket->id_, std::move(copy), text, port);
}

// The limit is 65535 - 28 = 65507 bytes, leaving room for a 20-byte IP and an 8-byte UDP header in
// a 16-bit total length. An empty payload passes. The caller must free the result.
tcpip::pbuf* StackUdpSocket::PayloadBuffer(const std::shared_ptr<VpnData>& payload) {
  if (!pcb_) return nullptr;
  // Nothing is cut: a datagram that does not fit is dropped whole.
  if (payload->length() > kMaxLength - 28) {
    LOG(INFO) << "StackUdpSocket::SendData length " << payload->length() << " dropped";
    return nullptr;
  }
  // PBUF_TRANSPORT keeps space in front of the payload for the headers added further down.
  tcpip::pbuf* p = tcpip::pbuf_alloc(tcpip::PBUF_TRANSPORT,
                                     static_cast<uint16_t>(payload->length()), tcpip::PBUF_RAM);
  if (!p) {
    LOG(INFO) << "StackUdpSocket::SendData warning:pub is null";
    return nullptr;
  }
  tcpip::pbuf_take(p, payload->data(), static_cast<uint16_t>(payload->length()));
  return p;
}

void StackUdpSocket::SendData(const std::shared_ptr<VpnData>& payload) {
  tcpip::pbuf* p = PayloadBuffer(payload);
  if (!p) return;
  tcpip::udp_send(pcb_, p);
  // Sending does not take the buffer over, so it is released here whatever the result.
  tcpip::pbuf_free(p);
}

void StackUdpSocket::SendDataTo(const std::shared_ptr<VpnData>& payload,
                                const std::string& address, uint16_t port) {
  tcpip::pbuf* p = PayloadBuffer(payload);
  if (!p) return;
  const tcpip::ip_addr_t dest = ToAddress(address);
  tcpip::udp_sendto(pcb_, p, &dest, port);
  tcpip::pbuf_free(p);
}

// Clearing pcb_ makes a second call, or the destructor after an explicit Close, do nothing.
void StackUdpSocket::Close() {
  if (!pcb_) return;
  tcpip::udp_remove(pcb_);
  pcb_ = nullptr;
}

}  // namespace net
