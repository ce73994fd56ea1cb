// Doubles for the socket tests: a layer-two stream driver that holds each
// stream's readable bytes and records what the sockets asked of it, and a
// lookup that gives the manager its connections.
#ifndef TESTS_APPSOCKET_SOCKET_TEST_DOUBLES_H_
#define TESTS_APPSOCKET_SOCKET_TEST_DOUBLES_H_

#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "transport/ryl_l2_socket_driver_if.h"
#include "appsocket/socket_stream_key.h"
#include "appsocket/tolm_socket_manager.h"
#include "quic/core/ip_endpoint.h"

namespace net {
namespace socket_test {

// Stands in for layer two with containers keyed by stream id. Tests put peer data in with Arrive
// or ArriveDatagram; the sockets take it through readv or peek, which share Copy, and what they
// send by writev piles up for written and Records to check. A stream's protocol, noted by
// CreateStream or AttachIncomingStream, decides whether reads see bytes or whole datagrams.
// Callbacks go to the manager given to set_manager, and FakeConnections leads that manager to the
// driver by connection id.
class FakeStreamDriver : public RylL2StreamDriverIf {
 public:
  explicit FakeStreamDriver(uint64_t connection_id) : connection_id_(connection_id) {}
  void set_manager(TolmSocketManager* manager) { manager_ = manager; }

  // Data the peer sent on a stream.
  void Arrive(uint32_t stream_id, const std::string& bytes) {
    // Only stores the bytes; the manager learns of them through a separate onDataIn.
    std::lock_guard<std::mutex> guard(mu_);
    readable_[stream_id] += bytes;
  }

  // A whole datagram the peer sent on a protocol-17 stream.
  void ArriveDatagram(uint32_t stream_id, const std::string& payload) {
    // The stream must be noted with protocol 17, or reads look in readable_ instead.
    std::lock_guard<std::mutex> guard(mu_);
    datagrams_[stream_id].push_back(payload);
  }
  // The records a stream took, as their payloads; false when one is not a
  // well-formed record (length + 8, magic 0xABCD, sequence 1).
  bool Records(uint32_t stream_id, std::vector<std::string>* out) {
    // The call locks mu_ itself and returns a copy, so the walk below needs no lock.
    const std::string bytes = written(stream_id);
    size_t at = 0;
    while (at < bytes.size()) {
      if (bytes.size() - at < 8) return false;
      const auto* h = reinterpret_cast<const uint8_t*>(bytes.data() + at);
      // Both 16-bit fields are little-endian. The payload "hi" makes a total of 10: bytes 0A 00 CD
      // AB 01 00 00 00, then the text, and the next record starts 10 further on.
      const size_t total = h[0] | (h[1] << 8);
      // A total under 8 has to be refused: 0 would never move |at| on, and total - 8 would wrap.
      // On failure |out| keeps the records before the bad one.
      if ((h[2] | (h[3] << 8)) != 0xABCD || h[4] != 1 || h[5] != 0 || h[6] != 0 || h[7] != 0 ||
          total < 8 || bytes.size() - at < total)
        return false;
      out->push_back(bytes.substr(at + 8, total - 8));
      at += total;
    }
    return true;
  }

  int writev(int32_t /*fd*/, uint32_t stream_id, const struct iovec* iov, int count) override {
    std::lock_guard<std::mutex> guard(mu_);
    // A closed stream and one whose take limit is 0 both return 0; errno tells them apart, EPROTO
    // here and 0 below.
    if (closed_.count(stream_id) != 0) {
      errno = EPROTO;
      return 0;
    }
    size_t taken = 0;
    for (int i = 0; i < count; ++i) {
      size_t piece = iov[i].iov_len;
      // The limit covers the whole call, not each piece: with a limit of 5 and pieces of 3 and 4,
      // the first gives 3 and the second min(4, 5 - 3) = 2.
      if (take_limit_ >= 0) piece = std::min(piece, static_cast<size_t>(take_limit_) - taken);
      written_[stream_id].append(static_cast<const char*>(iov[i].iov_base), piece);
      taken += piece;
    }
    errno = 0;
    return static_cast<int>(taken);
  }
  void BlockSocketWrite(uint32_t) override {}
  void SocketCanWrite(uint32_t, int32_t) override {}
  void SocketBufferSendDone(uint32_t stream_id) override {
    if (manager_ != nullptr) manager_->SocketBufferSendDone(connection_id_, stream_id);
  }

