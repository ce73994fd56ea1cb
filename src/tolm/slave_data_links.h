// SlaveDataLinks: the layer-one links that carry layer-two packets for a
// Tolm low port. Every thread index is assigned to one slave link; a link
// knows the layer-one node whose data request sockets write its packets,
// whether layer one takes packets now, whether a drain is pending, and the
// loop of its layer-one connection. The send queue of each slave holds the
// packets copied off the layer-two loops until the drain writes them.
#ifndef TOLM_SLAVE_DATA_LINKS_H_
#define TOLM_SLAVE_DATA_LINKS_H_

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace base {
class MessageLoop;
}

namespace net {

inline constexpr int32_t MAX_SYSTEM_THREAD_NUM = 20;
inline constexpr int32_t kMaxSlaveLinks = 9;
inline constexpr int32_t kMaxSlaveQueues = 8;

// One queued packet.
struct SendItem {
  int32_t fd = 0;
  int32_t data_len_ = 0;
  std::unique_ptr<char[]> data_buf_;
  int32_t slave_idx = 0;
  // 1: stream 3, 2: stream 7.
  int32_t level = 1;
};

struct SlaveLink {
  explicit SlaveLink(int32_t direction) : direction_(direction) {}
  int32_t direction_;
  std::atomic<uint64_t> node_id{0};
  std::atomic<bool> can_write{false};
  std::atomic<bool> idle{true};
  // Set by the layer-one side before the links are used from other loops.
  std::atomic<base::MessageLoop*> loop{nullptr};
};

// The packets of one slave waiting for its drain, oldest first. The mutex
// is held only to append, peek or remove one item.
class SlaveSendQueue {
 public:
  void Append(std::unique_ptr<SendItem> item);
  // The oldest item, or null. It stays valid until PopFront: only the
  // drain removes items.
  SendItem* Front();
  void PopFront();
  size_t size();

 private:
  std::mutex mutex_;
  std::deque<std::unique_ptr<SendItem>> items_;
};

struct SlaveLinkConfig {
  int32_t links = 1;
  int32_t dl_cnt_ = 1;
  std::vector<int32_t> directions{1};
};

class SlaveDataLinks {
 public:
  SlaveDataLinks();

  // Creates the configured links; spreads the thread indexes over the first
  // dl_cnt_ of them when there is more than one.
  void SetDataLinkConfig(const SlaveLinkConfig& config);
  void EnableSlaveDataLink(uint64_t node_id, int32_t slave_idx, base::MessageLoop* loop);
  // The slave of a thread index below MAX_SYSTEM_THREAD_NUM.
  int32_t GetCorrespondSlaveIdx(int32_t thread_idx, const char* mode_name) const;
  // Null when the slave does not exist.
  SlaveLink* slave(int32_t slave_idx) const;
  uint64_t NodeId(int32_t slave_idx) const;
  bool LayerOneCanWrite(int32_t slave_idx) const;
  // Every loop a slave recorded (slave 0's is the epoll default loop,
  // which is not recorded here).
  std::vector<base::MessageLoop*> RecordedLoops() const;

 private:
  std::array<int32_t, MAX_SYSTEM_THREAD_NUM> thread_to_slave_{};
  std::array<std::unique_ptr<SlaveLink>, kMaxSlaveLinks> slaves_;
};

}  // namespace net

#endif  // TOLM_SLAVE_DATA_LINKS_H_
