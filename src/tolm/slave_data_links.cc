/*
 * Assigns thread indexes to slave links and holds each link's state and queue of packets waiting
 * to go out. SetDataLinkConfig must run first, since it creates the links and fills the thread
 * table; EnableSlaveDataLink then gives a link its node and loop and opens it for writing. Link
 * fields are atomics and queues have their own mutex, while the table and the link pointers are
 * plain data that the lookups read without a lock.
 */
#include "tolm/slave_data_links.h"

#include <utility>

#include "base/logging.h"
#include "epoll/socket_low_port.h"

namespace net {

void SlaveSendQueue::Append(std::unique_ptr<SendItem> item) {
  std::lock_guard<std::mutex> lock(mutex_);
  items_.push_back(std::move(item));
}

SendItem* SlaveSendQueue::Front() {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.empty() ? nullptr : items_.front().get();
}

// Declared before the lock, the local outlives it: the mutex is released first and the packet
// buffer is freed outside it. An empty queue is left as it is.
void SlaveSendQueue::PopFront() {
  std::unique_ptr<SendItem> gone;
  std::lock_guard<std::mutex> lock(mutex_);
  if (items_.empty()) return;
  gone = std::move(items_.front());
  items_.pop_front();
}

size_t SlaveSendQueue::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return items_.size();
}

SlaveDataLinks::SlaveDataLinks() = default;

void SlaveDataLinks::SetDataLinkConfig(const SlaveLinkConfig& config) {
  CHECK(config.links >= 1 && config.links <= kMaxSlaveLinks &&
        static_cast<size_t>(config.links) == config.directions.size());
  CHECK(config.dl_cnt_ >= 1 && config.dl_cnt_ <= config.links);
  for (int32_t i = 0; i < config.links; ++i)
    slaves_[static_cast<size_t>(i)] = std::make_unique<SlaveLink>(config.directions[i]);
  // With one data link every thread stays on slave 0. Otherwise the indexes go round: with dl_cnt_
  // 3, threads 0, 1, 2 and 3 get slaves 0, 1, 2 and 0. Only the first dl_cnt_ links are checked
  // for a downlink-capable direction.
  thread_to_slave_.fill(0);
  if (config.dl_cnt_ == 1) return;
  for (int32_t i = 0; i < MAX_SYSTEM_THREAD_NUM; ++i) {
    const int32_t slave = i % config.dl_cnt_;
    const int32_t direction = slaves_[static_cast<size_t>(slave)]->direction_;
    CHECK(direction == kDirectionDL || direction == kDirectionDUL) << "Slave Direction Error";
    thread_to_slave_[static_cast<size_t>(i)] = slave;
    LOG(INFO) << "SlaveDataLinks::SetDataLinkConfig, thread_idx->slave_idx = " << i << "->"
              << slave;
  }
}

void SlaveDataLinks::EnableSlaveDataLink(uint64_t node_id, int32_t slave_idx,
                                         base::MessageLoop* loop) {
  LOG(INFO) << "SlaveDataLinks::EnableSlaveDataLink, node_id=" << node_id;
  SlaveLink* link = slave(slave_idx);
  CHECK(link != nullptr) << "Slave not exist";
  link->node_id.store(node_id);
  link->loop.store(loop);
  // Set last, so a thread that sees the link writable also finds its node id and loop stored.
  link->can_write.store(true);
}

int32_t SlaveDataLinks::GetCorrespondSlaveIdx(int32_t thread_idx, const char* mode_name) const {
  CHECK(thread_idx >= 0 && thread_idx < MAX_SYSTEM_THREAD_NUM);
  const int32_t slave = thread_to_slave_[static_cast<size_t>(thread_idx)];
  CHECK(slave >= 0) << "Slave index mismatch";
  VLOG(2) << "SlaveDataLinks::GetCorrespondSlaveIdx, thread_idx=" << thread_idx
          << " slave_idx=" << slave << " workmode=" << mode_name;
  return slave;
}

SlaveLink* SlaveDataLinks::slave(int32_t slave_idx) const {
  if (slave_idx < 0 || slave_idx >= kMaxSlaveLinks) return nullptr;
  return slaves_[static_cast<size_t>(slave_idx)].get();
}

uint64_t SlaveDataLinks::NodeId(int32_t slave_idx) const {
  SlaveLink* link = slave(slave_idx);
  return link == nullptr ? 0 : link->node_id.load();
}

bool SlaveDataLinks::LayerOneCanWrite(int32_t slave_idx) const {
  SlaveLink* link = slave(slave_idx);
  if (link == nullptr) {
    LOG(ERROR) << "SlaveDataLinks::LayerOneCanWrite"
               << ", error, no available slave infor, slave_idx" << slave_idx;
    return false;
  }
  return link->can_write.load();
}

// A link enabled with a null loop is left out, and two links on the same loop give that loop
// twice.
std::vector<base::MessageLoop*> SlaveDataLinks::RecordedLoops() const {
  std::vector<base::MessageLoop*> loops;
  for (const auto& link : slaves_) {
    if (link == nullptr) continue;
    if (base::MessageLoop* loop = link->loop.load()) loops.push_back(loop);
  }
  return loops;
}

}  // namespace net
