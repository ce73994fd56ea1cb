// A fresh stack per test on an injected clock, with a scripted peer: the
// test hands packets to ip_input and reads what the interface's output
// would have written.
#ifndef TESTS_VPN_SCRIPTED_STACK_H_
#define TESTS_VPN_SCRIPTED_STACK_H_

#include <cstdint>
#include <map>
#include <vector>

#include "vpn/tcpip/core/tcp.h"
#include "vpn/tcpip_packet.h"

namespace tcpip_test {

class ScriptedStack {
 public:
  // |listen|: open the one listener, whose accept function records each new
  // connection and keeps what it receives (releasing the window when
  // |auto_recved|).
  explicit ScriptedStack(bool listen = true);
  ~ScriptedStack();
  ScriptedStack(const ScriptedStack&) = delete;
  ScriptedStack& operator=(const ScriptedStack&) = delete;

  void Input(const Bytes& packet);
  // Everything written since the last call.
  std::vector<Bytes> Output();
  std::vector<ParsedTcp> TcpOutput();

  // The module's tick: due timeouts, then the re-base.
  void Tick();
  void AdvanceMs(uint64_t ms);
  // Advances 250 ms and ticks, |n| times.
  void Ticks(int n);
  static uint64_t now_us();

  struct Conn {
    net::tcpip::tcp_pcb* pcb = nullptr;
    Bytes received;
    bool fin = false;
    int8_t error = 0;  // from the error callback; 0 none
    bool gone = false;
    uint32_t acked = 0;
  };
  // Accepted connections in order.
  std::vector<Conn*> conns;
  bool auto_recved = true;
  net::tcpip::err_t accept_result = net::tcpip::ERR_OK;
  net::tcpip::tcp_pcb* listener = nullptr;

  // Drives a handshake from 10.8.0.2:|sport| to |dst|:|dport|; returns the
  // accepted connection and the stack's ISN.
  Conn* Connect(uint32_t dst, uint16_t dport, uint16_t sport, uint32_t peer_isn,
                uint32_t* stack_isn, const Bytes& options = MssOption(1460));

  static constexpr uint32_t kPeerAddr = (10u << 24) | (8u << 16) | 2u;

 private:
  static net::tcpip::err_t Accept(void* arg, net::tcpip::tcp_pcb* pcb, net::tcpip::err_t err);
  static net::tcpip::err_t Recv(void* arg, net::tcpip::tcp_pcb* pcb, net::tcpip::pbuf* p,
                                net::tcpip::err_t err);
  static net::tcpip::err_t Sent(void* arg, net::tcpip::tcp_pcb* pcb, uint16_t len);
  static void Err(void* arg, net::tcpip::err_t err);

  std::vector<Bytes> out_;
  std::vector<Conn*> owned_;
};

}  // namespace tcpip_test

#endif  // TESTS_VPN_SCRIPTED_STACK_H_
