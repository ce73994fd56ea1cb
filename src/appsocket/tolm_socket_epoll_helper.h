// Epoll over Tolm sockets. TolmSocketEpollHelper holds every epoll instance
// (KorvaneSocketEpollInfor); an instance watches descriptors through one
// watch record each (KorvaneEpollInfor) and is an event observer of each
// watched socket, so readiness is pushed into its ready map and wakes its
// waiter; a wait never polls the sockets.
//
// Locks, always in this order: a socket's observer lock, a watch record's
// lock, the helper lock, an instance's gate mutex.
#ifndef APPSOCKET_TOLM_SOCKET_EPOLL_HELPER_H_
#define APPSOCKET_TOLM_SOCKET_EPOLL_HELPER_H_

#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "appsocket/tolm_base_socket_if.h"
#include "base/named_lock.h"
#include "engine/util/tolm_socket_calls.h"

namespace net {

class TolmSocketAgent;
class TolmSocketEpollHelper;
class KorvaneSocketEpollInfor;

// Watch status bits of a record.
constexpr int kEpollWatchRead = 0x8;
constexpr int kEpollWatchWrite = 0x10;
constexpr int kEpollWatchReadEdge = 0x100;
constexpr int kEpollWatchWriteEdge = 0x200;
constexpr int kEpollEdgeMode = 0x400;
// Ready map bits.
constexpr int kEpollReadyRead = 0x1;
constexpr int kEpollReadyWrite = 0x2;
constexpr int kEpollReadyError = 0x4;
constexpr int kEpollReadyEdge = 0x400;

class KorvaneEpollInfor {
 public:
  explicit KorvaneEpollInfor(int fd) : fd_(fd), lock_("epoll_watch", 5) {}
  int fd() const { return fd_; }

 private:
  friend class KorvaneSocketEpollInfor;
  friend class TolmSocketEpollHelper;
  const int fd_;
  oxa::NamedLock lock_;
  int epoll_evt_watch_status_ = 0;  // lock_
  int epoll_socket_status_ = 0;     // lock_
};

class KorvaneSocketEpollInfor : public SocketEvtObserver {
 public:
  KorvaneSocketEpollInfor(TolmSocketEpollHelper* helper, int epfd);
  ~KorvaneSocketEpollInfor() override;

  void OnSocketEvt(TolmBaseSocketIf* socket, int event, int flag) override;
  int epfd() const { return epfd_; }

 private:
  friend class TolmSocketEpollHelper;
  void ProcessSocketEvt(int fd, int event, int flag);
  void ProcessSocketCloseEvt(int fd);
  // Under the record's lock.
  int AddPollerEvt(int type, KorvaneEpollInfor* record);
  void Prepare();
  void Notify();
  // Waits only while armed; -1 without limit.
  void Wait(int timeout_ms);

  TolmSocketEpollHelper* const helper_;
  const int epfd_;
  // Guarded by the helper lock.
  std::map<int, std::shared_ptr<KorvaneEpollInfor>> watch_;
  std::map<int, int> ready_;
  std::mutex gate_mutex_;
  std::condition_variable gate_;
  bool armed_ = false;  // gate_mutex_
  int waiters_ = 0;     // gate_mutex_
};

class TolmSocketEpollHelper {
 public:
  explicit TolmSocketEpollHelper(TolmSocketAgent* agent);

  // |epfd| is a descriptor the agent reserved (domain 36).
  void EpollCreate(int epfd);
  int EpollCtl(int epfd, int operation, int fd, const oxa::TolmEpollEvent* event);
  int EpollWait(int epfd, oxa::TolmEpollEvent* events, int max_events, int timeout_ms);
  int EpollClose(int epfd);
  int PrepareEpollWait(int epfd);
  int CancelEpollWait(int epfd);
  // Threads blocked in the instance's wait now. Tests only.
  int WaitersForTesting(int epfd);

 private:
  friend class KorvaneSocketEpollInfor;
  std::shared_ptr<KorvaneSocketEpollInfor> GetEpollInfor(int epfd);
  int ProcessAddOpt(const std::shared_ptr<KorvaneSocketEpollInfor>& instance, int fd,
                    uint32_t events);
  int ProcessModOpt(const std::shared_ptr<KorvaneSocketEpollInfor>& instance,
                    const std::shared_ptr<KorvaneEpollInfor>& record, uint32_t events);
  int ProcessDelOpt(const std::shared_ptr<KorvaneSocketEpollInfor>& instance,
                    const std::shared_ptr<KorvaneEpollInfor>& record);
  void SyncSocketEpollEvent(KorvaneSocketEpollInfor* instance,
                            const std::shared_ptr<TolmBaseSocketIf>& socket, int fd);
  // Ready map updates, under the helper lock.
  void AddReadyBits(KorvaneSocketEpollInfor* instance, int fd, int bits, bool edge);
  void RemoveReadyBits(KorvaneSocketEpollInfor* instance, int fd, int bit);
  int ConvertResultToEpollEvent(KorvaneSocketEpollInfor* instance, oxa::TolmEpollEvent* events,
                                int max_events);
  static int WatchStatus(uint32_t events);

  TolmSocketAgent* const agent_;
  oxa::NamedLock lock_;
  std::map<int, std::shared_ptr<KorvaneSocketEpollInfor>> instances_;  // lock_
};

}  // namespace net

#endif  // APPSOCKET_TOLM_SOCKET_EPOLL_HELPER_H_
