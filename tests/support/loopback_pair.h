// LoopbackPair: a client and a server QuicConnection over real UDP sockets
// on 127.0.0.1, optionally through the ImpairmentRelay, moving a bulk
// transfer each way and checking it by SHA-256.
//
//   protocol loop of the client's descriptor          "loopback_server" (I/O loop)
//   client QuicConnection                              server QuicConnection
//     RylQuicPacketWriter -> epoll proxy -> low port     test writer -> sendto
//     ClientInput <- epoll proxy <- receive thread       ServerInput <- socket watch
//            \                                                 /
//             `--- 127.0.0.1 UDP --- [ImpairmentRelay] ---- 127.0.0.1 UDP
//
// Both connections use the production connection helper and real alarms,
// AES-GCM at encryption level 0 with one key and one prefix for both
// directions, as the endpoints install them. The client's input does what
// the QUIC client does before its connection sees a datagram: drop public
// resets, check the reserve bits against the marker and clear them. The
// server's input clears the marker too.
//
// Every wait is on events with a deadline: each processed datagram, write
// round and visitor call updates the ends' progress and wakes the waiters.
#ifndef TESTS_SUPPORT_LOOPBACK_PAIR_H_
#define TESTS_SUPPORT_LOOPBACK_PAIR_H_

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "quic/core/quic_connection_stats.h"
#include "quic/core/quic_protocol.h"
#include "quic/core/quic_time.h"
#include "support/impairment_relay.h"

namespace net {
class QuicConnection;
}  // namespace net

namespace test_support {

struct LoopbackPairOptions {
  net::QuicConnectionId connection_id = 0x0102030405060708ULL;
  size_t client_bytes = 0;  // client -> server
  size_t server_bytes = 0;  // server -> client
  bool through_relay = false;
  uint64_t relay_seed = 1;
  Impairment to_server;
  Impairment to_client;
  // ORed into every datagram by both writers and cleared by both inputs; 0
  // as before any server hello.
  uint8_t reserve_bits = 0x80;
  // The client engine's layer: 1 is the device's layer-one road (1252-byte
  // packets); a layer the writer's table does not name lets 1452 through.
  int32_t client_layer = 1;
  // Applied to both connections when not 0 (the writer's limit still holds).
  net::QuicByteCount max_packet_length = 0;
  // Sends the recording visitor's pattern and keeps the SHA-256 of what
  // arrives; off, both ends send zeros and only count (measurements).
  bool verify_content = true;
  net::QuicTime::Delta client_idle_timeout = net::QuicTime::Delta::Infinite();
  bool client_close_on_idle = true;
};

// What one end has seen so far.
struct EndpointProgress {
  bool connected = true;
  int closes = 0;
  net::QuicErrorCode close_error = net::QUIC_NO_ERROR;
  bool close_from_peer = false;
  uint64_t bytes_received = 0;  // contiguous from offset 0
  bool received_all = false;
  std::string received_sha256;  // set once everything arrived
  bool sent_all = false;        // every byte taken by the connection
  net::QuicByteCount bytes_in_flight = 0;
  std::vector<net::QuicErrorCode> timeouts;
  int migrations = 0;
  // The connection's peer port at the start and after each change.
  std::vector<uint16_t> peer_ports;
  int dropped_inputs = 0;  // refused by the input (public reset, marker)
};

class LoopbackPair {
 public:
  explicit LoopbackPair(const LoopbackPairOptions& options);
  // Deletes each connection with its writer on its own loop.
  ~LoopbackPair();
  LoopbackPair(const LoopbackPair&) = delete;
  LoopbackPair& operator=(const LoopbackPair&) = delete;

  // Opens the sockets, starts the relay and the server thread, builds both
  // connections. False, with error() saying why, when something failed.
  bool Start();
  const std::string& error() const { return error_; }

  // Both ends start writing their transfer.
  void StartTransfer();

  // Waits until |done| holds for the two ends' progress; false at the
  // deadline.
  bool WaitUntil(const std::function<bool(const EndpointProgress& client,
                                          const EndpointProgress& server)>& done,
                 int deadline_ms);
  // Both transfers arrived whole and both senders have nothing in flight.
  bool WaitForCompletion(int deadline_ms);

  EndpointProgress client_progress();
  EndpointProgress server_progress();
  // Statistics read on each end's loop.
  net::QuicConnectionStats ClientStats();
  net::QuicConnectionStats ServerStats();
  // The SHA-256 of what each end sends.
  const std::string& client_sha256() const { return client_sha256_; }
  const std::string& server_sha256() const { return server_sha256_; }

  // Runs |task| with the connection on its loop and waits.
  void RunOnClient(const std::function<void(net::QuicConnection*)>& task);
  void RunOnServer(const std::function<void(net::QuicConnection*)>& task);

  // Null without a relay.
  ImpairmentRelay* relay() { return relay_.get(); }
  uint16_t client_port() const;
  uint16_t server_port() const;

  // CPU time of the client's and the server's loop threads so far, in
  // nanoseconds.
  int64_t ClientThreadCpuNs();
  int64_t ServerThreadCpuNs();

 private:
  struct Client;
  struct Server;
  class TransferEndpoint;

  void Notify();

  const LoopbackPairOptions options_;
  std::string error_;
  std::string client_sha256_;
  std::string server_sha256_;

  std::mutex mu_;
  std::condition_variable changed_;
  EndpointProgress progress_[2];

  std::unique_ptr<ImpairmentRelay> relay_;
  std::unique_ptr<Server> server_;
  std::unique_ptr<Client> client_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_LOOPBACK_PAIR_H_
