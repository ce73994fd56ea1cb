// Sequences of the 32 tolm_* calls against the real agent over a manager
// double and loopback socket doubles, whose peer addresses, proxy targets and
// data also come from the input (what peers send). Every output buffer sits
// between guard bytes: no call may write past its given length or report a
// length out of bounds. Everything runs on this thread (the manager double
// gives its sockets no loop) and nothing blocks: sends and receives carry
// MSG_DONTWAIT, waits have time-out 0, socket time-outs stay below a
// millisecond.
#include <netinet/in.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "appsocket/socket_doubles.h"
#include "appsocket/tolm_socket_agent.h"
#include "appsocket/tolm_socket_agent_calls.h"
#include "base/logging.h"
#include "engine/util/tolm_socket_calls.h"

namespace {

using net::testing_doubles::DoubleManager;
using net::testing_doubles::DoubleMaker;
using net::testing_doubles::DoubleSocket;

constexpr int kPoolEnd = 48;
constexpr uint32_t kHost = 0x0A000001;
constexpr size_t kGuard = 16;
constexpr uint8_t kGuardByte = 0xA5;

// Every read of the input is a statement of its own, never two in one call's
// arguments: their order is unspecified (clang reads left to right, GCC
// right to left), and the replay build would run another sequence than the
// one the fuzzer found.
class Input {
 public:
  Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool empty() const { return at_ >= size_; }
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint32_t U32() {
    uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value = value << 8 | Byte();
    return value;
  }
  // Mostly small lengths, sometimes edges.
  int Length() {
    switch (Byte() % 8) {
      case 0: return 0;
      case 1: return -1 - (Byte() % 4);
      case 2: return INT_MAX;
      default: return Byte() % 64;
    }
  }
  std::vector<uint8_t> Bytes() {
    size_t n = Byte() % 48;
    std::vector<uint8_t> out;
    while (n-- > 0 && !empty()) out.push_back(Byte());
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// An output area of |length| bytes between guard bytes.
class Guarded {
 public:
  explicit Guarded(int length) : length_(length < 0 ? 0 : length > 256 ? 256 : length) {
    bytes_.assign(static_cast<size_t>(length_) + 2 * kGuard, kGuardByte);
  }
  void* data() { return bytes_.data() + kGuard; }
  int size() const { return length_; }
  // The guards are intact and |reported| (a count written or a length
  // set) is within the area; aborts otherwise, which is the finding.
  void Check(int64_t reported, bool is_length) const {
    for (size_t i = 0; i < kGuard; ++i) {
      if (bytes_[i] != kGuardByte || bytes_[bytes_.size() - 1 - i] != kGuardByte) std::abort();
    }
    if (!is_length && reported > length_) std::abort();
  }

 private:
  int length_;
  std::vector<uint8_t> bytes_;
};

struct World {
  net::TolmSocketAgent* agent;
  std::shared_ptr<DoubleManager> manager;
  DoubleMaker maker;
  oxa::TolmSocketCalls calls;
};

World& TheWorld() {
  static World* world = [] {
    base::SetMinLogLevel(base::LOG_FATAL);
    auto* w = new World;
    w->agent = net::TolmSocketAgent::ResetInstanceForTesting(1, kPoolEnd);
    w->agent->set_close_drain_ms_for_testing(0);
    w->calls = net::TolmSocketAgentCalls();
    oxa::RegisterTolmSocketCalls(&w->calls);
    w->agent->SetSocketMaker(
        [w](int domain, int type, int protocol) { return w->maker.Make(domain, type, protocol); });
    w->manager = std::make_shared<DoubleManager>(nullptr);
    w->manager->self = w->manager;
    w->agent->SocketManagerRegister(static_cast<int32_t>(kHost), w->manager);
    return w;
  }();
  return *world;
}

int PickFd(Input& in, const std::vector<int>& open) {
  uint8_t choice = in.Byte();
  if (!open.empty() && choice < 160) return open[choice % open.size()];
  switch (choice % 6) {
    case 0: return -1;
    case 1: return 0;
    case 2: return kPoolEnd;
    case 3: return INT_MAX;
    default: return in.Byte() % (kPoolEnd + 4);
  }
}

sockaddr_in PickAddress(Input& in) {
  sockaddr_in address{};
  address.sin_family = (in.Byte() % 8) ? AF_INET : static_cast<sa_family_t>(in.Byte());
  address.sin_port = static_cast<in_port_t>(in.U32());
  address.sin_addr.s_addr = (in.Byte() % 2) ? htonl(kHost) : in.U32();
  return address;
}

net::IPEndPoint Endpoint(Input& in) {
  uint32_t host = in.U32();
  return net::IPEndPoint({static_cast<uint8_t>(host >> 24), static_cast<uint8_t>(host >> 16),
                          static_cast<uint8_t>(host >> 8), static_cast<uint8_t>(host)},
                         static_cast<uint16_t>(in.U32()));
}

// What one input's peers hold: the far ends joined to sockets, and the
// sockets an accept was offered on. An offer is a descriptor taken from the
// pool that only its socket knows of, so it must be found again even after
// that socket left the table (closed with the offer untaken).
struct Peers {
  std::vector<std::shared_ptr<DoubleSocket>> far;
  std::vector<std::shared_ptr<DoubleSocket>> offering;
};

void RunOne(Input& in, World& world, std::vector<int>& open, Peers& peers) {
  std::vector<std::shared_ptr<DoubleSocket>>& far = peers.far;
  const int fd = PickFd(in, open);
  const uint8_t op = in.Byte() % 36;
  sockaddr_in address = PickAddress(in);
  const int address_length = (in.Byte() % 4) ? 16 : in.Byte() % 20;
  const bool null_pointer = in.Byte() % 8 == 0;
  switch (op) {
    case 0: tolm_socket_init(); break;
    case 1:
    case 2: {
      int domain = (in.Byte() % 5) ? (in.Byte() % 2 ? oxa::kTolmAfInet : oxa::kTolmAfProxy)
                                   : in.Byte() % 40;
      int type = (in.Byte() % 5) ? 1 + in.Byte() % 2 : in.Byte() % 4;
      int got = op == 1 ? tolm_socket(domain, type, 0) : tolm_socket_with_fd(fd, domain, type, 0);
      if (got > 0) open.push_back(got);
      break;
    }
    case 3: tolm_bind(fd, null_pointer ? nullptr : reinterpret_cast<sockaddr*>(&address), address_length); break;
    case 4: tolm_listen(fd, in.Byte()); break;
    case 5: {
      Guarded out(in.Length());
      int length = out.size();
      int got = tolm_accept(fd, null_pointer ? nullptr : static_cast<sockaddr*>(out.data()),
                            in.Byte() % 8 ? &length : nullptr);
      out.Check(length, true);
      if (got > 0) open.push_back(got);
      break;
    }
    case 6: tolm_connect(fd, null_pointer ? nullptr : reinterpret_cast<sockaddr*>(&address), address_length); break;
    case 7: tolm_close(fd); break;
    case 8:
    case 9: {
      std::vector<uint8_t> data = in.Bytes();
      int length = in.Byte() % 4 ? static_cast<int>(data.size()) : in.Length();
      if (length > static_cast<int>(data.size())) length = static_cast<int>(data.size());
      const void* pointer = null_pointer ? nullptr : data.data();
      if (op == 8) {
        tolm_send(fd, pointer, length, oxa::kTolmMsgDontWait);
      } else {
        tolm_sendto(fd, pointer, length, oxa::kTolmMsgDontWait,
                    reinterpret_cast<sockaddr*>(&address), address_length);
      }
      break;
    }
    case 10:
    case 11:
    case 12: {
      Guarded buffer(in.Length());
      Guarded from(in.Length());
      Guarded target(in.Length());
      int from_length = in.Byte() % 8 ? from.size() : -1;
      int target_length = target.size();
      void* pointer = null_pointer ? nullptr : buffer.data();
      int got;
      if (op == 10) {
        got = tolm_recv(fd, pointer, buffer.size(), oxa::kTolmMsgDontWait);
      } else if (op == 11) {
        got = tolm_recvfrom(fd, pointer, buffer.size(), oxa::kTolmMsgDontWait,
                            static_cast<sockaddr*>(from.data()), &from_length);
      } else {
        got = tolm_recvfrom_with_proxy(fd, pointer, buffer.size(), oxa::kTolmMsgDontWait,
                                       static_cast<sockaddr*>(from.data()), &from_length,
                                       static_cast<sockaddr*>(target.data()), &target_length);
      }
      buffer.Check(got, false);
      from.Check(from_length, true);
      target.Check(target_length, true);
      break;
    }
    case 13: {
      Guarded value(in.Byte() % 12);
      int length = in.Byte() % 4 ? value.size() : in.Length();
      if (length > value.size()) length = value.size();
      const int name = 0x1004 + in.Byte() % 5;
      int* length_pointer = in.Byte() % 8 ? &length : nullptr;
      tolm_getsockopt(fd, oxa::kTolmSolSocket, name, null_pointer ? nullptr : value.data(),
                      length_pointer);
      value.Check(length, false);
      break;
    }
    case 14: {
      // Time-outs below a millisecond: nothing here may block.
      int32_t value[2] = {in.Byte() % 2 ? 0 : -1, static_cast<int32_t>(in.Byte() % 200)};
      const int name = 0x1004 + in.Byte() % 5;
      const int length = in.Byte() % 10;
      tolm_setsockopt(fd, oxa::kTolmSolSocket, name, null_pointer ? nullptr : value, length);
      break;
    }
    case 15: {
      const int command = in.Byte() % 6;
      tolm_fcntl(fd, command, static_cast<int>(in.U32()) | oxa::kTolmONonBlock);
      break;
    }
    case 16: {
      int value = 1;
      tolm_ioctl(fd, in.Byte() % 2 ? oxa::kTolmFionbio : in.U32(), null_pointer ? nullptr : &value);
      break;
    }
    case 17: {
      oxa::TolmFdSet read;
      oxa::TolmFdSet write;
      oxa::TolmFdSet except;
      for (int i = in.Byte() % 4; i > 0; --i) read.insert(PickFd(in, open));
      for (int i = in.Byte() % 4; i > 0; --i) write.insert(PickFd(in, open));
      timeval zero{0, 0};
      tolm_select(0, &read, &write, in.Byte() % 2 ? &except : nullptr, &zero);
      break;
    }
    case 18: {
      int got = tolm_epoll_create(1);
      if (got > 0) open.push_back(got);
      break;
    }
    case 19: {
      oxa::TolmEpollEvent event{};
      event.events = in.U32();
      const int operation = in.Byte() % 5;
      const int watched = PickFd(in, open);
      tolm_epoll_ctl(fd, operation, watched, null_pointer ? nullptr : &event);
      break;
    }
    case 20: {
      oxa::TolmEpollEvent events[8];
      int max = in.Byte() % 10 - 1;
      if (max > 8) max = 8;
      tolm_epoll_prepare_wait(fd);
      int got = tolm_epoll_wait(fd, null_pointer ? nullptr : events, max, 0);
      if (got > max) std::abort();
      break;
    }
    case 21: tolm_epoll_close(fd); break;
    case 22: tolm_epoll_prepare_wait(fd); break;
    case 23: tolm_epoll_cancel_wait(fd); break;
    case 24: tolm_register_socket_evt_callback(fd, oxa::TolmSocketEvtCallback()); break;
    case 25: tolm_cancel_socket_evt_callback(fd); break;
    case 26: tolm_set_socket_proxy_server(fd, null_pointer ? nullptr : reinterpret_cast<sockaddr*>(&address), address_length); break;
    case 27:
    case 28: {
      Guarded out(in.Length());
      int length = in.Byte() % 8 ? out.size() : -1;
      void* pointer = null_pointer ? nullptr : out.data();
      if (op == 27) {
        tolm_get_socket_proxy_server(fd, static_cast<sockaddr*>(pointer), &length);
      } else {
        tolm_get_udp_socket_proxy_target(fd, reinterpret_cast<sockaddr*>(&address),
                                         static_cast<sockaddr*>(pointer), &length);
      }
      out.Check(length, true);
      break;
    }
    case 29: tolm_get_socket_stream_id(fd); break;
    case 30: tolm_read(fd, nullptr, 0); break;
    case 31: tolm_write(fd, nullptr, 0); break;
    // What peers do: join a far end, deliver bytes, close, offer an accept,
    // set what a datagram carried.
    case 32: {
      auto socket = std::dynamic_pointer_cast<DoubleSocket>(world.agent->GetSocketObj(fd));
      if (!socket) break;
      auto end = std::make_shared<DoubleSocket>(oxa::kTolmAfInet, oxa::kTolmSockStream, 0);
      socket->remote = Endpoint(in);
      DoubleSocket::Join(socket, end, 1 + in.Byte() % 64);
      far.push_back(end);
      break;
    }
    case 33: {
      if (far.empty()) break;
      std::vector<uint8_t> data = in.Bytes();
      far[in.Byte() % far.size()]->Send(data.data(), static_cast<int>(data.size()), 0);
      break;
    }
    case 34: {
      if (far.empty()) break;
      far[in.Byte() % far.size()]->CloseSocket();
      break;
    }
    case 35: {
      auto socket = std::dynamic_pointer_cast<DoubleSocket>(world.agent->GetSocketObj(fd));
      if (!socket) break;
      socket->proxy_target = Endpoint(in);
      socket->remote = Endpoint(in);
      int new_fd = world.agent->AllocateSocketFd();
      if (new_fd < 0) break;
      auto accepted = std::make_shared<DoubleSocket>(oxa::kTolmAfInet, oxa::kTolmSockStream, 0);
      accepted->SetFd(new_fd);
      accepted->remote = Endpoint(in);
      accepted->SetStatus(net::kSocketEstablished);
      // A previous offer never taken gives its descriptor back.
      if (socket->next_accepted) world.agent->ReleaseSockectFd(socket->next_accepted->GetFd());
      socket->next_accepted = accepted;
      peers.offering.push_back(socket);
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& world = TheWorld();
  Input in(data, size);
  std::vector<int> open;
  Peers peers;
  for (int steps = 0; !in.empty() && steps < 256; ++steps) RunOne(in, world, open, peers);
  // Every descriptor goes back, so inputs do not see each other's.
  for (int fd = 1; fd < kPoolEnd; ++fd) {
    if (auto socket = std::dynamic_pointer_cast<DoubleSocket>(world.agent->GetSocketObj(fd))) {
      socket->can_close = true;
    }
    tolm_close(fd);
  }
  for (auto& socket : peers.offering) {
    if (socket->next_accepted) {
      world.agent->ReleaseSockectFd(socket->next_accepted->GetFd());
      socket->next_accepted.reset();
    }
  }
  for (auto& end : peers.far) end->CloseSocket();
  {
    // The maker's weak references keep every socket's memory (one block
    // with its count) for the run's lifetime.
    std::lock_guard<std::mutex> lock(world.maker.mutex);
    world.maker.made.clear();
  }
  if (world.agent->free_descriptors() != kPoolEnd - 1) std::abort();
  return 0;
}
