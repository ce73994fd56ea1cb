// ImpairmentRelay: a UDP relay on 127.0.0.1 between one client and one
// server, on a thread of its own, that drops, duplicates, reorders and delays
// datagrams. The kernel here has no network-emulation queueing discipline, so
// every impairment of the loopback tests comes from this relay.
//
//   client ──> client-side socket ──> release queue ──> server-side socket ──> server
//   client <── client-side socket <── release queue <── server-side socket <── server
//
// Each direction numbers its datagrams from 0; what happens to datagram i is
// decided by (seed, direction, i) alone, so a run's impairment does not depend
// on timing. Held datagrams wait in a queue ordered by release time; the
// thread waits in poll with the time-out to the next release.
#ifndef TESTS_SUPPORT_IMPAIRMENT_RELAY_H_
#define TESTS_SUPPORT_IMPAIRMENT_RELAY_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace test_support {

struct Impairment {
  // Probabilities per datagram, 0 to 1.
  double drop = 0;
  double duplicate = 0;
  double reorder = 0;
  // Every forwarded datagram waits this long.
  int64_t delay_us = 0;
  // A reordered datagram waits this much longer, so the ones after it overtake.
  int64_t reorder_extra_us = 3000;
};

// What the relay does with one datagram.
struct Decision {
  bool drop = false;
  bool duplicate = false;
  bool reorder = false;
};

class ImpairmentRelay {
 public:
  enum Direction { kToServer = 0, kToClient = 1 };

  struct Stats {
    uint64_t received = 0;
    uint64_t dropped = 0;     // by the seeded decision
    uint64_t blackholed = 0;  // while the blackhole was on
    uint64_t duplicated = 0;
    uint64_t reordered = 0;
    uint64_t sent = 0;
    uint64_t send_failures = 0;
  };

  // Forwards to 127.0.0.1:|server_port|.
  ImpairmentRelay(uint16_t server_port, uint64_t seed, const Impairment& to_server,
                  const Impairment& to_client);
  ~ImpairmentRelay();
  ImpairmentRelay(const ImpairmentRelay&) = delete;
  ImpairmentRelay& operator=(const ImpairmentRelay&) = delete;

  // Opens the sockets and starts the thread; false when a socket could not be
  // made (nothing runs then).
  bool Start();

  // The port the client sends to.
  uint16_t client_side_port() const { return client_side_port_; }
  // The port the server currently sees as its peer's.
  uint16_t server_side_port() const { return server_side_port_.load(); }

  // While on, every datagram of both directions is discarded on arrival.
  void SetBlackhole(bool on) { blackhole_.store(on); }

  // Moves the server-facing side to a fresh socket, so the server sees its
  // peer change port. The first datagram towards the server released after
  // the move is held back and leaves from the old port once |overtaken_by|
  // datagrams have left from the new one (or 500 ms passed): a late packet
  // from the address the peer left. The old socket stays open and still
  // forwards what the server sends there. One move per relay: false for a
  // second one, or when no socket could be made.
  bool SwitchServerSidePort(int overtaken_by = 4);

  Stats stats(Direction direction) const;
  // Waits until |count| datagrams of |direction| have arrived at the relay
  // (whatever became of them); false at the deadline.
  bool WaitForReceived(Direction direction, uint64_t count, int deadline_ms);
  // Whether the held-back datagram has left from the old port.
  bool held_back_released() const;
  // Datagrams the server sent to the old port after the held-back one left:
  // a server that moved back to the old address sends here.
  uint64_t received_on_old_port_after_release() const;

  // The seeded decision for datagram |index| of |direction|.
  static Decision Decide(const Impairment& impairment, uint64_t seed, Direction direction,
                         uint64_t index);

 private:
  void Run();

  const uint16_t server_port_;
  const uint64_t seed_;
  const Impairment impairment_[2];

  int wake_fd_ = -1;
  int client_side_fd_ = -1;
  uint16_t client_side_port_ = 0;
  std::atomic<uint16_t> server_side_port_{0};
  std::atomic<bool> blackhole_{false};
  std::atomic<bool> stop_{false};

  mutable std::mutex mu_;
  std::condition_variable arrived_;
  // Guarded by mu_: a socket handed to the thread by SwitchServerSidePort.
  int pending_server_side_fd_ = -1;
  int overtaken_by_ = 0;
  bool switched_ = false;
  Stats stats_[2];
  bool held_back_released_ = false;
  uint64_t old_port_after_release_ = 0;

  std::thread thread_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_IMPAIRMENT_RELAY_H_
