/*
 * WritePacket copies a device packet into a pbuf and feeds it to the stack's interface. Segments
 * the stack sends come back through outputPCB, which copies them for the writer, and new
 * connections arrive in tcpAcceptFn, which builds a flow socket and reports it to the handler.
 * init_local_protocol has to run before Start, which needs an initialised stack. outputPCB gets no
 * object argument and finds its instance through _call_param, whereas tcpAcceptFn gets it from the
 * listener and checks that the two agree.
 */
#include "vpn/stack/stack_tcp_implement.h"

#include "base/logging.h"
#include "engine/registered_parameters.h"
#include "vpn/stack/stack_ts_tcp_socket.h"
#include "vpn/tcpip/core/init.h"
#include "vpn/tcpip/core/netif.h"
#include "vpn/tcpip/core/pbuf.h"
#include "vpn/tcpip/core/stack_state.h"
#include "vpn/tcpip/core/tcp.h"
#include "vpn/tcpip/port/sys_arch.h"
#include "vpn/vpn_data.h"
#include "vpn/vpn_seams.h"

namespace net {

namespace {

void StackDebugSink(const char* line) { LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "%s", line); }

}  // namespace

stack_tcp_implement* stack_tcp_implement::_call_param = nullptr;

stack_tcp_implement::stack_tcp_implement() { _call_param = this; }

stack_tcp_implement::~stack_tcp_implement() {
  // Cleared only if it still points here, so destroying an older instance does not cut off a newer
  // one.
  if (_call_param == this) _call_param = nullptr;
}

void stack_tcp_implement::init_local_protocol(NewConnectionHandlerIf* handler,
                                              VpnPacketOutputIf* writer) {
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "stack_tcp_implement::init_local_protocol");
  handler_ = handler;
  writer_ = writer;
  // Set first, so that lines printed during stack_init reach the log too.
  tcpip::stack_set_debug_sink(StackDebugSink);
  tcpip::stack_init();
}

void stack_tcp_implement::Start() {
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "stack_tcp_implement::Start");
  tcpip::tcp_pcb* listen_pcb = tcpip::tcp_new();
  CHECK(listen_pcb);
  const tcpip::ip_addr_t any{0};
  // Address and port stay zero because this one listener has to take flows to every destination.
  tcpip::tcp_bind(listen_pcb, &any, 0);
  // The call replaces the pcb: the one passed in must not be used again, so listener_ is set from
  // the result.
  listen_pcb = tcpip::tcp_listen_with_backlog(listen_pcb, 255);
  CHECK(listen_pcb);
  tcpip::tcp_accept(listen_pcb, tcpAcceptFn);
  listener_ = listen_pcb;
  // tcpAcceptFn casts this argument back to the object.
  tcpip::tcp_arg(listen_pcb, this);
  tcpip::stack_state().netif_list->output = outputPCB;
}

int32_t stack_tcp_implement::WritePacket(const std::shared_ptr<VpnData>& packet) {
  const uint32_t length = packet->length();
  // The upper limit also keeps the uint16_t casts below exact: 65,536 would become 0.
  if (length == 0 || length > 0xFFFF) {
    // No IPv4 packet is that long (or empty): dropped, never retried.
    LOG(INFO) << "stack_tcp_implement::WritePacket length " << length << " dropped";
    return -1;
  }
  tcpip::pbuf* p = tcpip::pbuf_alloc(tcpip::PBUF_RAW, static_cast<uint16_t>(length), tcpip::PBUF_RAM);
  if (!p) {
    LOG(INFO) << "stack pbuf used out !";
    // Zero makes the module interface keep the packet at the head of its list for a later attempt;
    // a negative value would make it discard the packet.
    return 0;
  }
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "stack_tcp_implement::WritePacket count=%u addr=%p", length,
                 static_cast<const void*>(packet->data()));
  // The stack gets its own copy, so the caller may release |packet| on return.
  tcpip::pbuf_take(p, packet->data(), static_cast<uint16_t>(length));
  tcpip::netif* nif = tcpip::stack_state().netif_list;
  nif->input(p, nif);
  return static_cast<int32_t>(length);
}

tcpip::err_t stack_tcp_implement::outputPCB(tcpip::netif*, tcpip::pbuf* chain,
                                            const tcpip::ip_addr_t*) {
  stack_tcp_implement* pStackInterface = _call_param;
  if (!pStackInterface) {
    // The VPN has stopped, yet a connection that outlived it (a flow socket
    // let go after the module) closes: nothing carries its segment now.
    LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "outputPCB after the stack's protocol ended, len=%u dropped",
                   chain->tot_len);
    return tcpip::ERR_OK;
  }
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "outputPCB total len=%u", chain->tot_len);
  // The chain may consist of several pbufs, and tot_len spans them all, so the writer receives one
  // contiguous packet. The chain still belongs to the stack and is not freed here.
  auto copy = std::make_shared<VpnData>(chain->tot_len);
  tcpip::pbuf_copy_partial(chain, copy->data(), chain->tot_len, 0);
  CHECK(pStackInterface->GetWriter());
  pStackInterface->GetWriter()->OutputIpPacket(std::move(copy));
  return tcpip::ERR_OK;
}

tcpip::err_t stack_tcp_implement::Refuse() {
  // Nothing would carry the flow: the stack resets it.
  if (refused_++ % 1000 == 0) {
    LOG(ERROR) << "stack_tcp_implement no flow socket maker, connection refused"
               << (refused_ > 1 ? " count=" + std::to_string(refused_) : std::string());
  }
  return tcpip::ERR_VAL;
}

tcpip::err_t stack_tcp_implement::tcpAcceptFn(void* arg, tcpip::tcp_pcb* newpcb, tcpip::err_t) {
  LOGITEM_PRINTF(oxa::channel::vpn_Debug(), "tcpAcceptFn");
  stack_tcp_implement* pStackInterface = static_cast<stack_tcp_implement*>(arg);
  CHECK(stack_tcp_implement::_call_param == pStackInterface);
  tcpip::tcp_accepted(pStackInterface->listener_);
  if (!pStackInterface->flow_socket_maker_) return pStackInterface->Refuse();
  const int32_t id = pStackInterface->next_id_++;
  auto socket = std::make_shared<StackTSTCPSocket>(newpcb, id);
  std::shared_ptr<TSTCPSocketDelegate> flow = pStackInterface->flow_socket_maker_(socket);
  // Detaching has to come before the error return. Otherwise the socket's destructor would close a
  // connection that the stack is resetting as well.
  if (!flow) {
    // The socket lets go of the connection the stack now resets.
    socket->Detach();
    return pStackInterface->Refuse();
  }
  if (pStackInterface->handler_) pStackInterface->handler_->HandleNewConnection(flow, socket);
  return tcpip::ERR_OK;
}

}  // namespace net
