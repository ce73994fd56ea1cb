/*
 * Gives layer-two connections socket-like descriptors whose packets travel through layer-one
 * connections instead of kernel sockets. Each thread has its own descriptor tables, and changes
 * are applied locally and posted to the other loops. Arriving packets are grouped by connection
 * id, posted to the descriptor's loop and queued there for read_socket_data. Sends take the direct
 * connection if it accepts them; otherwise they are copied to a slave queue that one drain at a
 * time writes on the layer-one loop. Refused descriptors are remembered and woken later. A
 * descriptor must be bound before it gets a connection id or callback.
 */
#include "tolm/tolm_socket_low_port.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <set>
#include <utility>

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "engine/log_item.h"
#include "engine/registered_parameters.h"
#include "epoll/epoll_loop_thread_pool.h"
#include "epoll/epoll_module.h"
#include "epoll/epoll_socket_low_port.h"
#include "tolm/tolm_socket_base.h"
#include "tolm/tolm_socket_node.h"
#include "transport/quic_engine.h"
#include "transport/ryl_quic_socket_system.h"

namespace net {
namespace {

// Size of each thread's table array, which ThreadLocalGet indexes with the work mode, so a mode
// must lie between 0 and 3.
constexpr int32_t kWorkModes = 4;
constexpr int32_t kMaxFdTries = 20;
// A packet must carry its layer-two connection id at bytes 1 to 8.
constexpr int32_t kMinRoutedPacket = 9;

// Both counters are shared by the low ports of the process, so two ports do not hand out the same
// descriptor until the counter's low 32 bits repeat.
std::atomic<uint64_t> g_fd_counter{0};
std::atomic<uint64_t> g_port_counter{0};
std::atomic<uint64_t> g_next_instance{1};

// Low ports destroyed so far; each thread drops their tables the next time
// it touches its slot.
std::mutex g_destroyed_mutex;
// Allocated and not freed, so threads still running while the process shuts down can go on using
// it.
std::set<uint64_t>* g_destroyed = new std::set<uint64_t>();
// Grows by one with each destroyed port. Threads compare it with the value they last saw and take
// the mutex only when it differs.
std::atomic<uint64_t> g_destroyed_generation{0};

using TableArray = std::array<TolmSocketLowPort::ThreadTable, kWorkModes>;
// One thread's tables, keyed by port instance number rather than address, so a new port at a
// reused address cannot pick up the tables of a dead one.
struct ThreadSlot {
  std::map<uint64_t, std::unique_ptr<TableArray>> per_instance;
  uint64_t seen_generation = 0;
};
thread_local ThreadSlot t_slot;

void SweepDestroyed(ThreadSlot& slot) {
  const uint64_t generation = g_destroyed_generation.load(std::memory_order_acquire);
  if (generation == slot.seen_generation) return;
  // Taken from the value loaded before the lock. A port destroyed after that load raises the
  // generation again, so the next call sweeps once more.
  slot.seen_generation = generation;
  std::lock_guard<std::mutex> lock(g_destroyed_mutex);
  for (auto it = slot.per_instance.begin(); it != slot.per_instance.end();)
    it = g_destroyed->count(it->first) != 0 ? slot.per_instance.erase(it) : std::next(it);
}

// A packet's bytes are at payload when that is set and in its own data otherwise, so readers go
// through here.
const char* PacketBytes(const udpPacket& packet) {
  return packet.payload != nullptr ? packet.payload : packet.data;
}

uint64_t PacketConnectionId(const udpPacket& packet) {
  uint64_t id;
  // The id starts at byte 1, which is not aligned for a 64-bit read, hence the memcpy; it is taken
  // in the machine's byte order. The packet must have at least 9 bytes, which NotifyUdpDataIn
  // checks before grouping.
  memcpy(&id, PacketBytes(packet) + 1, sizeof(id));
  return id;
}

// Copies a record without its queued packets. Those have a single owner and belong to one thread,
// so a replicated record starts with an empty queue.
TolmSocketLowPort::FdInfo CopyOf(const TolmSocketLowPort::FdInfo& record) {
  TolmSocketLowPort::FdInfo copy;
  copy.fd = record.fd;
  copy.connection_id = record.connection_id;
  copy.address = record.address;
  copy.callback = record.callback;
  copy.owner = record.owner;
  return copy;
}

// Advances |counter| to max(counter + 1, floor) atomically; the new value.
uint64_t Advance(std::atomic<uint64_t>& counter, uint64_t floor, bool floor_first) {
  uint64_t current = counter.load();
  for (;;) {
    // The order of the two operations matters at the start: with counter 0 and floor 100,
    // floor_first gives 101 and the other form gives 100. From 250 both give 251.
    const uint64_t base = floor_first ? std::max(current, floor) + 1 : std::max(current + 1, floor);
    // When another thread moved the counter first, the failed exchange reloads current, and the
    // next round computes from the new value. So two callers cannot get the same number.
    if (counter.compare_exchange_weak(current, base)) return base;
  }
}

// One line on the ("NAT_HOLE", "Infor") channel.
void NatLog(const std::string& line) {
  oxa::LogItem& channel = oxa::channel::NAT_HOLE_Infor();
  // The text is passed through a %s format, so a percent sign inside it is printed as it is.
  if (channel.IsEnabled()) channel.Printf(__FILE__, __LINE__, "%s", line.c_str());
}

}  // namespace

// ------------------------------------------------------------ life

TolmSocketLowPort::TolmSocketLowPort(RylQuicSocketSystem* system)
    : system_(system), instance_(g_next_instance.fetch_add(1)) {
  // The default configuration makes one link and maps each thread to slave 0, so slave lookups
  // work before any other configuration is set.
  links_.SetDataLinkConfig(SlaveLinkConfig{});
  static const int32_t kTypes[] = {oxa::STATISTIC_SLAVE, oxa::STATISTIC_L2};
  // The count passed here must match the length of kTypes.
  oxa::ReportControl::GetInstance()->RegisterReporter(this, 2, kTypes);
}

TolmSocketLowPort::~TolmSocketLowPort() {
  // Teardown goes from outside in: no further reports, then weak pointers invalidated so that
  // tasks still queued on loops do nothing, then the direct connection let go.
  oxa::ReportControl::GetInstance()->UnregisterReporter(this);
  weak_factory_.InvalidateWeakPtrs();
  if (direct_connection_ != nullptr) {
    NatLog("TolmSocketLowPort::~TolmSocketLowPort move in pending delete list ");
    // The connection is shared and can outlive this port, so it must forget its visitor before it
    // goes to the pending list.
    direct_connection_->SetVisitor(nullptr);
    PushPendingDeleteDirectConnection(std::move(direct_connection_));
  }
  {
    std::lock_guard<std::mutex> lock(g_destroyed_mutex);
    g_destroyed->insert(instance_);
  }
  // Raised after the instance is in the set, so a thread that sees the new generation also finds
  // the number to drop.
  g_destroyed_generation.fetch_add(1, std::memory_order_acq_rel);
  // Only the tables of the current thread can be freed here; the other threads free theirs at
  // their next table access.
  t_slot.per_instance.erase(instance_);
}

std::unique_ptr<TolmSocketLowPortIf> MakeTolmSocketLowPort(RylQuicSocketSystem* system) {
  return std::make_unique<TolmSocketLowPort>(system);
}

int32_t TolmSocketLowPort::WorkMode() const { return system_->WorkMode(); }

const char* TolmSocketLowPort::ModeName() const { return system_->GetModeName(); }

void TolmSocketLowPort::PresetDescriptorCounterForTest(uint64_t value) { g_fd_counter = value; }

void TolmSocketLowPort::PresetPortCounterForTest(uint64_t value) { g_port_counter = value; }

// ------------------------------------------------------------ tables

TolmSocketLowPort::ThreadTable& TolmSocketLowPort::ThreadLocalGet() {
  // Finds the calling thread's table for this port and the current work mode, and makes the whole
  // array on first use. The result belongs to this thread alone, which is why the tables need no
  // lock and must not be passed to another one.
  ThreadSlot& slot = t_slot;
  SweepDestroyed(slot);
  std::unique_ptr<TableArray>& tables = slot.per_instance[instance_];
  if (tables == nullptr) {
    base::MessageLoop* loop = base::MessageLoop::current();
    VLOG(1) << "TolmSocketLowPort::ThreadLocalGet, create new one, current_loop="
            << static_cast<const void*>(loop);
    // The nothrow form turns a failed allocation into null, so it can be logged before the process
    // exits.
    tables.reset(new (std::nothrow) TableArray());
    if (tables == nullptr) {
      LOG(ERROR) << "TolmSocketLowPort createTLS buffer failed";
      exit(1);
    }
    // A thread without an epoll loop gets index 0 and so shares the slave link of thread 0. The
    // index is looked up once and stored in the table of each mode.
    int32_t index = loop != nullptr ? oxa::GetEpollLoopIndexByMessageLoop(loop) : -1;
    if (index < 0) {
      LOG(WARNING) << "TolmSocketLowPort::ThreadLocalGet warning: thread_idx=" << index
                   << " work_mode=" << ModeName();
      index = 0;
    }
    CHECK(index < MAX_SYSTEM_THREAD_NUM);
    for (ThreadTable& table : *tables) table.current_thread_idx_ = index;
  }
  return (*tables)[static_cast<size_t>(WorkMode())];
}

// Sees only the calling thread's table, so null does not mean that other loops lack the
// descriptor. The pointer holds until this thread erases or replaces the record.
const TolmSocketLowPort::FdInfo* TolmSocketLowPort::FindFdInfoForTest(int32_t fd) {
  ThreadTable& table = ThreadLocalGet();
  auto it = table.fd_addr_map_.find(fd);
  return it == table.fd_addr_map_.end() ? nullptr : &it->second;
}

void TolmSocketLowPort::PostToOtherLoops(const std::function<base::OnceClosure()>& make_task) {
  base::MessageLoop* current = base::MessageLoop::current();
  for (base::MessageLoop* loop : oxa::GetEpollLoopThreadPool()->getMessageLoops()) {
    // The current loop is skipped because callers make the change there directly. make_task runs
    // once per loop, as a once-closure can neither be shared nor run twice.
    if (loop == nullptr || loop == current) continue;
    loop->PostTask(FROM_HERE, make_task());
  }
}

// Applies the change on this thread before returning, so the caller can build on it at once; the
// other loops follow when they run the posted task. Each gets its own copy of the record. Changes
// posted from one thread reach a given loop in the order they were made, so bind, connection id
// and callback arrive in sequence.
void TolmSocketLowPort::Replicate(void (TolmSocketLowPort::*change)(FdInfo),
                                  const FdInfo& record) {
  (this->*change)(CopyOf(record));
  base::WeakPtr<TolmSocketLowPort> weak = weak_factory_.GetWeakPtr();
  PostToOtherLoops([&] { return base::BindOnce(change, weak, CopyOf(record)); });
}

void TolmSocketLowPort::AddFdInfoInThread(FdInfo record) {
  ThreadTable& table = ThreadLocalGet();
  VLOG(1) << "TolmSocketLowPort::AddFdInfoInThread fd=" << record.fd << " on "
          << record.address.ToString() << " on thread: " << table.current_thread_idx_;
  const int32_t fd = record.fd;
  // emplace would keep an existing record, so the old one is erased first, together with its
  // queue, callback and connection id.
  table.fd_addr_map_.erase(fd);
  table.fd_addr_map_.emplace(fd, std::move(record));
}

void TolmSocketLowPort::AddFdInThread(FdInfo record) {
  ThreadTable& table = ThreadLocalGet();
  auto it = table.fd_addr_map_.find(record.fd);
  // A connection id can only be given to a descriptor that bind_and_listen has already put into
  // this thread's table; otherwise the process stops here.
  CHECK(it != table.fd_addr_map_.end());
  it->second.connection_id = record.connection_id;
  // Several connection ids may lead to one descriptor, while the record keeps only the latest.
  table.connection_fd_map[record.connection_id] = record.fd;
  VLOG(1) << "TolmSocketLowPort::AddFdInThread, connection_id=" << record.connection_id
          << ", fd=" << record.fd << " on " << ModeName()
          << " on thread: " << table.current_thread_idx_;
}

void TolmSocketLowPort::RegisterCbInThread(FdInfo record) {
  ThreadTable& table = ThreadLocalGet();
  // Like the connection id, the callback needs an existing record. Only callback and owner are
  // replaced; address, connection id and queued packets stay.
  auto it = table.fd_addr_map_.find(record.fd);
  CHECK(it != table.fd_addr_map_.end());
  it->second.callback = record.callback;
  it->second.owner = record.owner;
}

void TolmSocketLowPort::CloseInThread(FdInfo record) {
  ThreadTable& table = ThreadLocalGet();
  auto it = table.fd_addr_map_.find(record.fd);
  // The connection id must be read before anything is removed. The queue reset finds the
  // descriptor through the connection map, so it runs before that entry goes, and the record
  // itself goes last.
  const uint64_t connection_id = it == table.fd_addr_map_.end() ? 0 : it->second.connection_id;
  ResetUdpDataQueue(connection_id);
  RmvFdInThread(connection_id);
  RmvFdInfoInThread(record.fd);
}

// A miss is only logged, since a descriptor closed before it got a connection id has no entry
// here.
void TolmSocketLowPort::RmvFdInThread(uint64_t connection_id) {
  ThreadTable& table = ThreadLocalGet();
  if (table.connection_fd_map.erase(connection_id) == 0) {
    LOG(INFO) << "TolmSocketLowPort::RmvFdInThread error,  connection_id = " << connection_id;
  }
}

void TolmSocketLowPort::RmvFdInfoInThread(int32_t fd) {
  ThreadTable& table = ThreadLocalGet();
  if (table.fd_addr_map_.erase(fd) == 0) {
    LOG(INFO) << "TolmSocketLowPort::RmvFdInfoInThread"
              << ", Warning: not find fd in fd_addr_map_, fd=" << fd;
  }
}

void TolmSocketLowPort::ResetUdpDataQueue(uint64_t connection_id) {
  ThreadTable& table = ThreadLocalGet();
  auto entry = table.connection_fd_map.find(connection_id);
  // The listening descriptor's queue is left alone, because packets of other connections without a
  // descriptor of their own gather there.
  if (entry == table.connection_fd_map.end() || entry->second == listen_fd_.load()) return;
  auto it = table.fd_addr_map_.find(entry->second);
  if (it == table.fd_addr_map_.end()) return;
  VLOG(1) << "TolmSocketLowPort::ResetUdpDataQueue" << " connectionID = " << connection_id
          << " fd = " << entry->second << " queue size=" << it->second.packets.size();
  it->second.packets.clear();
}

// Gives 0 both for a descriptor this thread does not know and for one that has no connection id
// yet.
uint64_t TolmSocketLowPort::ConnectionIdOf(int32_t fd) {
  ThreadTable& table = ThreadLocalGet();
  auto it = table.fd_addr_map_.find(fd);
  return it == table.fd_addr_map_.end() ? 0 : it->second.connection_id;
}

// ------------------------------------------------------------ descriptors

base::MessageLoop* TolmSocketLowPort::get_runtime_loop(int32_t fd) {
  // The loop is worked out from the descriptor number alone, so any thread can ask. The epoll port
  // decides if there is one, else the engine's general mapping.
  if (runtime_loop_for_test_ != nullptr) return runtime_loop_for_test_;
  EpollSocketLowPort* epoll = system_->epoll_low_port();
  return epoll != nullptr ? epoll->get_runtime_loop(fd) : oxa::GetEpollMessageLoop(fd);
}

base::MessageLoop* TolmSocketLowPort::DefaultRuntimeLoop() {
  if (layer_one_loop_for_test_ != nullptr) return layer_one_loop_for_test_;
  EpollSocketLowPort* epoll = system_->epoll_low_port();
  return epoll != nullptr ? epoll->GetDefaultRuntimeLoop() : nullptr;
}

base::MessageLoop* TolmSocketLowPort::SlaveLoop(int32_t slave_idx) {
  // Slave 0 is enabled without a recorded loop, so its drain runs on the default runtime loop; the
  // other slaves use the loop stored in their link.
  if (slave_idx == 0) return DefaultRuntimeLoop();
  SlaveLink* link = links_.slave(slave_idx);
  return link == nullptr ? nullptr : link->loop.load();
}

// Picks numbers until one falls on a loop that does no layer-one work. send_socket_data stops the
// process when it runs on the loop that drains its queue, so such descriptors must not be handed
// out. After 20 rejected numbers the result is 0, which is used elsewhere as no descriptor.
int32_t TolmSocketLowPort::allocate_new_fd() {
  base::MessageLoop* layer_one = DefaultRuntimeLoop();
  const std::vector<base::MessageLoop*> slave_loops = links_.RecordedLoops();
  for (int32_t attempt = 0; attempt < kMaxFdTries; ++attempt) {
    const auto candidate =
        static_cast<int32_t>(Advance(g_fd_counter, kDescriptorStart, true) & 0xFFFFFFFFu);
    base::MessageLoop* loop = get_runtime_loop(candidate);
    if (layer_one != nullptr && loop == layer_one) continue;
    bool on_slave_loop = false;
    for (base::MessageLoop* slave_loop : slave_loops) on_slave_loop |= slave_loop == loop;
    if (on_slave_loop) continue;
    return candidate;
  }
  LOG(ERROR) << "TolmSocketLowPort::allocate_new_fd, try allocate failed for " << kMaxFdTries
             << " times";
  return 0;
}

// The descriptor is only a number from the counter; no system socket is opened.
int32_t TolmSocketLowPort::create_udp_socket(int32_t /*endpoint_index*/, int32_t /*direction*/) {
  return allocate_new_fd();
}

int32_t TolmSocketLowPort::bind_and_listen(int32_t fd, IPEndPoint address, uint16_t* port) {
  uint16_t chosen = address.port();
  if (chosen == 0) {
    // Port 0 asks for a free number, taken from the shared port counter and cut to 16 bits, so a
    // counter of 65537 gives port 1.
    chosen = static_cast<uint16_t>(Advance(g_port_counter, kDescriptorStart, false) & 0xFFFF);
  }
  if (port != nullptr) *port = chosen;
  FdInfo record;
  record.fd = fd;
  record.address = IPEndPoint(address.address(), chosen);
  // Binding the same descriptor again replaces its record on each loop, so its connection id and
  // callback have to be set again.
  Replicate(&TolmSocketLowPort::AddFdInfoInThread, record);
  int32_t none = 0;
  // The first descriptor bound becomes the listener and receives packets of unknown connections.
  // Later binds leave it in place until close_socket sets it back to 0.
  if (listen_fd_.compare_exchange_strong(none, fd)) listen_address_ = record.address;
  LOG(INFO) << "TolmSocketLowPort::bind_and_listen on: " << record.address.ToString() << " fd "
            << fd;
  return 0;
}

void TolmSocketLowPort::bind_fd_ConnectionID(int32_t fd, uint64_t connection_id,
                                             IPEndPoint* /*self*/) {
  LOG(INFO) << "TolmSocketLowPort::bind_fd_ConnectionID with fd " << fd << " on connection "
            << connection_id;
  FdInfo record;
  record.fd = fd;
  record.connection_id = connection_id;
  // Goes to each loop because NotifyUdpDataIn looks the connection up in the table of whichever
  // thread the packets arrive on.
  Replicate(&TolmSocketLowPort::AddFdInThread, record);
}

void TolmSocketLowPort::register_event_callback(int32_t fd, void* owner, bool /*is_relay*/,
                                                SocketEventCallback callback) {
  FdInfo record;
  record.fd = fd;
  record.callback = callback;
  record.owner = owner;
  // The event fires from the table of the descriptor's own loop, which may not be this one, so the
  // callback is replicated too. The owner pointer is stored as given and must stay valid until the
  // descriptor is closed on that loop.
  Replicate(&TolmSocketLowPort::RegisterCbInThread, record);
}

int32_t TolmSocketLowPort::close_socket(int32_t fd) {
  LOG(INFO) << "TolmSocketLowPort::close_socket:fd " << fd;
  // The other loops may know a descriptor this thread never saw: the close
  // goes to them either way.
  const bool known = FindFdInfoForTest(fd) != nullptr;
  if (!known) LOG(WARNING) << "TolmSocketLowPort::close_socket unknown fd " << fd;
  // Closing the listener also ends the layer-one side: the node is removed while its id is still
  // known, then both ids are cleared. Later sends are refused because master_node_id_ is 0.
  if (fd != 0 && fd == listen_fd_.load()) {
    if (carrier_ != nullptr) carrier_->removeTolmSocketNodebyId(master_node_id_.load());
    listen_fd_ = 0;
    master_node_id_ = 0;
  }
  FdInfo record;
  record.fd = fd;
  Replicate(&TolmSocketLowPort::CloseInThread, record);
  return known ? 0 : -1;
}

// Hands over one packet per call from this thread's queue, so it must run on the descriptor's own
// loop. It returns the packet length, or 0 when nothing is queued or the descriptor is gone.
int32_t TolmSocketLowPort::read_socket_data(int32_t fd, char* buffer, int32_t* length,
                                            IPEndPoint* from) {
  ThreadTable& table = ThreadLocalGet();
  auto it = table.fd_addr_map_.find(fd);
  if (it == table.fd_addr_map_.end()) {
    // A reset that replaced the descriptor while a read was queued.
    LOG(WARNING) << "TolmSocketLowPort::read_socket_data no record for fd " << fd << " on "
                 << ModeName();
    return 0;
  }
  if (it->second.packets.empty()) return 0;
  std::unique_ptr<udpPacket> packet = std::move(it->second.packets.front());
  it->second.packets.pop_front();
  // The sender's address is not a network source. It is built from bytes 1 to 4, which are the
  // first four bytes of the connection id, together with the fixed kPeerPort; bytes 10, 0, 0, 7
  // give 10.0.0.7.
  const char* bytes = PacketBytes(*packet);
  memcpy(buffer, bytes, static_cast<size_t>(packet->length));
  *length = packet->length;
  *from = IPEndPoint(IPAddressNumber(bytes + 1, bytes + 5), kPeerPort);
  VLOG(2) << "TolmSocketLowPort::read_socket_data" << " fd " << fd << " seq" << packet->seq
          << " --finished len " << packet->length << " ,from " << from->ToString();
  if (oxa::param::system_DumpAllL2Data().value() != 0) {
    LOG(INFO) << "\t\t\t L2Packet L2(read):\t" << PacketConnectionId(*packet)
              << "\t seq:" << packet->seq << " \tStream:" << 0 << "\t len:" << packet->length
              << " \t " << ModeName();
  }
  packet->AddHopTrace("Fetch by quic");
  packet->DumpHopTrace(quic_engine_ != nullptr ? quic_engine_->layer() : 2,
                       PacketConnectionId(*packet));
  return packet->length;
}

// ------------------------------------------------------------ receiving

void TolmSocketLowPort::NotifyUdpDataIn(Packets packets) {
  ThreadTable& table = ThreadLocalGet();
  // Grouping by connection id lets each connection's packets travel in one task and keeps their
  // arrival order within the group.
  std::map<uint64_t, Packets> groups;
  for (std::unique_ptr<udpPacket>& packet : packets) {
    if (packet == nullptr) continue;
    if (packet->length < kMinRoutedPacket) {
      LOG(WARNING) << "TolmSocketLowPort::NotifyUdpDataIn warning: short packet of "
                   << packet->length << " bytes dropped on " << ModeName();
      continue;
    }
    groups[PacketConnectionId(*packet)].push_back(std::move(packet));
  }
  base::MessageLoop* current = base::MessageLoop::current();
  for (auto& [connection_id, group] : groups) {
    auto entry = table.connection_fd_map.find(connection_id);
    // A connection without an entry falls back to the listener, which is how the first packet of a
    // new connection reaches someone who can accept it.
    const int32_t fd = entry != table.connection_fd_map.end() ? entry->second : listen_fd_.load();
    if (fd == 0) {
      LOG(WARNING) << "warning: unknown connection ID(" << connection_id
                   << "), wait to do reseting packet send";
      continue;
    }
    // Checked on the arriving thread, so a descriptor whose bind has not reached this loop yet
    // loses the group here.
    if (table.fd_addr_map_.count(fd) == 0) {
      LOG(WARNING) << "waring: fd is not found, fd=" << fd;
      continue;
    }
    for (auto& packet : group) packet->AddHopTrace("post net data");
    // The packets go to the descriptor's own loop because only that thread's queue is read for it.
    // The task is posted even when that loop is the current one, so callbacks do not run inside
    // this method.
    base::MessageLoop* target = get_runtime_loop(fd);
    VLOG(1) << " EPOLL_EVT_IN dispatched: connectionID=" << connection_id << ", fd=" << fd
            << " on " << (current != nullptr ? current->thread_name() : "NULL") << " "
            << (target != nullptr ? target->thread_name() : "NULL");
    if (target == nullptr) continue;
    target->PostTask(FROM_HERE,
                     base::BindOnce(&TolmSocketLowPort::AddUdpPakcetToThreadMap,
                                    weak_factory_.GetWeakPtr(), connection_id, fd,
                                    std::move(group)));
  }
}

void TolmSocketLowPort::AddUdpPakcetToThreadMap(uint64_t connection_id, int32_t fd,
                                                Packets packets) {
  ThreadTable& table = ThreadLocalGet();
  auto it = table.fd_addr_map_.find(fd);
  // The descriptor may have been closed between the post and this run; the packets are then freed
  // with the argument.
  if (it == table.fd_addr_map_.end()) {
    LOG(WARNING) << "warning: TolmSocketLowPort::AddUdpPakcetToThreadMap, not find fd(" << fd
                 << "), connection ID(" << connection_id << ")";
    return;
  }
  for (auto& packet : packets) {
    CHECK(PacketConnectionId(*packet) == connection_id);
    packet->AddHopTrace("Add in queue");
    it->second.packets.push_back(std::move(packet));
  }
  VLOG(1) << "TolmSocketLowPort::AddUdpPakcetToThreadMap, fd=" << fd
          << ", data size=" << it->second.packets.size() << ", loop=" << table.current_thread_idx_;
  // One event covers the whole batch. The callback should read until it gets 0, as packets it
  // leaves behind stay queued and cause no event of their own.
  WakeUpL2SocketEvt(fd, kSocketEventData);
}

void TolmSocketLowPort::WakeUpL2SocketEvt(int32_t fd, int32_t event) {
  ThreadTable& table = ThreadLocalGet();
  auto it = table.fd_addr_map_.find(fd);
  if (it == table.fd_addr_map_.end()) {
    VLOG(1) << "L2DataListenSocket::WakeUpL2SocketEvt check buffer failed ,fd=" << fd;
    return;
  }
  VLOG(2) << "TolmSocketLowPort::WakeUpL2SocketEvt begin :fd = " << fd << " evt=" << event;
  if (it->second.callback != nullptr) {
    // The address is copied because the callback may close the descriptor, which erases this
    // record. For the same reason the iterator is not used after the call.
    const IPEndPoint address = it->second.address;
    it->second.callback(fd, address, event, it->second.owner);
  } else {
    LOG(WARNING) << "TolmSocketLowPort::WakeUpL2SocketEvt"
                 << " warning: TolmSocketLowPort::WakeUpL2SocketEvt, callback function not "
                    "available";
  }
  VLOG(2) << "TolmSocketLowPort::WakeUpL2SocketEvt end :fd = " << fd << " evt=" << event;
}

void TolmSocketLowPort::WakeUpL2Socket() {
  ThreadTable& table = ThreadLocalGet();
  base::MessageLoop* current = base::MessageLoop::current();
  for (const auto& [fd, record] : table.fd_addr_map_) {
    // The table holds replicated records of descriptors that run on other loops; those are left to
    // their own loop.
    if (get_runtime_loop(fd) != current) continue;
    VLOG(1) << "TolmSocketLowPort::WakeUpL2Socket, fd=" << fd
            << ", current_loop=" << table.current_thread_idx_;
    WakeUpL2SocketEvt(fd, kSocketEventCanWrite);
    // Stops after the first match, since the callback may have changed the map being walked. One
    // descriptor per loop is woken this way; refused ones are woken through
    // NotifyBlockSocketCanWrite.
    return;
  }
}

// ------------------------------------------------------------ sending

void TolmSocketLowPort::AddBlocked(int32_t slave_idx, int32_t fd) {
  // The lock is needed because senders and drains on different loops use these sets. A descriptor
  // refused several times is held once and gets one wake-up.
  std::lock_guard<std::mutex> lock(blocked_mutex_);
  blocked_[static_cast<size_t>(slave_idx)].insert(fd);
}

size_t TolmSocketLowPort::BlockedCountForTest(int32_t slave_idx) {
  std::lock_guard<std::mutex> lock(blocked_mutex_);
  return blocked_[static_cast<size_t>(slave_idx)].size();
}

// Takes a whole packet or nothing. A queued packet returns its length, which means copied, not yet
// written. -2 marks a length that can never be sent, so repeating it is pointless. -1 means not
// now: the refusals for a missing or blocked layer one and for a full queue first record the
// descriptor, so a can-write event follows.
int32_t TolmSocketLowPort::send_socket_data(int32_t fd, int32_t level, const char* data,
                                            int32_t length, const IPEndPoint* self,
                                            const IPEndPoint* peer,
                                            const WriteCompletionCallback* completion) {
  if (length <= 0 || length > kUdpPacketBufferSize) {
    LOG(ERROR) << "TolmSocketLowPort::send_socket_data(" << ModeName() << ") error: packet of "
               << length << " bytes refused, fd=" << fd;
    return -2;
  }
  CHECK(level == 1 || level == 2) << "unsupport level";
  ThreadTable& table = ThreadLocalGet();
  // The slave follows from the calling thread, not the descriptor, so packets sent from one thread
  // share one queue and keep their order.
  const int32_t slave_idx = links_.GetCorrespondSlaveIdx(table.current_thread_idx_, ModeName());
  if (master_node_id_.load() == 0) {
    AddBlocked(slave_idx, fd);
    LOG(ERROR) << "TolmSocketLowPort::send_socket_data(" << ModeName()
               << ")error: send data with no layerOne,fd=" << fd;
    return -1;
  }
  if (!links_.LayerOneCanWrite(slave_idx)) {
    AddBlocked(slave_idx, fd);
    VLOG(1) << "send blocked, current_fd=" << fd << " on " << table.current_thread_idx_;
    return -1;
  }
  // The direct connection is tried before the queue and does the sending itself, so its result
  // goes back unchanged and none of the queue accounting below applies.
  if (direct_connection_ != nullptr && direct_connection_->CanTxData(fd)) {
    return direct_connection_->SendData(fd, level, data, length, self, peer, completion);
  }
  // Only these two modes have a layer-one queue path. In other modes a packet that the direct
  // connection does not take ends here, without the descriptor being recorded.
  if (WorkMode() != UE_MODE && WorkMode() != APP_MODE) {
    LOG(ERROR) << "error: send data mode error,fd=" << fd;
    return -1;
  }
  base::MessageLoop* loop = SlaveLoop(slave_idx);
  VLOG(3) << "send_socket_data by slave index " << slave_idx << " on loop: "
          << static_cast<const void*>(loop) << " fd=" << fd;
  if (loop != nullptr) {
    // The sender must be on another loop than the drain. allocate_new_fd arranges this by skipping
    // descriptors that map to layer-one loops.
    CHECK(base::MessageLoop::current() != loop)
        << "Check failed: base::MessageLoop::current() != layerOne_message_loop. ";
  }
  if (before_queue_) before_queue_();
  // The link exists, since LayerOneCanWrite was true for it. Its flag is read again below because
  // the layer-one loop may have blocked it since the first check.
  SlaveLink* link = links_.slave(slave_idx);
  // Refused rather than dropped: the writer waits for event 2 and sends
  // again, so nothing is lost.
  if (loop == nullptr || !link->can_write.load()) {
    AddBlocked(slave_idx, fd);
    return -1;
  }
  // The bound covers the queues of all slaves together. With a limit of 1000 and 900 bytes queued,
  // a packet of 100 is taken and one of 101 is refused.
  if (queued_bytes_.load() + length > kMaxQueuedBytes) {
    LOG(WARNING) << "L2 buffered packet memory size overflow ,size= " << queued_bytes_.load();
    AddBlocked(slave_idx, fd);
    return -1;
  }
  auto item = std::make_unique<SendItem>();
  item->fd = fd;
  item->data_len_ = length;
  item->data_buf_.reset(new (std::nothrow) char[static_cast<size_t>(length) + 1]);
  CHECK(item->data_buf_ != nullptr) << "send_data.data_buf_ is null";
  // The bytes are copied because the drain runs later on another loop, when the caller's buffer
  // may hold something else.
  memcpy(item->data_buf_.get(), data, static_cast<size_t>(length));
  item->slave_idx = slave_idx;
  item->level = level;
  VLOG(2) << "send_socket_data fd=" << fd << " , target =" << loop->thread_name();
  // Counted before the item is appended. A running drain may write and subtract it straight away,
  // which would otherwise take the sum below its true value.
  queued_bytes_.fetch_add(length);
  queues_[static_cast<size_t>(slave_idx)].Append(std::move(item));
  // Only the sender that turns idle from true to false posts a drain: three quick sends queue
  // three packets and post one task. The append must come first, so that the posted drain finds
  // the packet.
  if (link->idle.exchange(false)) {
    drains_posted_.fetch_add(1);
    loop->PostTask(FROM_HERE, base::BindOnce(&TolmSocketLowPort::send_buf_data,
                                             weak_factory_.GetWeakPtr(), slave_idx));
  }
  // The bytes are counted for the loop of the descriptor, and a descriptor without a valid loop
  // index is not counted.
  const int32_t loop_index = oxa::GetEpollLoopIndexByFd(fd);
  if (loop_index >= 0 && loop_index < MAX_SYSTEM_THREAD_NUM)
    l2_bytes_[static_cast<size_t>(loop_index)] += static_cast<uint64_t>(length);
  return length;
}

// Writes one slave's queue in order until it is empty or layer one refuses. It runs on the slave's
// layer-one loop, and the link must already have a node id.
void TolmSocketLowPort::send_buf_data(int32_t slave_idx) {
  SlaveLink* link = links_.slave(slave_idx);
  CHECK(link != nullptr && link->node_id.load() != 0);
  const uint64_t node_id = link->node_id.load();
  tolmSocketNode* node = carrier_ != nullptr ? carrier_->getTolmSocketNodebyId(node_id) : nullptr;
  if (node == nullptr) {
    LOG(WARNING) << "warning:: TolmSocketLowPort::send_buf_data, ERROR, pNode is null";
    // The packets stay queued. Setting idle again lets the next send post a new drain, which looks
    // for the node afresh.
    link->idle.store(true);
    return;
  }
  const bool history = oxa::param::system_enable_packet_history().value() != 0;
  if (history) {
    LOG(INFO) << "TolmSocketLowPort::send_buf_data" << ModeName() << node_id
              << " send L2 packet cnt begin: ";
  }
  SlaveSendQueue& queue = queues_[static_cast<size_t>(slave_idx)];
  uint64_t count = 0;
  uint64_t bytes = 0;
  bool refused = false;
  base::WeakPtr<L2SendWakeTargetIf> wake = weak_factory_.GetWeakPtr();
  for (;;) {
    // The item is only looked at here and removed after a successful write, so a refused packet
    // stays in front and keeps its place for the next drain.
    SendItem* item = queue.Front();
    if (item == nullptr) break;
    if (item->data_buf_ == nullptr) {
      queue.PopFront();
      continue;
    }
    // The level chosen by the sender picks the data request socket. A missing socket or a blocked
    // link leaves the result at -1, the same as a refused write.
    L2DataReqSocket* socket = node->GetDataReqSocket(item->level);
    int32_t result = -1;
    if (link->can_write.load() && socket != nullptr) {
      result = socket->write(wake, node->connection_id(), item->fd, item->data_buf_.get(),
                             item->data_len_);
    }
    VLOG(2) << "TolmSocketLowPort::send_buf_data" << " fd=" << item->fd
            << ", data_len=" << item->data_len_ << ", ret=" << result;
    // A refusal blocks the link, so senders stop queueing, and records the packet's descriptor for
    // a wake-up. The packet itself remains queued and must not be sent again by its writer.
    if (result == -1) {
      AddBlocked(slave_idx, item->fd);
      SetLayerOneWriteBlock(slave_idx);
      refused = true;
      break;
    }
    // A write takes the whole packet or gives -1; a partial result would break the packet, so it
    // stops the process.
    CHECK(result == item->data_len_) << "udp can't send a whole packet";
    slave_bytes_[static_cast<size_t>(slave_idx)] += static_cast<uint64_t>(result);
    // The length is saved first because PopFront destroys the item.
    const int32_t length = item->data_len_;
    queue.PopFront();
    queued_bytes_.fetch_sub(length);
    ++count;
    bytes += static_cast<uint64_t>(length);
  }
  // Set before the queue is looked at once more. A sender that appended while idle was false
  // posted no drain, so the check below has to find its packet. A sender that comes after this
  // line posts one itself, and the exchange lets only one of the two do so.
  link->idle.store(true);
  if (history) {
    LOG(INFO) << "TolmSocketLowPort::send_buf_data" << node_id << " send L2 packet cnt " << count
              << " total size=" << bytes;
  }
  // After a refusal no new drain is posted, since the link is blocked. RunWakeUpBlocked opens the
  // link and drains again.
  if (refused) return;
  // A packet queued while this drain was finishing would otherwise wait for
  // the next send.
  if (queue.Front() != nullptr && link->idle.exchange(false)) {
    base::MessageLoop::current()->PostTask(
        FROM_HERE, base::BindOnce(&TolmSocketLowPort::send_buf_data, weak_factory_.GetWeakPtr(),
                                  slave_idx));
    return;
  }
  // Descriptors refused for the queue bound or while layer one was down
  // have no other wake-up.
  if (link->can_write.load()) NotifyBlockSocketCanWrite(slave_idx);
}

// Changes only the flag. Waking descriptors and draining the queue are left to the caller, and an
// unknown slave is ignored.
void TolmSocketLowPort::SetLayerOneCanWrite(int32_t slave_idx) {
  SlaveLink* link = links_.slave(slave_idx);
  if (link == nullptr) return;
  VLOG(1) << "TolmSocketLowPort::SetLayerOneCanWrite(" << ModeName() << ")slave_idx=" << slave_idx;
  link->can_write.store(true);
}

void TolmSocketLowPort::SetLayerOneWriteBlock(int32_t slave_idx) {
  SlaveLink* link = links_.slave(slave_idx);
  if (link == nullptr) return;
  VLOG(1) << "TolmSocketLowPort::SetLayerOneWriteBlock(" << ModeName()
          << ")slave_idx=" << slave_idx;
  link->can_write.store(false);
}

void TolmSocketLowPort::NotifyBlockSocketCanWrite(int32_t slave_idx) {
  std::unordered_set<int32_t> woken;
  {
    std::lock_guard<std::mutex> lock(blocked_mutex_);
    // Swapping takes the whole set at once and keeps the lock short. A descriptor refused after
    // this goes into the emptied set and waits for the next round.
    woken.swap(blocked_[static_cast<size_t>(slave_idx)]);
  }
  VLOG(1) << " TolmSocketLowPort::NotifyBlockSocketCanWrite slave_idx=" << slave_idx
          << " ,fd set size =" << woken.size();
  for (int32_t fd : woken) {
    base::MessageLoop* loop = get_runtime_loop(fd);
    if (loop == nullptr) continue;
    // Each wake-up is posted to the descriptor's own loop, because its callback is looked up in
    // that thread's table.
    loop->PostTask(FROM_HERE, base::BindOnce(&TolmSocketLowPort::WakeUpL2SocketEvt,
                                             weak_factory_.GetWeakPtr(), fd,
                                             kSocketEventCanWrite));
  }
}

void TolmSocketLowPort::SendWakeUpBlockedReq(int32_t slave_idx) {
  if (WorkMode() > APP_MODE) return;
  base::MessageLoop* loop = base::MessageLoop::current();
  if (loop == nullptr) return;
  // Posted to the current loop instead of run at once, so a call made during a write cannot start
  // a second drain inside the first. It has to come from the slave's layer-one loop, because the
  // drain will run on the loop it is called from.
  loop->PostTask(FROM_HERE, base::BindOnce(&TolmSocketLowPort::RunWakeUpBlocked,
                                           weak_factory_.GetWeakPtr(), slave_idx));
}

void TolmSocketLowPort::RunWakeUpBlocked(int32_t slave_idx) {
  // The flag comes first, since the drain writes only while the link is writable.
  SetLayerOneCanWrite(slave_idx);
  SlaveLink* link = links_.slave(slave_idx);
  // A link that was never enabled has node id 0, which send_buf_data would stop on.
  if (link == nullptr || link->node_id.load() == 0) return;
  // The drain ends by waking the blocked descriptors when it emptied the
  // queue with layer one still writable.
  send_buf_data(slave_idx);
}

void TolmSocketLowPort::CreateUdpDevice(uint64_t node_id) {
  const uint64_t master = master_node_id_.load();
  // One node at a time carries the packets. A different node is refused while a master is set, but
  // the same node may come again, for instance after a reconnect.
  if (master != 0 && master != node_id) {
    LOG(ERROR) << "TolmSocketLowPort::CreateUdpDevice"
               << ", can not create UDP device, tolm_node_id=" << node_id
               << ", master_node_id_=" << master;
    return;
  }
  if (carrier_ == nullptr) {
    LOG(ERROR) << "TolmSocketLowPort::CreateUdpDevice, no layer-one node base, tolm_node_id="
               << node_id;
    return;
  }
  const uint64_t made = carrier_->createL2SocketPort(node_id, tolmSocketBase::L2_DATA_NORMAL_PRI_TYPE);
  master_node_id_ = made;
  // Slave 0 gets no loop of its own, which makes SlaveLoop use the default runtime loop. This call
  // also marks the link writable, so sends can pass from here on.
  links_.EnableSlaveDataLink(made, 0, nullptr);
}

void TolmSocketLowPort::DisabledUdpDevice(int32_t host_id) {
  LOG(INFO) << "TolmSocketLowPort::DisabledUdpDevice" << " master_node_id_="
            << master_node_id_.load() << " tolm_node_id=" << host_id;
  // With the master cleared, sends are refused and their descriptors recorded until
  // CreateUdpDevice sets a node again. The argument is only logged.
  master_node_id_ = 0;
}

void TolmSocketLowPort::OnEventUp(int32_t slave_idx) {
  // The link is opened before anything is woken; a descriptor woken earlier would try to send and
  // be refused again.
  SetLayerOneCanWrite(slave_idx);
  WakeUpL2Socket();
  LOG(INFO) << "TolmSocketLowPort::OnEventUp, dispatch the event to all threads";
  base::WeakPtr<TolmSocketLowPort> weak = weak_factory_.GetWeakPtr();
  PostToOtherLoops([&] { return base::BindOnce(&TolmSocketLowPort::WakeUpL2Socket, weak); });
  // The calls before this wake one descriptor per loop; this one wakes those recorded as refused
  // for the slave. A descriptor can therefore get two can-write events, which its callback has to
  // tolerate.
  NotifyBlockSocketCanWrite(slave_idx);
}

// Only closes the link. Queued packets stay where they are, and new sends are refused until the
// link is marked writable again.
void TolmSocketLowPort::OnEventDown(int32_t slave_idx) { SetLayerOneWriteBlock(slave_idx); }

// ------------------------------------------------------------ statistics

void TolmSocketLowPort::DoReport(int32_t type) {
  LOG(INFO) << "TolmSocketLowPort::DoReport, type=" << type;
  CHECK(type == oxa::STATISTIC_SLAVE || type == oxa::STATISTIC_L2) << "Statistic type mismatch";
  if (type == oxa::STATISTIC_SLAVE) {
    // Eight counters of 8 bytes make a report of 64 bytes in the machine's byte order.
    constexpr int32_t kLength = kMaxSlaveQueues * sizeof(uint64_t);
    auto data = std::make_unique<uint8_t[]>(kLength);
    memcpy(data.get(), slave_bytes_.data(), kLength);
    // Cleared after the copy, so each report covers the bytes since the one before. The buffer
    // passes to the report control.
    slave_bytes_.fill(0);
    oxa::ReportControl::GetInstance()->ReportStatistic(this, type, kLength, std::move(data));
    return;
  }
  // Ten counters of 8 bytes, 80 bytes in all, starting with loop 0.
  constexpr int32_t kLength = 10 * sizeof(uint64_t);
  auto data = std::make_unique<uint8_t[]>(kLength);
  memcpy(data.get(), l2_bytes_.data(), kLength);
  l2_bytes_.fill(0);
  oxa::ReportControl::GetInstance()->ReportStatistic(this, type, kLength, std::move(data));
}

// ------------------------------------------------------------ by-pass

void TolmSocketLowPort::SetLayerOneDirectConnection(
    std::shared_ptr<KorvaneLayerOneDirectConnectionIf> connection) {
  direct_connection_ = std::move(connection);
  // Passing null switches the by-pass off: the other by-pass methods then return early and sends
  // use the queue.
  if (direct_connection_ == nullptr) return;
  direct_connection_->SetVisitor(this);
  // Hands over the host set so far, so SetLayerOneByPassHostIp should come first. A host set later
  // reaches the connection only through the StartLayerOneNATNewHole that takes a STUN index.
  direct_connection_->SetHostIp(by_pass_host_.ToStringWithoutPort());
}

void TolmSocketLowPort::ResetSTUNClient() {
  if (direct_connection_ != nullptr) direct_connection_->ResetSTUNClient();
}

void TolmSocketLowPort::SetLayerOneByPassHostIp(const IPEndPoint& address) {
  NatLog(std::string("TolmSocketLowPort::SetLayerOneByPassHostIp ") + address.ToString() + ModeName());
  by_pass_host_ = address;
}

// Uses STUN index 0 and the host the connection already has, whereas the overload with an index
// hands over the current host first.
void TolmSocketLowPort::StartLayerOneNATNewHole(LayerOneByPassRequesterIf* requester) {
  if (direct_connection_ == nullptr) return;
  NatLog(std::string("TolmSocketLowPort::StartLayerOneNATNewHole") + ModeName() +
         " start detect layerone dirrect connect or not");
  direct_connection_->StartNewHoleDetect(0, requester->GetSocketFd(), requester);
}

void TolmSocketLowPort::StartLayerOneNATNewHole(LayerOneByPassRequesterIf* requester,
                                                int32_t stun_index) {
  if (direct_connection_ == nullptr) return;
  NatLog(std::string("TolmSocketLowPort::StartLayerOneNATNewHole") + ModeName() +
         " start detect layerone dirrect connect or not");
  direct_connection_->SetHostIp(by_pass_host_.ToStringWithoutPort());
  direct_connection_->StartNewHoleDetect(stun_index, requester->GetSocketFd(), requester);
}

void TolmSocketLowPort::StartNATHoleTest(LayerOneByPassRequesterIf* requester, int32_t delay_ms,
                                         int32_t test_time, const LayerOneDirectConnectCfg& self,
                                         const LayerOneDirectConnectCfg& target) {
  NatLog(std::string("TolmSocketLowPort::StartNATHoleTest") + ModeName() +
         " target type=" + std::to_string(target.nat_type) +
         " address=" + target.self_real_address.ToString());
  if (direct_connection_ == nullptr) return;
  // With a delay, the test is posted to the current loop and comes back through RunNATHoleTest
  // with delay 0, which takes the direct path below. Without a loop to wait on, nothing is
  // started.
  if (delay_ms != 0) {
    base::MessageLoop* loop = base::MessageLoop::current();
    if (loop == nullptr) return;
    loop->PostDelayedTask(FROM_HERE,
                          base::BindOnce(&TolmSocketLowPort::RunNATHoleTest,
                                         weak_factory_.GetWeakPtr(),
                                         requester->GetWeakRequester(), test_time, self, target),
                          base::TimeDelta::FromMilliseconds(delay_ms));
    return;
  }
  direct_connection_->StartHoleTest(requester->GetSocketFd(), requester, test_time, self, target);
}

void TolmSocketLowPort::RunNATHoleTest(base::WeakPtr<LayerOneByPassRequesterIf> requester,
                                       int32_t test_time, LayerOneDirectConnectCfg self,
                                       LayerOneDirectConnectCfg target) {
  LayerOneByPassRequesterIf* alive = requester.get();
  if (alive == nullptr) return;
  // Going through the public method again repeats the check for a direct connection, which may
  // have been removed during the wait.
  StartNATHoleTest(alive, 0, test_time, self, target);
}

void TolmSocketLowPort::StartPrepareLayerOneDirectDataRx(LayerOneByPassRequesterIf* requester) {
  PrepareDirectData(requester, false);
}

void TolmSocketLowPort::StartPrepareLayerOneDirectDataTx(LayerOneByPassRequesterIf* requester) {
  PrepareDirectData(requester, true);
}

void TolmSocketLowPort::PrepareDirectData(LayerOneByPassRequesterIf* requester, bool transmit) {
  if (direct_connection_ == nullptr) return;
  const int32_t fd = requester->GetSocketFd();
  // Read from the calling thread's table, so this should run on a loop where the descriptor has
  // its connection id; otherwise 0 is handed on.
  const uint64_t connection_id = ConnectionIdOf(fd);
  NatLog(std::string(transmit ? "TolmSocketLowPort::StartPrepareLayerOneDirectDataTx"
                              : "TolmSocketLowPort::StartPrepareLayerOneDirectDataRx") +
         ModeName() + " fd =" + std::to_string(fd) +
         " L2ConnectionID=" + std::to_string(connection_id));
  if (transmit) {
    direct_connection_->EnableSocketTx(fd, connection_id);
  } else {
    direct_connection_->EnableSocketRx(fd, connection_id);
  }
}

void TolmSocketLowPort::StopLayerOneDirectConnect(LayerOneByPassRequesterIf* requester) {
  if (direct_connection_ == nullptr) return;
  const int32_t fd = requester->GetSocketFd();
  NatLog(std::string("TolmSocketLowPort::StopLayerOneDirectConnect") + ModeName() +
         " fd =" + std::to_string(fd));
  direct_connection_->StopSocket(fd);
}

void TolmSocketLowPort::OnNATNewHoleDone(int32_t fd, LayerOneByPassRequesterIf* requester,
                                         const LayerOneDirectConnectCfg& config) {
  // The result is moved to the descriptor's loop, where its connection id can be read from the
  // table. The requester is held weakly because it may be destroyed before the task runs.
  base::MessageLoop* loop = get_runtime_loop(fd);
  if (loop == nullptr || requester == nullptr) return;
  loop->PostTask(FROM_HERE, base::BindOnce(&TolmSocketLowPort::HandleNATNewHoleDone,
                                           weak_factory_.GetWeakPtr(), fd,
                                           requester->GetWeakRequester(), config));
}

void TolmSocketLowPort::OnHoleTestDone(int32_t fd, LayerOneByPassRequesterIf* requester,
                                       const HoleTestResult& result) {
  base::MessageLoop* loop = get_runtime_loop(fd);
  if (loop == nullptr || requester == nullptr) return;
  // The test result takes the same way: copied, posted to the descriptor's loop and dropped there
  // if the requester has gone.
  loop->PostTask(FROM_HERE, base::BindOnce(&TolmSocketLowPort::HandleHoleTestDone,
                                           weak_factory_.GetWeakPtr(), fd,
                                           requester->GetWeakRequester(), result));
}

void TolmSocketLowPort::OnL2ByPassDataIn(int32_t fd, Packets packets) {
  base::MessageLoop* loop = get_runtime_loop(fd);
  if (loop == nullptr) return;
  // By-pass packets join the normal receive path. The descriptor only chooses the loop here;
  // NotifyUdpDataIn routes each packet by the connection id in its bytes.
  loop->PostTask(FROM_HERE, base::BindOnce(&TolmSocketLowPort::NotifyUdpDataIn,
                                           weak_factory_.GetWeakPtr(), std::move(packets)));
}

void TolmSocketLowPort::HandleNATNewHoleDone(int32_t fd,
                                             base::WeakPtr<LayerOneByPassRequesterIf> requester,
                                             LayerOneDirectConnectCfg config) {
  const uint64_t connection_id = ConnectionIdOf(fd);
  NatLog(std::string("TolmSocketLowPort::HandleNATNewHoleDone") + ModeName() +
         " result:" + std::to_string(config.can_bypass) +
         " real address=" + config.self_real_address.ToString() + " fd=" + std::to_string(fd) +
         " connection_id=" + std::to_string(connection_id));
  LayerOneByPassRequesterIf* alive = requester.get();
  // Things may have changed since the post. A connection id of 0 means that the descriptor was
  // closed or has none on this loop, and the result is then dropped after the log line.
  if (direct_connection_ == nullptr || connection_id == 0 || alive == nullptr) return;
  alive->OnNATNewHoleDone(config);
}

void TolmSocketLowPort::HandleHoleTestDone(int32_t fd,
                                           base::WeakPtr<LayerOneByPassRequesterIf> requester,
                                           HoleTestResult result) {
  NatLog(std::string("TolmSocketLowPort::HandleHoleTestDone") + ModeName() +
         " fd =" + std::to_string(fd) + " result=" + std::to_string(result.success));
  LayerOneByPassRequesterIf* alive = requester.get();
  // The same three conditions as for a new hole: a connection still set, a descriptor still bound
  // to a connection id and a living requester.
  if (direct_connection_ == nullptr || ConnectionIdOf(fd) == 0 || alive == nullptr) return;
  alive->OnHoleTestDone(result);
}

}  // namespace net
