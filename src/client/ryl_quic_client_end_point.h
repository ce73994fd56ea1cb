// RylQuicClientEndPoint: the client connections of one QUIC engine, keyed by
// connection id. It creates the socket and the client of a new connection,
// starts its handshake, carries out the three resets, forwards probes and
// deletes clients, and passes every client result to the engine's layer
// engine.
//
// The layer engines call it from their control thread; each client's work
// runs on the loop that serves its descriptor. One mutex guards the table
// and, per client, a copy of its loop, descriptor and self endpoint that
// the control thread reads. The mutex is never held while calling out or
// waiting, and no raw client pointer is used off the client's loop: a call
// from another thread takes the client's weak pointer and loop under the
// mutex and posts a task bound to the weak pointer.
#ifndef CLIENT_RYL_QUIC_CLIENT_END_POINT_H_
#define CLIENT_RYL_QUIC_CLIENT_END_POINT_H_

#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <unordered_map>

#include "base/weak_ptr.h"
#include "quic/core/ip_endpoint.h"
#include "quic/core/quic_clock.h"
#include "transport/ryl_quic_client_end_point_if.h"

namespace base {
class MessageLoop;
}

namespace net {

class QuicEngine;
class RylQuicClient;

class RylQuicClientEndPoint : public RylQuicClientEndPointIf {
 public:
  // |engine| is not owned and outlives the endpoint. |clock|, when given,
  // is the time of every client, its alarms' connections and its keys
  // (tests give a fake); the real monotonic clock otherwise.
  explicit RylQuicClientEndPoint(QuicEngine* engine, const QuicClock* clock = nullptr);
  // Deletes the remaining clients, each on its own loop.
  ~RylQuicClientEndPoint() override;
  RylQuicClientEndPoint(const RylQuicClientEndPoint&) = delete;
  RylQuicClientEndPoint& operator=(const RylQuicClientEndPoint&) = delete;

  // --- RylQuicClientEndPointIf ---
  uint64_t createEndpoint(uint64_t connection_id, const IPEndPoint& local, const IPEndPoint& peer,
                          int32_t direction, int32_t index) override;
  int32_t connect(uint64_t connection_id, const ClientConnectRequest& request) override;
  bool FindClient(uint64_t connection_id, IPEndPoint* local) override;
  // GetClientRuntimeLoop under the interface's name.
  base::MessageLoop* GetMessageLoopByConnectionId(uint64_t connection_id) override;
  bool ResetProtocolAndUdp(uint64_t connection_id, const IPEndPoint& local,
                           const IPEndPoint& remote) override;
  bool ResetProtocolOnly(uint64_t connection_id, const IPEndPoint& local,
                         const IPEndPoint& remote) override;
  bool ResetClientUdp(uint64_t connection_id, const IPEndPoint& local,
                      const IPEndPoint& remote) override;
  void SendProbeKeepAliveRequest(uint64_t connection_id) override;
  void RestartLayerOneByPassMode(uint64_t connection_id) override;
  void SendDeleteClientRequest(uint64_t connection_id, int32_t reason) override;

  void SendL1ConnectionClose(uint64_t connection_id);
  base::MessageLoop* GetClientRuntimeLoop(uint64_t connection_id);

  // --- Called by the clients, on their loops ---
  void onEvtConnected(uint64_t connection_id, uint32_t host_id, int32_t fd, uint32_t resume,
                      bool result, int32_t cause);
  void onEvtClosed(uint64_t connection_id, int32_t reason, int32_t fd, uint32_t host_id);
  // A reset changed the client's descriptor or self endpoint.
  void UpdateClientCopy(uint64_t connection_id, const RylQuicClient* client, int32_t fd,
                        const IPEndPoint& self);

  QuicEngine* engine() const { return engine_; }
  const QuicClock* clock() const { return clock_; }
  // The clients in the table now.
  size_t ClientCountForTest();
  // The client of |connection_id|, for a test on that client's loop.
  RylQuicClient* GetClientForTest(uint64_t connection_id);

 private:
  struct Entry {
    std::unique_ptr<RylQuicClient> client;
    base::WeakPtr<RylQuicClient> weak;
    base::MessageLoop* loop = nullptr;
    int32_t fd = 0;
    IPEndPoint self;
    // The host id of the last connection request (0 before one).
    uint32_t host_id = 0;
  };
  // What a control-thread operation may hold of a client.
  struct Handle {
    base::WeakPtr<RylQuicClient> weak;
    // Identity only, never dereferenced off the client's loop.
    const RylQuicClient* client = nullptr;
    base::MessageLoop* loop = nullptr;
    int32_t fd = 0;
    IPEndPoint self;
    uint32_t host_id = 0;
  };
  // A stop asked of a client and not yet reported.
  struct PendingStop {
    const RylQuicClient* client = nullptr;
    uint32_t host_id = 0;
  };

  // False when no client has the id.
  bool Lookup(uint64_t connection_id, Handle* handle);
  // Posts |task| for the client of |connection_id| to its loop; false when
  // none is registered.
  template <typename Task>
  bool PostToClient(uint64_t connection_id, const char* from, Task task);
  // Waits for the socket replacement of kinds 1 and 3; the new descriptor
  // (0 on failure) and port.
  int32_t HandleResetUdp(const Handle& handle, const IPEndPoint& local, uint16_t* port);
  // Kinds 1 and 3: the socket replacement, then the client's reset.
  bool ResetOnNewSocket(const Handle& handle, int32_t kind, uint64_t connection_id,
                        const IPEndPoint& local, const IPEndPoint& remote);
  // On the client's loop, after a close with a program reason.
  void RemoveClient(uint64_t connection_id, const RylQuicClient* client, int32_t reason,
                    uint32_t host_id);
  // Takes the pending stop of |client|; false when none is pending.
  bool TakePendingStop(uint64_t connection_id, const RylQuicClient* client, uint32_t* host_id);
  // Closes a descriptor at the proxy on the loop that serves it, and waits.
  void CloseOnItsLoop(int32_t fd);
  const char* ModeName() const;

  QuicEngine* engine_;
  QuicClock own_clock_;
  const QuicClock* clock_;
  base::MessageLoop* creation_loop_;
  std::mutex mutex_;
  std::unordered_map<uint64_t, Entry> clients_;
  // Stops by the user (10014) asked of a client: whoever removes the client
  // reports it, also a removal for another reason that overtook the delete.
  std::unordered_map<uint64_t, PendingStop> pending_stops_;
  // Every loop a client was registered on; the destructor drains them.
  std::set<base::MessageLoop*> client_loops_;
};

// The transport's client-endpoint maker.
std::unique_ptr<RylQuicClientEndPointIf> MakeRylQuicClientEndPoint(QuicEngine* engine);

}  // namespace net

#endif  // CLIENT_RYL_QUIC_CLIENT_END_POINT_H_
