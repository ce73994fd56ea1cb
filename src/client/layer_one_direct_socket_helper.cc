/*
 * Runs UDP hole punching for layer-two descriptors and then carries their packets. StartHoleTest
 * binds a socket, enters its Record in the maps and sends a burst of probes; a timer on the
 * monitor loop repeats the burst until something arrives and reports the verdict when the test
 * time is over. Datagrams pass from OnUdpDataIn to HandleUdpDataIn, which drops strangers and
 * treats the rest as probes or, once rx is enabled, as packets for the owner. lock_ guards the
 * maps and each Record has its own mutex; where both are held, lock_ is taken first.
 */
#include "client/layer_one_direct_socket_helper.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "base/bind.h"
#include "base/location.h"
#include "base/logging.h"
#include "base/waitable_event.h"
#include "client/nat_hole_log.h"
#include "platform/sockets.h"

namespace net {
namespace {

constexpr int32_t kMaxPort = 65535;

// With these two types the public port depends on the destination, so the port the STUN server saw
// need not be the one the peer sees. This decides which local port is bound, how many ports are
// probed and which sender ports are accepted.
bool MapsPerDestination(int32_t nat_type) {
  return nat_type == NatType_AddressDependentMapping ||
         nat_type == NatType_AddressAndPortDependentMapping;
}

// The probe text a peer sent, for the log: up to its terminating zero, at
// most 64 bytes, anything unprintable as '.'.
std::string ProbeText(const char* data, ssize_t length) {
  std::string text;
  for (ssize_t i = 0; i < length && i < 64 && data[i] != '\0'; ++i)
    text += std::isprint(static_cast<unsigned char>(data[i])) ? data[i] : '.';
  return text;
}

// Thins out the drop logs: a counter passes at 1, 2, 4, 8 and so on, so 1000 drops write 10 lines.
// Zero needs its own test because 0 & (0 - 1) is 0 too.
bool IsPowerOfTwo(uint64_t value) { return value != 0 && (value & (value - 1)) == 0; }

}  // namespace

// Shared by the maps and whoever is working on it, so a Record taken out by Remove stays valid
// until its last user is done; |closed| tells that user to stop. A new test gets a new Record, so
// |confirmed| is never reset.
struct LayerOneDirectSocketHelper::Record {
  int32_t fd = 0;
  int32_t socket = -1;
  IPEndPoint local;
  // The named peer and the test, set before the record is shared and only
  // read afterwards.
  bool named = false;
  int32_t named_type = 0;
  std::string remote_ip;
  IPEndPoint probe_target;
  int32_t first_port = 0;
  int32_t last_port = 0;
  int32_t test_seconds = 0;
  base::TimeTicks start;
  // Written by the receive thread, the monitor and the callers.
  std::atomic<int32_t> probes_sent{0};
  std::atomic<int32_t> datagrams_received{0};
  std::atomic<int32_t> echo_count{0};
  std::atomic<uint64_t> strangers{0};
  std::atomic<bool> tx_enabled{false};
  std::atomic<bool> rx_enabled{false};
  std::atomic<bool> confirmed{false};
  // Guards the in-use remote and |closed|, and is held across every send,
  // so no datagram leaves on a socket after its close was asked for (the
  // number may belong to another socket by then).
  std::mutex mutex;
  IPEndPoint in_use_remote = AnyIPv4EndPoint();
  bool closed = false;
};

LayerOneDirectSocketHelper::LayerOneDirectSocketHelper(
    LayerOneDirectSocketHelperOwnerIf* owner,
    std::shared_ptr<base::SingleThreadTaskRunner> monitor_loop)
    : owner_(owner),
      monitor_loop_(std::move(monitor_loop)),
      driver_(std::make_unique<DirectSocketDriverImplement>(this)) {}

LayerOneDirectSocketHelper::~LayerOneDirectSocketHelper() {
  // The monitor first, on its loop, so no probe leaves after the driver
  // closed the sockets.
  if (monitor_loop_ != nullptr && !monitor_loop_->RunsTasksOnCurrentThread()) {
    // Wait needs the loop to be still running its tasks, or the destructor blocks here. Unretained
    // is enough because this thread stays until StopMonitor has signalled.
    base::WaitableEvent stopped;
    if (monitor_loop_->PostTask(FROM_HERE,
                                base::BindOnce(&LayerOneDirectSocketHelper::StopMonitor,
                                               base::Unretained(this), &stopped)))
      stopped.Wait();
  } else {
    StopMonitor(nullptr);
  }
  driver_.reset();
}

void LayerOneDirectSocketHelper::StopMonitor(base::WaitableEvent* done) {
  // Both belong to the monitor loop. A SyncMonitor task still queued finds its weak pointer
  // invalid and does nothing.
  monitor_.reset();
  monitor_weak_.InvalidateWeakPtrs();
  if (done != nullptr) done->Signal();
}

std::shared_ptr<LayerOneDirectSocketHelper::Record> LayerOneDirectSocketHelper::Find(int32_t fd) {
  std::shared_lock<std::shared_mutex> guard(lock_);
  auto it = by_fd_.find(fd);
  return it != by_fd_.end() ? it->second : nullptr;
}

std::shared_ptr<LayerOneDirectSocketHelper::Record> LayerOneDirectSocketHelper::FindBySocket(
    int32_t socket) {
  std::shared_lock<std::shared_mutex> guard(lock_);
  auto it = by_socket_.find(socket);
  return it != by_socket_.end() ? it->second : nullptr;
}

std::shared_ptr<LayerOneDirectSocketHelper::Record> LayerOneDirectSocketHelper::MakeRecord(
    int32_t fd, const IPEndPoint& local) {
  const int32_t socket = driver_->CreateUdpSocket(local);
  NatHoleLog("LayerOneDirectSocketHelper::CreateUdpSocket local=" + local.ToString() +
             " real socket=" + std::to_string(socket));
  if (socket == -1) return nullptr;
  auto record = std::make_shared<Record>();
  record->fd = fd;
  record->socket = socket;
  record->local = local;
  // The port the kernel chose when the test asked for any.
  sockaddr_storage bound{};
  socklen_t length = sizeof(bound);
  IPEndPoint actual;
  if (getsockname(socket, reinterpret_cast<sockaddr*>(&bound), &length) == 0 &&
      actual.FromSockAddr(reinterpret_cast<const sockaddr*>(&bound), length))
    record->local = actual;
  return record;
}

void LayerOneDirectSocketHelper::Enter(const std::shared_ptr<Record>& record) {
  {
    std::unique_lock<std::shared_mutex> guard(lock_);
    by_fd_[record->fd] = record;
    by_socket_[record->socket] = record;
  }
  // Watched only after both maps hold the record: a report that came earlier would find nothing in
  // FindBySocket and leave its datagrams unread.
  driver_->WatchRWEvent(record->socket);
}

bool LayerOneDirectSocketHelper::CreateUdpSocket(int32_t fd, const IPEndPoint& local) {
  Remove(fd);
  std::shared_ptr<Record> record = MakeRecord(fd, local);
  if (record == nullptr) return false;
  Enter(record);
  return true;
}

void LayerOneDirectSocketHelper::EnableSocketRx(int32_t fd) {
  if (std::shared_ptr<Record> record = Find(fd)) record->rx_enabled = true;
}

void LayerOneDirectSocketHelper::EnableSocketTx(int32_t fd) {
  if (std::shared_ptr<Record> record = Find(fd)) record->tx_enabled = true;
}

bool LayerOneDirectSocketHelper::CanRxData(int32_t fd) {
  std::shared_ptr<Record> record = Find(fd);
  return record != nullptr && record->rx_enabled;
}

bool LayerOneDirectSocketHelper::CanTxData(int32_t fd) {
  std::shared_ptr<Record> record = Find(fd);
  return record != nullptr && record->tx_enabled && record->confirmed;
}

// The result tells whether there was a remote to send to, not whether the datagram left: a failed
// send is logged and still gives |length|. tx_enabled is looked at by CanTxData, not here.
int32_t LayerOneDirectSocketHelper::SendSocketData(int32_t fd, const char* data, int32_t length) {
  std::shared_ptr<Record> record = Find(fd);
  if (record == nullptr || !record->confirmed) return -1;
  std::lock_guard<std::mutex> guard(record->mutex);
  if (record->closed) return -1;
  if (driver_->SendSocketData(record->socket, data, length, record->in_use_remote) <= 0) {
    NatHoleLog("NAT_HOLE LayerOneDirectSocketHelper::SendSocketData fd=" + std::to_string(fd) +
               " send data error ,cause=" + strerror(errno));
  }
  return length;
}

void LayerOneDirectSocketHelper::StartHoleTest(int32_t fd, int32_t test_seconds,
                                               const LayerOneDirectConnectCfg& self,
                                               const LayerOneDirectConnectCfg& remote) {
  NatHoleLog("LayerOneDirectSocketHelper::StartHoleTest fd=" + std::to_string(fd) +
             " test seconds=" + std::to_string(test_seconds) +
             " self real=" + self.self_real_address.ToString() +
             " self local=" + self.self_local_address.ToString() +
             " remote real=" + remote.self_real_address.ToString());
  // A second test on one descriptor starts from a new socket.
  Remove(fd);
  // Both early exits report from inside this call, so the caller must not hold a lock that the
  // owner's OnHoleTestDone takes.
  if (monitor_loop_ == nullptr) {
    NatHoleLog("LayerOneDirectSocketHelper::StartHoleTest fd=" + std::to_string(fd) +
               " no io_thread loop for the hole test monitor");
    owner_->OnHoleTestDone(fd, HoleTestResult{});
    return;
  }
  IPEndPoint local = self.self_local_address;
  if (MapsPerDestination(self.nat_type)) local = IPEndPoint(local.address(), 0);
  std::shared_ptr<Record> record = MakeRecord(fd, local);
  if (record == nullptr) {
    NatHoleLog("LayerOneDirectSocketHelper::StartHoleTest fd=" + std::to_string(fd) +
               " failed with create udp socket pair");
    owner_->OnHoleTestDone(fd, HoleTestResult{});
    return;
  }
  record->named = true;
  record->named_type = remote.nat_type;
  record->test_seconds = test_seconds;
  record->remote_ip = remote.self_real_address.ToStringWithoutPort();
  record->probe_target = remote.self_real_address;
  record->first_port = record->last_port = remote.self_real_address.port();
  // A peer at port 50000 gets 50000 to 50020, which is 21 ports; at 65530 the sum 65550 is cut to
  // 65535, leaving 6.
  if (MapsPerDestination(remote.nat_type)) {
    // Capped: the sum in 16 bits would wrap to ports 0 to 19.
    record->last_port = std::min(record->first_port + kProbePortSpan, kMaxPort);
    NatHoleLog("LayerOneDirectSocketHelper::StartHoleTest set remote port range change from " +
               std::to_string(record->first_port) + " to " + std::to_string(record->last_port));
  }
  // Equal public addresses suggest that both ends sit behind one NAT, and many NATs do not turn
  // packets for their own public address back inside. The probes then go to the peer's local
  // address on one port, replacing a range set above. |named_type| stays, so a peer mapped per
  // destination may still answer from another port.
  if (self.self_real_address.ToStringWithoutPort() == record->remote_ip) {
    NatHoleLog("LayerOneDirectSocketHelper::StartHoleTest self ip and remote real ip are same ip " +
               record->remote_ip);
    record->remote_ip = remote.self_local_address.ToStringWithoutPort();
    record->probe_target = remote.self_local_address;
    record->first_port = record->last_port = remote.self_local_address.port();
  }
  record->start = base::TimeTicks::Now();
  // In the maps before the first probe, so a quick answer finds it.
  Enter(record);
  SendProbeBurst(*record);
  // Counts bursts, not datagrams: 21 probes in one burst add 1.
  record->probes_sent = 1;
  bool start_monitor = false;
  {
    // The test and the flag change under one lock, as in the timer task, so one caller finds the
    // monitor stopped and posts SyncMonitor while later tests join the running timer.
    std::unique_lock<std::shared_mutex> guard(lock_);
    running_[fd] = record;
    start_monitor = !monitor_running_;
    monitor_running_ = true;
  }
  if (start_monitor) {
    monitor_loop_->PostTask(FROM_HERE, base::BindOnce(&LayerOneDirectSocketHelper::SyncMonitor,
                                                      monitor_weak_.GetWeakPtr()));
  }
}

void LayerOneDirectSocketHelper::SendProbeBurst(Record& record) {
  const std::string local_ip = record.local.ToStringWithoutPort();
  char text[1024];
  // Held for the whole burst, so Remove waits for it to end. The timer task gets here with lock_
  // held; code holding this mutex must therefore not ask for lock_.
  std::lock_guard<std::mutex> guard(record.mutex);
  if (record.closed) return;
  // The counter is wider than a port: 16 bits would wrap from 65535 to 0 and never pass the end.
  for (int32_t port = record.first_port; port <= record.last_port; ++port) {
    const int length = snprintf(text, sizeof(text), "port=%d ,send from %s:%d", port,
                                local_ip.c_str(), record.local.port());
    if (length < 0 || length >= static_cast<int>(sizeof(text))) continue;
    const IPEndPoint target(record.probe_target.address(), static_cast<uint16_t>(port));
    NatHoleLog("LayerOneDirectSocketHelper::SendProbeBurst send hole test data to " +
               target.ToString());
    // With its terminating zero.
    driver_->SendSocketData(record.socket, text, length + 1, target);
  }
}

// The order matters: out of the maps, then |closed| under the mutex, which waits for a send in
// progress, then the close. From there on the kernel may give the number to another socket, and no
// send through this record can reach it.
void LayerOneDirectSocketHelper::Remove(int32_t fd) {
  std::shared_ptr<Record> record;
  {
    std::unique_lock<std::shared_mutex> guard(lock_);
    auto it = by_fd_.find(fd);
    if (it == by_fd_.end()) return;
    record = it->second;
    by_fd_.erase(it);
    auto socket = by_socket_.find(record->socket);
    if (socket != by_socket_.end() && socket->second == record) by_socket_.erase(socket);
    auto running = running_.find(fd);
    if (running != running_.end() && running->second == record) running_.erase(running);
  }
  {
    std::lock_guard<std::mutex> guard(record->mutex);
    record->closed = true;
  }
  driver_->CloseSocket(record->socket);
}

void LayerOneDirectSocketHelper::StopSocket(int32_t fd) {
  Remove(fd);
  NatHoleLog("LayerOneDirectSocketHelper::StopSocket end fd=" + std::to_string(fd));
  CHECK(!CanTxData(fd)) << "LayerOneDirectSocketHelper::StopSocket fd=" << fd << " still sends";
}

void LayerOneDirectSocketHelper::StopAllSockets() {
  // Copied first, because StopSocket takes lock_ exclusively and erases from by_fd_; doing that
  // inside the loop would deadlock.
  std::vector<int32_t> fds;
  {
    std::shared_lock<std::shared_mutex> guard(lock_);
    for (const auto& entry : by_fd_) fds.push_back(entry.first);
  }
  for (int32_t fd : fds) StopSocket(fd);
}

size_t LayerOneDirectSocketHelper::socket_count() {
  std::shared_lock<std::shared_mutex> guard(lock_);
  return by_fd_.size();
}

void LayerOneDirectSocketHelper::OnHoleTestDataReceived(int32_t fd, const IPEndPoint& peer) {
  std::shared_ptr<Record> record = Find(fd);
  if (record == nullptr) return;
  std::lock_guard<std::mutex> guard(record->mutex);
  if (record->confirmed) return;
  NatHoleLog("LayerOneDirectSocketHelper::OnHoleTestDataReceived change remote ip in used is " +
             peer.ToString());
  // The address goes in before the flag. SendSocketData and IsNamedPeer test |confirmed| and then
  // read the address under the mutex, so they do not meet the initial 0.0.0.0.
  record->in_use_remote = peer;
  record->confirmed = true;
}

void LayerOneDirectSocketHelper::OnUdpDataIn(int32_t socket) {
  if (std::shared_ptr<Record> record = FindBySocket(socket)) HandleUdpDataIn(*record);
}

bool LayerOneDirectSocketHelper::IsNamedPeer(Record& record, const IPEndPoint& sender) {
  if (!record.named) return false;
  // After confirmation address and port must both match, so the same peer sending from a second
  // port counts as a stranger.
  if (record.confirmed) {
    std::lock_guard<std::mutex> guard(record.mutex);
    return sender == record.in_use_remote;
  }
  if (sender.address() != record.probe_target.address()) return false;
  // A peer behind a NAT that maps per destination reaches us from a port
  // nobody can name.
  if (MapsPerDestination(record.named_type)) return true;
  return sender.port() >= record.first_port && sender.port() <= record.last_port;
}

void LayerOneDirectSocketHelper::DropStranger(Record& record, const IPEndPoint& sender) {
  strangers_dropped_.fetch_add(1);
  const uint64_t count = record.strangers.fetch_add(1) + 1;
  if (IsPowerOfTwo(count)) {
    NatHoleLog("LayerOneDirectSocketHelper::HandleUdpDataIn dropped datagram from stranger " +
               sender.ToString() + " fd=" + std::to_string(record.fd) +
               " dropped=" + std::to_string(count));
  }
}

void LayerOneDirectSocketHelper::HandleUdpDataIn(Record& record) {
  std::vector<std::unique_ptr<udpPacket>> packets;
  for (int read = 0; read < kMaxReadsPerReport; ++read) {
    std::unique_ptr<udpPacket> packet(new udpPacket);
    sockaddr_storage from{};
    socklen_t from_length = sizeof(from);
    // MSG_TRUNC makes recvfrom return the datagram's full length even when the buffer is smaller,
    // which is how an oversized one is noticed and dropped instead of being passed on cut short.
    const ssize_t received = recvfrom(record.socket, packet->data, kUdpPacketBufferSize, MSG_TRUNC,
                                      reinterpret_cast<sockaddr*>(&from), &from_length);
    if (received <= 0) break;
    if (received > kUdpPacketBufferSize) {
      const uint64_t count = oversized_dropped_.fetch_add(1) + 1;
      if (IsPowerOfTwo(count)) {
        NatHoleLog("LayerOneDirectSocketHelper::HandleUdpDataIn dropped datagram of " +
                   std::to_string(received) + " bytes fd=" + std::to_string(record.fd) +
                   " dropped=" + std::to_string(count));
      }
      continue;
    }
    IPEndPoint sender;
    if (!sender.FromSockAddr(reinterpret_cast<const sockaddr*>(&from), from_length) ||
        !IsNamedPeer(record, sender)) {
      DropStranger(record, sender);
      continue;
    }
    // The verdict rests on this counter, so it goes up only past the sender check.
    record.datagrams_received.fetch_add(1);
    // This flag alone tells packets from probes: with rx on, an accepted datagram is queued for
    // the owner and not echoed.
    if (record.rx_enabled) {
      packet->length = static_cast<int32_t>(received);
      packet->framed_length = static_cast<uint16_t>(received);
      packets.push_back(std::move(packet));
      continue;
    }
    NatHoleLog("LayerOneDirectSocketHelper::HandleUdpDataIn received udp hole data=" +
               ProbeText(packet->data, received) + " from " + sender.ToString());
    // Called without the record's mutex, because the owner hands the address back to
    // OnHoleTestDataReceived, which locks it.
    owner_->OnHoleTestDataReceived(record.fd, sender);
    // fetch_add returns the old value, so 0 to 9 pass and the eleventh probe gets no echo. A peer
    // running this code echoes too, and without the cap one probe could go back and forth without
    // end.
    if (record.echo_count.fetch_add(1) < kMaxEchoes) {
      std::lock_guard<std::mutex> guard(record.mutex);
      if (!record.closed)
        driver_->SendSocketData(record.socket, packet->data, static_cast<int32_t>(received), sender);
    }
  }
  if (packets.empty()) return;
  {
    // Drops a batch whose socket was closed during the reads. The mutex is released before the
    // call, so the owner can stop this socket from inside it.
    std::lock_guard<std::mutex> guard(record.mutex);
    if (record.closed) return;
  }
  owner_->OnL2ByPassDataIn(record.fd, std::move(packets));
}

// Goes by running_ at the time it runs, not by why it was posted. If a new test begins before an
// idle call from the timer task has run, that call finds the test and keeps the timer.
void LayerOneDirectSocketHelper::SyncMonitor() {
  bool tests_run;
  {
    std::shared_lock<std::shared_mutex> guard(lock_);
    tests_run = !running_.empty();
  }
  if (!tests_run) {
    monitor_.reset();
    return;
  }
  if (monitor_ != nullptr) return;
  monitor_ = std::make_unique<base::RepeatingTimer>();
  monitor_->Start(FROM_HERE, base::TimeDelta::FromMilliseconds(kMonitorPeriodMs),
                  base::BindRepeating(&LayerOneDirectSocketHelper::HoleTestingMonitorTimerExpired,
                                      monitor_weak_.GetWeakPtr()));
}

// On each tick a test is over, probed again or left alone. With test_seconds = 5, an elapsed 5000
// ms is not yet over, so the verdict comes at the first tick past it, even when the peer answered
// early.
void LayerOneDirectSocketHelper::HoleTestingMonitorTimerExpired() {
  std::vector<std::pair<std::shared_ptr<Record>, HoleTestResult>> done;
  {
    std::shared_lock<std::shared_mutex> guard(lock_);
    const base::TimeTicks now = base::TimeTicks::Now();
    for (const auto& [fd, record] : running_) {
      const int64_t elapsed = (now - record->start).InMilliseconds();
      const int32_t received = record->datagrams_received;
      if (elapsed > int64_t{record->test_seconds} * 1000) {
        HoleTestResult result;
        result.success = received > 0 ? 1 : 0;
        result.real_socket = record->socket;
        result.probes_sent = record->probes_sent;
        result.datagrams_received = received;
        NatHoleLog("LayerOneDirectSocketHelper::HoleTestingMonitorTimerExpired fd=" +
                   std::to_string(fd) + " hole test timer expired ,total send packet count=" +
                   std::to_string(result.probes_sent) + " rx cnt=" + std::to_string(received) +
                   " success=" + std::to_string(result.success));
        done.emplace_back(record, result);
      } else if (received == 0) {
        // Once something came in, the echoes in HandleUdpDataIn answer the peer instead.
        SendProbeBurst(*record);
        record->probes_sent.fetch_add(1);
      }
    }
  }
  bool idle = false;
  {
    // The shared lock was released in between, so running_ may have changed. Comparing the record
    // and not just the descriptor keeps a test that was restarted on the same descriptor.
    std::unique_lock<std::shared_mutex> guard(lock_);
    for (const auto& entry : done) {
      auto it = running_.find(entry.first->fd);
      if (it != running_.end() && it->second == entry.first) running_.erase(it);
    }
    // Also reached when Remove took the last test: it leaves monitor_running_ set, and the next
    // tick ends the timer.
    idle = running_.empty() && monitor_running_;
    if (idle) monitor_running_ = false;
  }
  // The timer is not destroyed inside its own task.
  if (idle) {
    monitor_loop_->PostTask(FROM_HERE, base::BindOnce(&LayerOneDirectSocketHelper::SyncMonitor,
                                                      monitor_weak_.GetWeakPtr()));
  }
  // lock_ is free here, so the owner may call StopSocket or StartHoleTest from OnHoleTestDone.
  for (const auto& [record, result] : done) owner_->OnHoleTestDone(record->fd, result);
}

}  // namespace net