  uint32_t CreateStream(int protocol) override {
    std::lock_guard<std::mutex> guard(mu_);
    // Counted before the refusal, so created() includes refused attempts.
    ++created_;
    if (refuse_streams_) return 0;
    const uint32_t id = next_stream_;
    next_stream_ += 4;
    protocols_[id] = protocol;
    return id;
  }
  bool AttachIncomingStream(uint32_t stream_id, int protocol) override {
    std::lock_guard<std::mutex> guard(mu_);
    protocols_[stream_id] = protocol;
    return true;
  }
  // The double holds every stream a test names.
  bool OpenRefusedStream(uint32_t, int) override { return true; }
  void CloseStream(uint32_t stream_id) override {
    std::lock_guard<std::mutex> guard(mu_);
    // Unread data goes, but written_ stays, so a test can still check what was sent before the
    // close.
    closed_.insert(stream_id);
    readable_.erase(stream_id);
    datagrams_.erase(stream_id);
  }
  bool DeleteClosedStream(uint32_t stream_id) override {
    std::lock_guard<std::mutex> guard(mu_);
    // Kept as a list, so a second deletion of the same stream shows in deleted_count.
    deleted_.push_back(stream_id);
    return true;
  }
  int GetAvailableDataCount(uint32_t stream_id) override {
    std::lock_guard<std::mutex> guard(mu_);
    // An unknown stream gets protocol 0 from this lookup and so counts as a byte stream. For
    // datagrams only the front one's size is reported, which is 0 for an empty datagram too.
    if (protocols_[stream_id] == 17) {
      auto d = datagrams_.find(stream_id);
      return d == datagrams_.end() || d->second.empty() ? 0 : static_cast<int>(d->second.front().size());
    }
    auto it = readable_.find(stream_id);
    return it == readable_.end() ? 0 : static_cast<int>(it->second.size());
  }
  uint32_t GetSendWindowSize(uint32_t) override { return 65536; }
  bool HasUnacknowledgedData(uint32_t stream_id) override {
    std::lock_guard<std::mutex> guard(mu_);
    return unacked_.count(stream_id) != 0;
  }
  void set_unacked(uint32_t stream_id, bool unacked) {
    std::lock_guard<std::mutex> guard(mu_);
    if (unacked) {
      unacked_.insert(stream_id);
    } else {
      unacked_.erase(stream_id);
    }
  }
  int readv(int32_t, uint32_t stream_id, const struct iovec* iov, int count) override {
    return Copy(stream_id, iov, count, true);
  }
  int peek(uint32_t stream_id, const struct iovec* iov, int count) override {
    return Copy(stream_id, iov, count, false);
  }
  void onRead(uint32_t stream_id, int count) override {
    // mu_ is not held here, since the manager may read from the driver in turn and a std::mutex
    // cannot be locked twice by one thread.
    if (manager_ != nullptr) manager_->onDataIn(connection_id_, stream_id, count);
  }
  bool WriteConnectRequest(const SocketConnectRequest& request) override {
    std::lock_guard<std::mutex> guard(mu_);
    requests_.push_back(request);
    return true;
  }

  // The bytes a stream took; what was closed and deleted; the requests.
  std::string written(uint32_t stream_id) {
    std::lock_guard<std::mutex> guard(mu_);
    return written_[stream_id];
  }
  bool closed(uint32_t stream_id) {
    std::lock_guard<std::mutex> guard(mu_);
    return closed_.count(stream_id) != 0;
  }
  int deleted_count(uint32_t stream_id) {
    std::lock_guard<std::mutex> guard(mu_);
    return static_cast<int>(std::count(deleted_.begin(), deleted_.end(), stream_id));
  }
  std::vector<SocketConnectRequest> requests() {
    std::lock_guard<std::mutex> guard(mu_);
    return requests_;
  }
  int created() {
    std::lock_guard<std::mutex> guard(mu_);
    return created_;
  }
  void set_take_limit(int limit) { take_limit_ = limit; }
  void set_refuse_streams(bool refuse) { refuse_streams_ = refuse; }
  uint64_t connection_id() const { return connection_id_; }

