// A script of what the layer-two peer and the application can do to one
// socket manager: connect requests, stream data, closes and resets, driver
// resets, and accept, read, peek, write and close, on a loop of the
// fuzzer's thread run until idle after every step. At the end every socket
// is closed: the descriptor pool must be full again and the buffer pool's
// counters back at 0.
//
// Input: [config] then steps of [op][a][b][length][length bytes]. Config
// bits: 0 "APP_SERVER", 1 buffer_tcp, 2 fetch_tcp, 3 buffer_udp,
// 4 fetch_udp.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "appsocket/socket_test_doubles.h"
#include "appsocket/tolm_datagram_socket.h"
#include "appsocket/tolm_socket_agent.h"
#include "appsocket/tolm_socket_manager.h"
#include "appsocket/tolm_stream_socket.h"
#include "base/message_loop.h"
#include "engine/registered_parameters.h"
#include "quiet_logging.h"

namespace {

using net::IPEndPoint;

constexpr uint32_t kDeviceHost = 5001;
constexpr uint32_t kServerHost = 7;
constexpr uint64_t kConnection = (uint64_t{kDeviceHost} << 32) | 1;
// The final check expects 599 free descriptors, one fewer than this number given to the agent.
constexpr int kFds = 600;

// Spells a host id as an IPv4 address, highest byte first: 5001 is 0x1389, so it becomes
// 0.0.19.137.
IPEndPoint Host(uint32_t host_id, uint16_t port) {
  return IPEndPoint({static_cast<uint8_t>(host_id >> 24), static_cast<uint8_t>(host_id >> 16),
                     static_cast<uint8_t>(host_id >> 8), static_cast<uint8_t>(host_id)},
                    port);
}

// Counts by draining: takes descriptors until the agent returns none above 0, then gives them all
// back, so the agent that later inputs share is left as it was. They are released only after the
// count, since one given back inside the loop could be handed out again.
int FreeDescriptors(net::TolmSocketAgent* agent) {
  std::vector<int> fds;
  for (int fd; (fd = agent->AllocateSocketFd()) > 0;) fds.push_back(fd);
  for (int fd : fds) agent->ReleaseSockectFd(fd);
  return static_cast<int>(fds.size());
}

class Script {
 public:
  Script(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  bool done() const { return at_ >= size_; }
  // Past the end every byte reads as 0, so a step cut short by the end of the input still runs,
  // with zeros for its missing arguments.
  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  std::string Bytes(size_t n) {
    // A length beyond the input is cut to what is left: 200 asked with 3 remaining gives 3 bytes.
    // The inner min keeps the unsigned subtraction from wrapping.
    n = std::min(n, size_ - std::min(at_, size_));
    std::string out(reinterpret_cast<const char*>(data_ + at_), n);
    at_ += n;
    return out;
  }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t at_ = 0;
};

// Takes a socket out of both tables that know it, the manager's and the agent's. The agent
// outlives the input, so an entry left there would carry over into the next one.
void Close(const std::shared_ptr<net::TolmBaseSocket>& socket,
           const std::shared_ptr<net::TolmSocketManager>& manager, net::TolmSocketAgent* agent) {
  socket->SetSocketTimeWait();
  socket->CloseSocket();
  manager->RemoveSocket(socket);
  agent->RemoveSocketObj(socket->GetFd());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxa_fuzz::QuietLogging();
  static base::MessageLoop* loop = new base::MessageLoop();
  static net::TolmSocketAgent* agent = new net::TolmSocketAgent(1, kFds);
  Script script(data, size);
  const uint8_t config = script.Byte();
  // These parameters are global, so each input sets all four and none keeps its predecessor's
  // value. A config of 6 turns on both TCP ones, leaves the UDP ones off and picks the client
  // name.
  oxa::param::system_buffer_tcp().set_value((config >> 1) & 1);
  oxa::param::system_fetch_tcp().set_value((config >> 2) & 1);
  oxa::param::system_buffer_udp().set_value((config >> 3) & 1);
  oxa::param::system_fetch_udp().set_value((config >> 4) & 1);

  // Driver and connections are declared before the manager, which is given plain pointers to them,
  // so they are destroyed after it.
  net::socket_test::FakeStreamDriver driver(kConnection);
  net::socket_test::FakeConnections connections;
  connections.Add(&driver, loop, Host(kServerHost, 0));
  std::shared_ptr<net::TolmSocketManager> manager = net::TolmSocketManager::Create(
      (config & 1) != 0 ? net::kAppServerManagerName : net::kUeClientManagerName, nullptr,
      &connections, agent);
  driver.set_manager(manager.get());
  manager->SetHostIp(Host(kServerHost, 0));
  manager->SocketIFUPNotify(kConnection);

  auto bind = [&](int type, uint16_t port) {
    const int fd = manager->CreateSocket(net::kTolmDomainPlain, type, 0);
    auto socket = std::dynamic_pointer_cast<net::TolmBaseSocket>(agent->GetSocketObj(fd));
    struct sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(kServerHost);
    if (!socket || manager->Bind(socket, reinterpret_cast<struct sockaddr*>(&address),
                                 sizeof(address)) != 0) {
      // Both binds use fixed ports on a new manager, so a failure here does not depend on the
      // script and must not pass as a refused input.
      __builtin_trap();
    }
    return socket;
  };
  std::shared_ptr<net::TolmBaseSocket> listener = bind(net::kTolmStreamType, 80);
  listener->Listen(8);
  // Accept is called on the same thread that runs the loop, so a call that waited would have
  // nothing to wake it.
  listener->AddSocketOpt(net::kTolmONonblock);
  std::shared_ptr<net::TolmBaseSocket> datagram = bind(net::kTolmDatagramType, 1090);
  std::vector<std::shared_ptr<net::TolmBaseSocket>> accepted;

  while (!script.done()) {
    const uint8_t op = script.Byte();
    const uint8_t a = script.Byte();
    const uint8_t b = script.Byte();
    const std::string bytes = script.Bytes(script.Byte());
    // Only 16 ids, 256 to 316 in steps of 4, so that later steps often meet a stream an earlier
    // one used: a = 18 gives 264.
    const uint32_t stream = 256 + 4 * (a % 16);
    auto socket_at = [&]() -> std::shared_ptr<net::TolmBaseSocket> {
      // Falling back to the datagram socket also avoids a remainder by zero while nothing is
      // accepted.
      if ((b & 1) != 0 || accepted.empty()) return datagram;
      return accepted[a % accepted.size()];
    };
    switch (op % 10) {
      case 0: {
        auto request = std::make_shared<net::SocketConnectRequest>();
        request->protocol = (b & 1) != 0 ? net::kConnectProtocolDatagram : net::kConnectProtocolStream;
        // Adding 2 keeps the device's host in the upper half but names a connection that was not
        // added to the fake connections. A b of 0x12 picks it, with the stream protocol and port
        // 1090, where the datagram socket is bound.
        request->connection_id = (b & 2) != 0 ? kConnection + 2 : kConnection;
        // The odd id matches no stream the other steps name, as those are multiples of 4.
        request->stream_id = (b & 4) != 0 ? stream + 1 : stream;
        request->first = Host((b & 8) != 0 ? kDeviceHost + 8 : kDeviceHost, 40000 + a);
        // 80 is the listener and 1090 the datagram socket; nothing is bound to 81 or 0.
        const uint16_t ports[] = {80, 1090, 81, 0};
        request->second = Host(kServerHost, ports[(b >> 4) & 3]);
        manager->AddSocketConnectionCtrlInfor(request);
        manager->OnSocketDataAvailable(request->connection_id, request->stream_id);
        break;
      }
      case 1:
        if ((b & 1) != 0) {
          driver.ArriveDatagram(stream, bytes);
        } else {
          driver.Arrive(stream, bytes);
        }
        // The driver gets the bytes before the manager is told, so a read made during this call
        // can find them. The count is 0 for an empty step.
        manager->onDataIn(kConnection, stream, static_cast<int>(bytes.size()));
        break;
      case 2:
        manager->OnClosedStream(kConnection, stream);
        break;
      case 3:
        manager->ConnectionReset(kConnection, stream);
        break;
      case 4:
        manager->ClearConnectionCtrlInforWithoutStream(kConnection);
        manager->OnConnectionTimeoutNotify(kConnection, stream);
        break;
      case 5: {
        std::shared_ptr<net::TolmBaseSocketIf> socket;
        if (listener->Accept(&socket) > 0 && socket)
          accepted.push_back(std::dynamic_pointer_cast<net::TolmBaseSocket>(socket));
        break;
      }
      case 6: {
        char buffer[4096];
        const int flags = (b & 2) != 0 ? net::kTolmMsgPeekFlag : 0;
        // The largest count is 255 * 16 = 4080, which stays within the buffer.
        socket_at()->Recv(buffer, a * 16, flags);
        struct sockaddr_in from {};
        // 4 is shorter than a sockaddr_in, so the call also meets an address buffer that is too
        // small.
        int from_length = (b & 4) != 0 ? 4 : static_cast<int>(sizeof(from));
        socket_at()->RecvFrom(buffer, a * 16, flags, reinterpret_cast<struct sockaddr*>(&from),
                              &from_length);
        break;
      }
      case 7: {
        struct sockaddr_in to {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(1000 + (a % 4)));
        to.sin_addr.s_addr = htonl(kDeviceHost);
        socket_at()->SendTo(bytes.data(), static_cast<int>(bytes.size()), 0,
                            reinterpret_cast<struct sockaddr*>(&to), sizeof(to));
        break;
      }
      case 8:
        if (!accepted.empty()) {
          const size_t i = a % accepted.size();
          // Close holds a reference to this element, so the erase has to come after it.
          Close(accepted[i], manager, agent);
          accepted.erase(accepted.begin() + static_cast<std::ptrdiff_t>(i));
        }
        break;
      default:
        manager->dataSendCanWrite(kConnection, stream);
        manager->SocketCanWrite(kConnection, stream, 0);
        manager->BlockSocketWrite(kConnection, stream);
        break;
    }
    // Work posted by this step finishes before the next one starts, which keeps a run repeatable
    // from its input.
    loop->RunUntilIdle();
  }

  for (const auto& socket : accepted) Close(socket, manager, agent);
  accepted.clear();
  Close(listener, manager, agent);
  Close(datagram, manager, agent);
  // The local references go before the loop runs, so the counters below are read with no socket
  // held here.
  listener.reset();
  datagram.reset();
  loop->RunUntilIdle();
  net::TolmSocketBufferPool* pool = manager->scheduler()->pool();
  // The pool is reached through the manager, so this check has to come before the manager is
  // released.
  if (pool->total_recv_consumed_buffer() != 0 || pool->socket_count() != 0) __builtin_trap();
  manager.reset();
  loop->RunUntilIdle();
  // Checked last, once work queued by the manager's release has run; a descriptor lost by any step
  // shows up as a count below 599.
  if (FreeDescriptors(agent) != kFds - 1) __builtin_trap();
  return 0;
}
