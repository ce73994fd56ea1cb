// The real UDP sockets of the layer-one by-pass and the one thread,
// "L1ByPass", that waits for them to become readable and tells its
// callback (the direct socket helper). Sending is a plain sendto on the
// caller's thread.
#ifndef CLIENT_DIRECT_SOCKET_DRIVER_H_
#define CLIENT_DIRECT_SOCKET_DRIVER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <vector>

#include "base/thread.h"
#include "platform/wakeup_event.h"
#include "quic/core/ip_endpoint.h"

namespace net {

// Told on "L1ByPass" about ready sockets.
class DirectSocketDriverCallbackIf {
 public:
  virtual ~DirectSocketDriverCallbackIf() = default;
  virtual void OnUdpDataIn(int32_t socket) = 0;
  // Sockets are only watched for reading; kept for the interface's shape.
  virtual void OnUdpWritable(int32_t socket) = 0;
};

class DirectSocketDriverImplement {
 public:
  // Waits at most this long in one pass, so a failed wake-up delays a new
  // socket by no more than a second.
  static constexpr int kPollTimeoutMs = 1000;

  // Starts "L1ByPass" (256 KiB stack). |callback| is not owned and must
  // outlive the driver.
  explicit DirectSocketDriverImplement(DirectSocketDriverCallbackIf* callback);
  // Only a test destroys a driver: the by-pass keeps its drivers for the
  // process. Ends the loop and joins the thread; closes every socket.
  virtual ~DirectSocketDriverImplement();
  DirectSocketDriverImplement(const DirectSocketDriverImplement&) = delete;
  DirectSocketDriverImplement& operator=(const DirectSocketDriverImplement&) = delete;

  // A UDP socket (close-on-exec, non-blocking, SO_REUSEADDR) bound to
  // |local|; -1 when it cannot be made or bound (logged).
  virtual int32_t CreateUdpSocket(const IPEndPoint& local);
  // Adds the socket to the poll set and wakes the loop, so it is polled at
  // once.
  virtual void WatchRWEvent(int32_t socket);
  // Takes the socket out of the poll set; the loop closes it at the start
  // of its next pass, once the callbacks of the current pass returned, so a
  // descriptor number the kernel hands out again is never read here.
  virtual void CloseSocket(int32_t socket);
  // The sendto result; <= 0 is logged.
  virtual int32_t SendSocketData(int32_t socket, const char* data, int32_t length,
                                 const IPEndPoint& remote);

  // Waits until every socket given to CloseSocket is closed; false at the
  // time-out.
  bool WaitForClosedForTesting(int timeout_ms);
  bool running() const { return running_; }
  // Takes effect from the next pass.
  void set_poll_timeout_for_testing(int timeout_ms) { poll_timeout_ms_ = timeout_ms; }

 private:
  void DoReceiveLoop();
  // Closes the queued sockets; the poll set of this pass.
  std::vector<int32_t> StartPass();

  DirectSocketDriverCallbackIf* const callback_;
  platform::WakeupEvent wakeup_;
  std::mutex mutex_;
  std::condition_variable closed_;
  std::set<int32_t> watched_;
  std::vector<int32_t> to_close_;
  std::atomic<int> poll_timeout_ms_{kPollTimeoutMs};
  bool stopping_ = false;
  bool running_ = false;
  base::Thread thread_{"L1ByPass"};
};

}  // namespace net

#endif  // CLIENT_DIRECT_SOCKET_DRIVER_H_
