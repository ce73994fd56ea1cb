// TolmSocketBufferScheduler: a socket's send copies the data into its
// descriptor's ring on the application thread and returns; a task on the
// socket's loop then writes the queued nodes into the layer-two stream,
// stops while the stream is write-blocked, resumes when it can write again,
// and tells the socket when it may send again and when all has gone out.
//
// Per descriptor two flags carry the state: buffer_can_write_ (false while
// the socket is told to stop) and quic_can_write_ (false while the stream is
// blocked; sends then queue without posting a drain, unless the socket is
// also stopped with at most 183500 bytes queued).
#ifndef APPSOCKET_SOCKET_BUFFER_SCHEDULER_H_
#define APPSOCKET_SOCKET_BUFFER_SCHEDULER_H_

#include <sys/uio.h>

#include <cstdint>
#include <memory>

#include "appsocket/socket_buffer.h"
#include "appsocket/socket_buffer_pool.h"

namespace base {
class MessageLoop;
}

namespace net {

class RylL2SocketDriverIf;
class RylL2SocketDriverLookupIf;

class TolmSocketBufferScheduler {
 public:
  // |owner| is the manager that holds the scheduler: posted drains and
  // resume fetches do nothing once it is gone. |drivers| finds a
  // connection's driver before each write; it must outlive the scheduler.
  TolmSocketBufferScheduler(std::weak_ptr<void> owner, RylL2SocketDriverLookupIf* drivers);
  ~TolmSocketBufferScheduler();
  TolmSocketBufferScheduler(const TolmSocketBufferScheduler&) = delete;
  TolmSocketBufferScheduler& operator=(const TolmSocketBufferScheduler&) = delete;

  // On the application's thread. Bytes accepted (0 to the total), or -1 when
  // |loop| is not a protocol loop.
  int AddSocketDataToBuffer(base::MessageLoop* loop, int32_t fd, RylL2SocketDriverIf* driver,
                            uint64_t connection_id, uint32_t stream_id, int32_t kind,
                            const struct iovec* iov, int iov_count);
  // The descriptor's stream can take data again: posts a drain.
  void dataSendCanWrite(base::MessageLoop* loop, int32_t fd);
  // The drain, on the socket's loop.
  void StartSendBufferedData(int32_t buffer_index, int32_t fd);
  // Drops the descriptor's queued data when its socket closes.
  bool CloseFdBuffer(base::MessageLoop* loop, int32_t fd);
  uint32_t GetAvaliableWriteBufferSize(base::MessageLoop* loop, int32_t fd);
  uint32_t GetConsumedWriteBufferSize(base::MessageLoop* loop, int32_t fd);
  bool IsFdBufferEmpty(base::MessageLoop* loop, int32_t fd);

  TolmSocketBufferPool* pool() { return &pool_; }
  TolmSocketBuffer* buffer() { return &buffer_; }

 private:
  // Bytes written or dropped; with the entry's lock held shared.
  uint32_t SendFdRingBuffer(int32_t fd, FdBufferEntry* entry);
  // -1 for a null loop or one that is not a protocol loop.
  static int32_t BufferIndexOf(base::MessageLoop* loop);
  // The same, with the size queries' error line for a loop without index.
  static int32_t BufferIndexOrLog(base::MessageLoop* loop, int32_t fd, const char* method);
  void PostDrain(base::MessageLoop* loop, int32_t buffer_index, int32_t fd);
  static void RunDrain(std::weak_ptr<void> owner, TolmSocketBufferScheduler* scheduler,
                       int32_t buffer_index, int32_t fd);

  const std::weak_ptr<void> owner_;
  RylL2SocketDriverLookupIf* const drivers_;
  TolmSocketBufferPool pool_;
  TolmSocketBuffer buffer_;
};

}  // namespace net

#endif  // APPSOCKET_SOCKET_BUFFER_SCHEDULER_H_