 private:
  // readv and peek differ only in |consume|: a peek leaves the data for the next read.
  int Copy(uint32_t stream_id, const struct iovec* iov, int count, bool consume) {
    std::lock_guard<std::mutex> guard(mu_);
    if (protocols_[stream_id] == 17) {
      // One datagram per read; the whole length even when cut.
      std::deque<std::string>& queue = datagrams_[stream_id];
      if (queue.empty() || count < 1) return 0;
      const std::string datagram = queue.front();
      // Only the first buffer is filled. A 10-byte datagram read into 4 bytes copies 4 and returns
      // 10; when consumed, its other 6 bytes are gone.
      std::memcpy(iov[0].iov_base, datagram.data(), std::min(iov[0].iov_len, datagram.size()));
      if (consume) queue.pop_front();
      return static_cast<int>(datagram.size());
    }
    std::string& data = readable_[stream_id];
    size_t done = 0;
    // With 11 bytes waiting and buffers of 4 and 5, |done| ends at 9 and a consuming read leaves
    // 2.
    for (int i = 0; i < count && done < data.size(); ++i) {
      const size_t piece = std::min(iov[i].iov_len, data.size() - done);
      std::memcpy(iov[i].iov_base, data.data() + done, piece);
      done += piece;
    }
    if (consume) data.erase(0, done);
    return static_cast<int>(done);
  }

  const uint64_t connection_id_;
  TolmSocketManager* manager_ = nullptr;
  std::mutex mu_;
  std::map<uint32_t, std::string> readable_;
  std::map<uint32_t, std::deque<std::string>> datagrams_;
  std::map<uint32_t, std::string> written_;
  std::map<uint32_t, int> protocols_;
  std::set<uint32_t> closed_;
  std::set<uint32_t> unacked_;
  std::vector<uint32_t> deleted_;
  std::vector<SocketConnectRequest> requests_;
  // Apart from the ids the tests give incoming streams.
  uint32_t next_stream_ = 100001;
  // Negative means no limit; 0 makes writev take nothing.
  int take_limit_ = -1;
  int created_ = 0;
  bool refuse_streams_ = false;
};

// Answers the manager's lookups from three maps filled by Add. The pointers are not owned, so a
// driver must outlive its use through this lookup.
class FakeConnections : public RylL2ConnectionLookupIf {
 public:
  void Add(FakeStreamDriver* driver, base::MessageLoop* loop, const IPEndPoint& self) {
    std::lock_guard<std::mutex> guard(mu_);
    drivers_[driver->connection_id()] = driver;
    loops_[driver->connection_id()] = loop;
    // An own address leads to one connection; a later Add with the same address takes it over.
    by_self_[self.ToString()] = driver->connection_id();
  }
  void Remove(uint64_t connection_id) {
    std::lock_guard<std::mutex> guard(mu_);
    // The loop and the own address keep answering, so a test can have a connection whose driver is
    // gone but whose loop is still found.
    drivers_.erase(connection_id);
  }
  RylL2SocketDriverIf* GetSocketDriver(uint64_t connection_id) override {
    return GetStreamDriver(connection_id);
  }
  RylL2StreamDriverIf* GetStreamDriver(uint64_t connection_id) override {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = drivers_.find(connection_id);
    return it == drivers_.end() ? nullptr : it->second;
  }
  base::MessageLoop* GetConnectionLoop(uint64_t connection_id) override {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = loops_.find(connection_id);
    return it == loops_.end() ? nullptr : it->second;
  }
  uint64_t GetConnectionBySelfAddr(const IPEndPoint& address) override {
    std::lock_guard<std::mutex> guard(mu_);
    auto it = by_self_.find(address.ToString());
    // 0 means that no connection was added with this address.
    return it == by_self_.end() ? 0 : it->second;
  }

 private:
  std::mutex mu_;
  std::map<uint64_t, FakeStreamDriver*> drivers_;
  std::map<uint64_t, base::MessageLoop*> loops_;
  std::map<std::string, uint64_t> by_self_;
};

}  // namespace socket_test
}  // namespace net

#endif  // TESTS_APPSOCKET_SOCKET_TEST_DOUBLES_H_
