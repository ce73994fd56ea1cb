/*
 * Runs a device, two gateways and an application server in one process over loopback, with an
 * in-memory hub in place of the relay between the gateways. A LayerTwoRoad owns its device, while
 * the gateways and the server are built on first use and then serve later roads until exit. A
 * record that reaches one gateway goes through its RelayLink to the hub, which posts it to the
 * loop of the target host's gateway connection. Connections live on loop threads, so calls from a
 * test post tasks there and wait, or drain the loops. A device is started first, then layer two,
 * then uploads or downloads.
 */
#include "support/l2_road.h"

#include <arpa/inet.h>
#include <sys/uio.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <filesystem>
#include <deque>
#include <set>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/bind.h"
#include "base/logging.h"
#include "base/message_loop.h"
#include "appsocket/tolm_socket_agent.h"
#include "appsocket/tolm_socket_agent_calls.h"
#include "appsocket/tolm_socket_manager.h"
#include "base/waitable_event.h"
#include "base/weak_ptr.h"
#include "client/ryl_packet_number_hop.h"
#include "client/ryl_quic_client_end_point.h"
#include "client/ryl_quic_key_exchange_manager.h"
#include "device/db/database_service.h"
#include "device/oxa_event_recorder.h"
#include "engine/module_thread_manager.h"
#include "engine/oxa_event.h"
#include "engine/util/tolm_socket_calls.h"
#include "engine/registered_parameters.h"
#include "epoll/epoll_loop_thread_pool.h"
#include "epoll/epoll_module.h"
#include "quic/core/ip_address_number.h"
#include "quic/core/ip_endpoint.h"
#include "quic/core/ryl_connection_option.h"
#include "quic/core/quic_framer_test_util.h"
#include "quic/session/quic_connection.h"
#include "quic/session/quic_session_test_tools.h"
#include "quic/session/ryl_quic_data_stream.h"
#include "quic/session/ryl_quic_session.h"
#include "server/ryl_quic_server.h"
#include "server/ryl_quic_sever_end_point.h"
#include "server/server_test_support.h"
#include "tolm/connect_info_helper.h"
#include "tolm/l2_control_stream_socket.h"
#include "tolm/ryl_l2_socket_driver.h"
#include "tolm/tolm_socket_base.h"
#include "tolm/tolm_socket_low_port.h"
#include "tolm/tolm_socket_node.h"
#include "transport/connection_params.h"
#include "transport/ctrl_indication_handle_dispatch_if.h"
#include "transport/quic_client_system.h"
#include "transport/quic_engine.h"
#include "transport/ryl_client_layer_one_engine.h"
#include "transport/ryl_client_layer_two_engine.h"
#include "transport/ryl_quic_relay_event_handle_if.h"
#include "transport/ryl_quic_socket_system.h"
#include "transport/ryl_relay_if.h"
#include "transport/tolm_socket_low_port_if.h"
#include "transport/transport_doubles.h"
#include "transport/transport_makers.h"
#include "transport/ue_ctrl_indication_handler.h"

namespace test_support {

namespace {

using namespace std::chrono_literals;

constexpr auto kWait = 30s;
constexpr uint16_t kLayerTwoListenPort = 7000;
// The records' head: total length, check word, sequence.
constexpr size_t kRecordHead = 8;

// Keys of every host (no destructors: loops read them until exit).
constexpr std::string_view kMaster = "mmmmmmmmmmmmmmmm";
constexpr std::string_view kTransport = "0123456789abcdef";
constexpr std::string_view kAuth = "aaaaaaaaaaaaaaaa";
// Layer two has its own transport and auth keys but shares the master key with layer one. The
// device's and the server's database must hold the same strings for a connection id.
constexpr std::string_view kL2Transport = "fedcba9876543210";
constexpr std::string_view kL2Auth = "bbbbbbbbbbbbbbbb";

// An application server's layer-one connection id carries its host id in
// network byte order, as a back gateway reads it.
uint64_t ServerLayerOneId(uint32_t host) { return net::MakeLayerOneConnectionId(htonl(host)); }

// Returns once the loop has run what was queued before this call. The event may live on the stack
// because the wait outlasts the task. Calling this on the loop itself would hang, as the task
// could never run.
void Drain(base::MessageLoop* loop) {
  if (loop == nullptr) return;
  base::WaitableEvent done;
  loop->PostTask(FROM_HERE, base::BindOnce([](base::WaitableEvent* e) { e->Signal(); }, &done));
  done.Wait();
}

// The module loop is drained twice, because tasks on the epoll loops may post back to it. Work
// that crosses between loops more often than that needs another call, which is why SettleTo
// repeats.
void DrainAllLoops() {
  Drain(oxa::GetModuleLoop(oxa::MODULE_OXAD_PROV));
  if (net::EpollLoopThreadPool* pool = oxa::GetEpollLoopThreadPool()) {
    for (base::MessageLoop* loop : pool->getMessageLoops()) Drain(loop);
  }
  Drain(oxa::GetModuleLoop(oxa::MODULE_OXAD_PROV));
}

using Pattern = net::test::RecordingVisitor;

// Record bytes have no promised alignment, so the value is copied out. It is read in the machine's
// own byte order.
uint32_t Load32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

// ------------------------------------------------------------ relay hub

// What stands in for the relay between the two gateways.
class RelayHub {
 public:
  // Held by shared pointer in both maps and in posted tasks, so a task that runs after a new Bind
  // still finds its old route intact. The server pointer is weak and turns null when the
  // connection goes.
  struct Route {
    base::WeakPtr<net::RylQuicServer> server;
    base::MessageLoop* loop = nullptr;
    uint64_t connection_id = 0;
    net::tolmSocketBase* nodes = nullptr;  // the gateway engine's
    // Per stream (4 or 8): records waiting, and how much of the first the
    // stream took. Loop-only.
    std::map<int32_t, std::deque<std::string>> waiting;
    size_t first_taken = 0;
  };

  // On the server's loop, from its host query.
  void Bind(uint32_t host, net::RylQuicServer* server, net::tolmSocketBase* nodes) {
    // A new connection of the same host gets a fresh route that replaces the old one. Records
    // still waiting in the old route are not carried over.
    auto route = std::make_shared<Route>();
    route->server = server->GetWeakPtr();
    route->loop = server->GetMessageLoopByQuicFd();
    route->connection_id = server->connection_id();
    route->nodes = nodes;
    std::lock_guard<std::mutex> lock(mu_);
    by_host_[host] = route;
    by_connection_[route->connection_id] = route;
  }

  // On the forwarding gateway's loop.
  int32_t Forward(uint32_t source, uint32_t target, int32_t stream, const char* data,
                  size_t length) {
    std::shared_ptr<Route> route;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A blackhole on either end loses the record, and the sender sees success. The return comes
      // before the sequence is noted, so the first record after an outage counts as a break: with
      // 10 noted and 11 and 12 lost, 13 is not 10 + 1.
      if (blackholed_.count(source) != 0 || blackholed_.count(target) != 0) {
        ++blackholed_records_;
        return 0;  // taken and lost, as on a dead path
      }
      auto it = by_host_.find(target);
      if (it != by_host_.end()) route = it->second;
      if (target == LayerTwoRoad::kServerHost && length >= kRecordHead) {
        // Counted before the route is checked, so this is the number of records handed in for the
        // server, not of those delivered.
        ++records_to_server_;
        if (length > above_limit_) ++records_above_;
        const uint32_t sequence = Load32(data + 4);
        uint32_t& last = last_sequence_[source];
        // Zero means that no record of this source was seen yet, so a source may begin at any
        // sequence. After 5 and 6, a record with 8 adds one break. Then 8 becomes the base, and a
        // following 9 adds none.
        if (last != 0 && sequence != last + 1) ++sequence_breaks_;
        last = sequence;
      }
    }
    if (route == nullptr) {
      LOG(ERROR) << "relay hub: no route to host " << target << ", record of " << length
                 << " bytes from " << source << " dropped";
      return -1;
    }
    // The bytes belong to the caller and the task runs after this call has returned, so it takes a
    // copy.
    std::string record(data, length);
    // The waiting queues have no lock. They are touched only on the route's loop, which is why
    // even a record that could be written at once goes through a task.
    route->loop->PostTask(FROM_HERE, base::BindOnce(
                                         [](std::shared_ptr<Route> r, int32_t s, std::string b) {
                                           r->waiting[s].push_back(std::move(b));
                                           Flush(r.get());
                                         },
                                         route, stream, std::move(record)));
    return 0;
  }

  // On the forwarding gateway's loop: a control indication, written as it
  // is (sender included) on stream 2 of the target host's connection.
  int32_t Indicate(uint32_t origin, uint32_t target, uint8_t type, const char* data,
                   size_t length) {
    // The blackhole is not consulted here: it swallows records, while indications still reach a
    // blackholed host.
    std::shared_ptr<Route> route;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = by_host_.find(target);
      if (it != by_host_.end()) route = it->second;
    }
    if (route == nullptr || route->nodes == nullptr) {
      LOG(ERROR) << "relay hub: no route to host " << target << ", indication "
                 << static_cast<int>(type) << " from " << origin << " dropped";
      return -1;
    }
    route->loop->PostTask(
        FROM_HERE, base::BindOnce(
                       [](std::shared_ptr<Route> r, uint32_t from, uint32_t to, uint8_t kind,
                          std::string body) {
                         // The connection may have closed between the post and this run. Then the
                         // weak pointer or the node lookup gives null, and the indication is lost
                         // without an error to the sender, which has already been told 0.
                         if (r->server.get() == nullptr) return;
                         net::tolmSocketNode* node =
                             r->nodes->getTolmSocketbyQuicConnectionID(r->connection_id);
                         if (node == nullptr) return;
                         node->SendCtrlIndication(from, to, kind, body.data(),
                                                  static_cast<uint16_t>(body.size()));
                       },
                       route, origin, target, type, std::string(data, length)));
    return 0;
  }

  void SetBlackhole(uint32_t host, bool on) {
    std::lock_guard<std::mutex> lock(mu_);
    if (on) {
      blackholed_.insert(host);
    } else {
      blackholed_.erase(host);
    }
  }
  uint64_t blackholed_records() {
    std::lock_guard<std::mutex> lock(mu_);
    return blackholed_records_;
  }

  // On the gateway's loop: its data socket can write again.
  void CanWrite(uint64_t connection_id) {
    // An id that was never bound is ignored. The caller is already on the connection's loop, so
    // the flush runs directly and not through a task.
    std::shared_ptr<Route> route;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto it = by_connection_.find(connection_id);
      if (it != by_connection_.end()) route = it->second;
    }
    if (route != nullptr) Flush(route.get());
  }

  // Has to come before the host's first packet reaches a gateway, since StartHostQuery turns away
  // a host that is not in this set.
  void SetKeys(uint32_t host) {
    std::lock_guard<std::mutex> lock(mu_);
    keyed_.insert(host);
  }
  bool HasKeys(uint32_t host) {
    std::lock_guard<std::mutex> lock(mu_);
    return keyed_.count(host) != 0;
  }

  // The hub's counters run for the life of the process and across devices, and nothing resets
  // them. A test compares a value from before its traffic with one from after it.
  uint64_t records_to_server() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_to_server_;
  }
  uint64_t records_above() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_above_;
  }
  uint64_t sequence_breaks() {
    std::lock_guard<std::mutex> lock(mu_);
    return sequence_breaks_;
  }
  // Affects the records that arrive from now on. What was counted under an earlier limit stays in
  // the count.
  void set_above_limit(size_t limit) {
    std::lock_guard<std::mutex> lock(mu_);
    above_limit_ = limit;
  }

 private:
  static void Flush(Route* r) {
    net::RylQuicServer* server = r->server.get();
    // With the connection gone the records simply stay in the route and are freed with it.
    if (server == nullptr) return;
    for (auto& [stream, queue] : r->waiting) {
      while (!queue.empty()) {
        std::string& head = queue.front();
        iovec iov = {head.data() + r->first_taken, head.size() - r->first_taken};
        const int32_t taken = server->writeData(r->connection_id, stream, &iov, 1);
        // The stream takes nothing more for now. The rest keeps its order and waits for CanWrite
        // or the next forwarded record to call this again.
        if (taken <= 0) break;
        r->first_taken += static_cast<size_t>(taken);
        if (r->first_taken < head.size()) break;
        r->first_taken = 0;
        queue.pop_front();
      }
    }
  }

  std::mutex mu_;
  std::map<uint32_t, std::shared_ptr<Route>> by_host_;
  std::map<uint64_t, std::shared_ptr<Route>> by_connection_;
  std::set<uint32_t> keyed_;
  std::set<uint32_t> blackholed_;
  uint64_t blackholed_records_ = 0;
  std::map<uint32_t, uint32_t> last_sequence_;
  uint64_t records_to_server_ = 0;
  uint64_t records_above_ = 0;
  uint64_t sequence_breaks_ = 0;
  size_t above_limit_ = 1160;
};

RelayHub& Hub() {
  static auto* hub = new RelayHub;  // gateway loops use it until exit
  return *hub;
}

// One gateway engine's relay.
class RelayLink : public net::RylRelayIf, public net::RylQuicRelayEventHandleIf {
 public:
  int32_t Connect() override { return 0; }
  int32_t sendStream(uint32_t source, uint32_t target, const char* data,
                     size_t length) override {
    // The two kinds of record differ only in the stream of the target's connection that carries
    // them: 4 here, 8 for datagrams.
    return Hub().Forward(source, target, 4, data, length);
  }
  int32_t sendDatagram(uint32_t source, uint32_t target, const char* data,
                       size_t length) override {
    return Hub().Forward(source, target, 8, data, length);
  }
  int32_t SendCtrlIndication(uint32_t origin, uint32_t target, uint8_t type, const char* data,
                             size_t length) override {
    return Hub().Indicate(origin, target, type, data, length);
  }
  int32_t SendRelayNotifyMsg(const char*, size_t) override { return 0; }
  // The link is its own event handler, so the can-write call comes back to this object and from
  // there to the hub. The cast is needed because the interface's getter is const.
  RylQuicRelayEventHandleIf* relay_event_handle() const override {
    return const_cast<RelayLink*>(this);
  }
  void processRelayDataCanWrite(uint64_t connection_id, base::MessageLoop*) override {
    Hub().CanWrite(connection_id);
  }
};

// A gateway connection whose host query and registration the hub answers.
class HubServer : public net::RylQuicServer {
 public:
  HubServer(net::RylQuicSeverEndPoint* endpoint, int32_t fd, uint64_t id)
      : net::RylQuicServer(endpoint, fd, id), nodes_(endpoint->engine()->node_base()) {}
  void StartHostQuery() override {
    const uint32_t host = tag_host_id();
    // Without keys the query is never answered: the connection is not bound, and its first packet
    // is not handed on.
    if (!Hub().HasKeys(host)) {
      LOG(ERROR) << "relay hub: no keys for host " << host;
      return;
    }
    Hub().Bind(host, this, nodes_);
    // The block is the master key, the transport key twice and the auth key twice, 5 * 16 = 80
    // bytes. The lengths passed along are those of single keys, so the order and the doubling must
    // stay as they are.
    std::string block(kMaster);
    for (std::string_view key : {kTransport, kTransport, kAuth, kAuth}) block.append(key);
    key_manager()->SaveKeyFromRelay(block.data(), kMaster.size(), kTransport.size(),
                                    kAuth.size(), 86400);
    // The packet that opened the connection was kept until the keys were known. It is handled only
    // now, after SaveKeyFromRelay, since the handling needs those keys.
    std::unique_ptr<net::QuicEncryptedPacket> first = TakeFirstPacket();
    net::QuicPacketNumber n = 0;
    net::PeekPacketNumber(first->data(), first->length(), &n);
    // The last argument is the packet number rounded down to a multiple of the hop step. With a
    // step of 100, for example, packet 257 would give 200.
    HanderNewConnectionInWithHopNumber(server_address(), peer_address(), connection_id(),
                                       std::move(first), next_send_hop(), n - n % net::kHopStep);
  }
  void TryStartHostRegisterToRelay(uint32_t) override {
    // The answer is posted so that it comes after the current call has returned, not from inside
    // it. The pointer is weak because the server may be deleted before the task runs.
    GetMessageLoopByQuicFd()->PostTask(
        FROM_HERE, base::BindOnce(
                       [](base::WeakPtr<net::RylQuicServer> s) {
                         if (s) s->processRelayHostRegister(s->connection_id(), s->tag_host_id(),
                                                            true);
                       },
                       GetWeakPtr()));
  }

 private:
  net::tolmSocketBase* const nodes_;
};

// The layer-two CHLOs the application server saw, by connection id.
struct ChloLog {
  std::mutex mu;
  std::map<uint64_t, std::vector<LayerTwoChlo>> by_connection;
};
ChloLog& Chlos() {
  static auto* log = new ChloLog;  // server loops write it until exit
  return *log;
}

// The application server's layer-two connection, noting each CHLO's
// option slots 1 to 3 as they arrived (read raw, so that the handshake's
// own typed reads find them unchanged).
class ChloRecordingServer : public net::RylQuicServer {
 public:
  using net::RylQuicServer::RylQuicServer;
  void evtCHLOMessageIn(uint64_t connection_id, net::RylConnectionOption* options) override {
    // The endpoint's other layers pass straight to the base. A layer-two CHLO without options is
    // still noted, with empty fields, so the length of the list is the number of CHLOs seen.
    if (layer() == 2) {
      LayerTwoChlo chlo;
      if (options != nullptr) {
        chlo.resume = Slot(options, net::RYL_CONNECTION_RESUME_REQ);
        chlo.ue_id = Slot(options, net::RYL_TAG_UE_ID);
        chlo.host_id = Slot(options, net::RYL_TAG_HOST_ID);
      }
      // The lock ends with this block, so it is not held while the base class handles the message.
      std::lock_guard<std::mutex> lock(Chlos().mu);
      Chlos().by_connection[connection_id].push_back(std::move(chlo));
    }
    net::RylQuicServer::evtCHLOMessageIn(connection_id, options);
  }

 private:
  static std::string Slot(net::RylConnectionOption* options, int slot) {
    // An unset slot gives an empty string. A slot that holds text gives that text, and one that
    // does not is read as a number and written in decimal, so a value of 7001 becomes "7001".
    if (!options->IsSetting(slot)) return std::string();
    char text[64] = {};
    if (options->GetStringPiece(slot, text, sizeof(text))) return text;
    return std::to_string(options->GetValue32(slot));
  }
};

// ----------------------------------------------------------- the far end

// The application server's socket system: a layer-one client of the back
// gateway whose layer-one events drive its Tolm low port.
class AppServerSystem : public net::RylQuicSocketSystem {
 public:
  AppServerSystem() : net::RylQuicSocketSystem(net::APP_MODE), layer_one_(this) {}
  net::RylClientLayerOneEngine& layer_one() { return layer_one_; }
  void CoordinateEngineEvent(int32_t layer, int32_t, int32_t code, void*) override {
    // Only layer one moves the low port, and events can come before init has made one. Codes other
    // than up and down are ignored.
    if (layer != net::RYL_LAYER_1 || tolm_low_port() == nullptr) return;
    if (code == net::IF_UP) tolm_low_port()->OnEventUp(0);
    if (code == net::IF_DOWN) tolm_low_port()->OnEventDown(0);
  }

 private:
  net::RylClientLayerOneEngine layer_one_;
};

struct Shared {
  // StartDevice puts a new object here for each device, while the server's object below serves the
  // whole process and tells devices apart by connection id.
  std::shared_ptr<RoadStreams> device_streams;  // the next device's
  std::shared_ptr<RoadStreams> server_streams = std::make_shared<RoadStreams>(true);
};
Shared& Streams() {
  static auto* shared = new Shared;
  return *shared;
}

std::string TempRoot(const char* name) {
  // An unset and an empty variable both fall back to /tmp.
  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/" + name + "_XXXXXX";
  // mkdtemp writes the chosen name over the six X characters, so it needs the string's own buffer.
  // The result is empty when no folder could be made.
  if (mkdtemp(root.data()) == nullptr) return std::string();
  return root;
}

}  // namespace

// Never destroyed: loop threads keep its parts.
class FarEnd {
 public:
  FarEnd() : root_(TempRoot("oxa_l2_road_far")), db_(root_ + "/app.db", "db-key") {
    // The gateways come first because the application server connects to the second one's port. A
    // port that is still 0 means that gateway does not listen, and then the server is not started
    // at all.
    fgw_ = Gateway(net::RYL_FGW, &fgw_port_);
    bgw_ = Gateway(net::RYL_BGW, &bgw_port_);
    ok_ = fgw_port_ != 0 && bgw_port_ != 0 && StartApplicationServer();
  }
  bool ok() const { return ok_; }
  uint16_t fgw_port() const { return fgw_port_; }
  net::RylQuicSocketSystem* app() const { return app_.get(); }
  net::RylClientLayerOneEngine* app_layer_one() const {
    return app_ != nullptr ? &app_->layer_one() : nullptr;
  }
  oxa::DatabaseService& db() { return db_; }

  // Closes every server connection of the far end, so that none still
  // sends (with OpenSSL and the databases) while the exit handlers run. The
  // application server's layer-one client stays: an application server's
  // socket system never closes its layer-one socket (a broken invariant of
  // its epoll low port), and with its gateway connection gone it has
  // nothing to send to.
  void Quiesce() {
    for (net::RylQuicSocketSystem* system :
         {fgw_.get(), bgw_.get(), static_cast<net::RylQuicSocketSystem*>(app_.get())}) {
      if (system == nullptr) continue;
      // The application server takes its connections on its layer-two engine, a gateway on layer
      // one, so the layer-two engine is preferred where there is one. An endpoint of another kind
      // makes the cast null and is passed over.
      net::QuicEngine* engine =
          system->L2QuicEngine() != nullptr ? system->L2QuicEngine() : system->L1QuicEngine();
      if (auto* endpoint = dynamic_cast<net::RylQuicSeverEndPoint*>(engine->server_endpoint()))
        server_test::CloseAllServers(endpoint);
    }
    // The closes are carried out by tasks on the loops, so those have to run before the folder
    // goes.
    DrainAllLoops();
    // The database stays open for the loops; its files go with the folder.
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }

  // The keys a device of |host| holds, on this side.
  void AddDevice(uint32_t host, bool layer_two_keys = true) {
    // Both the hub and the database have to know the host before its device connects. Without the
    // layer-two keys the server holds none for this device until SaveServerLayerTwoKeys stores
    // some.
    Hub().SetKeys(host);
    if (!layer_two_keys) return;
    // The id is made from the device's host and the server's host, in this order. The device
    // computes the same id in layer_two_id, and that is how both sides find their keys.
    const uint64_t l2 = net::MakeConnectionId(host, LayerTwoRoad::kServerHost);
    db_.SaveMasterKey(l2, std::string(kMaster));
    db_.SaveAllKey(l2, std::string(kL2Transport), std::string(kL2Auth));
  }

 private:
  std::shared_ptr<net::RylQuicSocketSystem> Gateway(int32_t mode, uint16_t* port) {
    auto system = std::make_shared<net::RylQuicSocketSystem>(mode);
    system->init(mode);
    auto* endpoint =
        dynamic_cast<net::RylQuicSeverEndPoint*>(system->L1QuicEngine()->server_endpoint());
    if (endpoint == nullptr) return system;
    // Set before the endpoint listens, so that the first connection is already a HubServer. An
    // ordinary server would look for a real relay to answer its host query.
    endpoint->set_server_maker_for_test(
        [](net::RylQuicSeverEndPoint* e, int32_t fd,
           uint64_t id) -> std::unique_ptr<net::RylQuicServer> {
          return std::make_unique<HubServer>(e, fd, id);
        });
    net::IPAddressNumber loopback;
    net::ParseIPLiteralToNumber("127.0.0.1", &loopback);
    // Port 0 lets the kernel choose a free port, which is read back afterwards. Every early return
    // leaves the caller's port at 0, and the constructor takes that as failure.
    if (endpoint->createEndpoint(net::IPEndPoint(loopback, 0)) == 0) return system;
    *port = endpoint->GetListeningAddress().port();
    return system;
  }

  bool StartApplicationServer() {
    const uint32_t host = LayerTwoRoad::kServerHost;
    // The server is a client of the second gateway, so the hub must know its host as it must know
    // a device's. The keys go into the database before the layer-one engine is given it.
    Hub().SetKeys(host);
    const uint64_t layer_one_id = ServerLayerOneId(host);
    db_.SaveMasterKey(layer_one_id, std::string(kMaster));
    db_.SaveAllKey(layer_one_id, std::string(kTransport), std::string(kAuth));
    db_.SaveLayerOneConnInfo(layer_one_id, host, std::string());

    app_ = std::make_shared<AppServerSystem>();
    app_->init(net::APP_MODE);
    if (app_->L2QuicEngine() == nullptr || app_->tolm_low_port() == nullptr) return false;
    app_->layer_one().RegisterToQuicEngine();
    app_->layer_one().SetDatabaseService(&db_);
    app_->L2QuicEngine()->set_db(&db_);
    // The layer-two server endpoint binds the low port's first descriptor,
    // which takes the packets of every unknown layer-two id.
    net::QuicEngine* l2 = app_->L2QuicEngine();
    if (auto* endpoint = dynamic_cast<net::RylQuicSeverEndPoint*>(l2->server_endpoint())) {
      // Set before createEndpoint below, so that no layer-two connection can arrive that the CHLO
      // log would miss.
      endpoint->set_server_maker_for_test(
          [](net::RylQuicSeverEndPoint* e, int32_t fd,
             uint64_t id) -> std::unique_ptr<net::RylQuicServer> {
            return std::make_unique<ChloRecordingServer>(e, fd, id);
          });
    }
    const net::IPEndPoint local(
        net::RylClientLayerTwoEngine::PseudoAddress(static_cast<int32_t>(host)).address(),
        kLayerTwoListenPort);
    if (l2->server_endpoint() == nullptr || l2->server_endpoint()->createEndpoint(local) == 0)
      return false;
    // Application sockets bind the server's host id through the agent.
    if (net::TolmSocketManagerIf* manager = app_->socket_manager()) manager->SetHostIp(local);
    // The agent maker is set only when the road runs with application sockets. Otherwise it is
    // empty and the registration is left out.
    if (const auto& agent = net::GetTransportMakers().socket_agent) {
      agent()->SocketManagerRegister(static_cast<int32_t>(host), app_->shared_socket_manager());
    }

    // Both outlive this function on purpose: when the wait below times out, the connect callback
    // may still come later and must find them.
    static base::WaitableEvent* up = new base::WaitableEvent;
    static std::atomic<bool> success{false};
    net::IPAddressNumber loopback;
    net::ParseIPLiteralToNumber("127.0.0.1", &loopback);
    const net::IPEndPoint bgw(loopback, bgw_port_);
    AppServerSystem* app = app_.get();
    oxa::GetModuleLoop(oxa::MODULE_OXAD_PROV)
        ->PostTask(FROM_HERE, base::BindOnce(
                                  [](AppServerSystem* system, net::IPEndPoint gateway) {
                                    const auto ue = static_cast<int32_t>(LayerTwoRoad::kServerHost);
                                    net::RylClientLayerOneEngine& one = system->layer_one();
                                    // Zero means that no endpoint was made. Signalling without
                                    // setting success ends the wait at once with false, instead of
                                    // after 30 seconds.
                                    if (one.createClientLayerOneEndPoint(
                                            ue, ServerLayerOneId(LayerTwoRoad::kServerHost), ue,
                                            net::IPEndPoint(net::IPAddressNumber{0, 0, 0, 0}, 0),
                                            gateway, net::kDirectionDUL, 0) == 0) {
                                      up->Signal();
                                      return;
                                    }
                                    net::L1ConnectionParam param;
                                    param.ue_id = ue;
                                    param.gateway_address =
                                        net::IPAddressToString(gateway.address());
                                    param.gateway_port = gateway.port();
                                    param.callback = [](int32_t, int32_t, bool ok, int32_t,
                                                        void*) {
                                      // Stored before the signal, so the waiting thread reads the
                                      // result that belongs to it.
                                      success.store(ok);
                                      up->Signal();
                                    };
                                    one.clientConnectRemote(ue, param);
                                  },
                                  app, bgw));
    return up->TimedWait(base::TimeDelta::FromSeconds(30)) && success.load();
  }

  // Must stay ahead of db_: members are built in the order of their declaration, and the database
  // file lies in this folder.
  std::string root_;
  oxa::DatabaseService db_;
  std::shared_ptr<net::RylQuicSocketSystem> fgw_;
  std::shared_ptr<net::RylQuicSocketSystem> bgw_;
  std::shared_ptr<AppServerSystem> app_;
  uint16_t fgw_port_ = 0;
  uint16_t bgw_port_ = 0;
  bool ok_ = false;
};

// ------------------------------------------------------------ the streams

// An incremental SHA-256.
class Sha256 {
 public:
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const char* data, size_t length) { EVP_DigestUpdate(ctx_, data, length); }
  // The digest of what was given so far; the context goes on.
  std::string Hex() const {
    // EVP_DigestFinal_ex ends the context it is given. Finishing a copy leaves the running one
    // open for further updates.
    EVP_MD_CTX* copy = EVP_MD_CTX_new();
    EVP_MD_CTX_copy_ex(copy, ctx_);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_DigestFinal_ex(copy, digest, &length);
    EVP_MD_CTX_free(copy);
    return net::test::BytesToHex(
        std::string_view(reinterpret_cast<const char*>(digest), length));
  }

 private:
  EVP_MD_CTX* ctx_;
};

// One per connection, not per stream. The bytes of a connection's streams are hashed in the order
// they are read, so the digest equals that of a pattern only when one stream carries it.
struct RoadStreams::In {
  Sha256 sha;
  uint64_t bytes = 0;
};

RoadStreams::~RoadStreams() = default;

void RoadStreams::StartUpload(net::tolmSocketNode* node, uint64_t bytes, bool connect_request) {
  // Runs on the node's loop, where the road's StartUpload and StartDownload post it. A failure
  // here is only logged, so a test sees it as bytes that never arrive.
  net::RylL2SocketDriver* driver = node->socket_driver();
  if (driver == nullptr) {
    LOG(ERROR) << "RoadStreams: the node has no driver";
    return;
  }
  net::RylQuicDataStream* stream = driver->CreateStream();
  if (stream == nullptr) {
    LOG(ERROR) << "RoadStreams: no stream";
    return;
  }
  net::ConnectInfoHelper request;
  request.protocol = net::ConnectInfoHelper::kProtocolTcp;
  request.connection_id = node->connection_id();
  request.stream_id = stream->id();
  net::L2ControlStreamSocket* control = node->control_stream_socket();
  // The request names the protocol, connection and stream for the peer, and it is handed to the
  // control stream before any byte of the data stream is written.
  if (connect_request && control != nullptr) control->write(request);
  if (connect_request && control == nullptr)
    LOG(ERROR) << "RoadStreams: the node has no control stream";
  {
    // The entry has to exist before the flush below, which looks it up. The amount is only noted
    // here, and the bytes are made when the stream can take them.
    std::lock_guard<std::recursive_mutex> lock(out_mu_);
    Out& out = out_[{node->connection_id(), stream->id()}];
    out.node = node;
    out.pattern_left = bytes;
  }
  Flush(node->connection_id(), stream->id());
}

void RoadStreams::Flush(uint64_t connection_id, uint32_t stream_id) {
  std::lock_guard<std::recursive_mutex> lock(out_mu_);
  auto it = out_.find({connection_id, stream_id});
  // Can-write calls also come for streams that nothing was queued on, and those end here.
  if (it == out_.end()) return;
  Out& out = it->second;
  net::RylL2SocketDriver* driver = out.node->socket_driver();
  if (driver == nullptr) return;
  char buffer[16384];
  for (;;) {
    iovec iov;
    if (out.pattern_left > 0) {
      const size_t n = static_cast<size_t>(std::min<uint64_t>(sizeof(buffer), out.pattern_left));
      // Each byte follows from its offset alone, so no unsent data has to be kept. If 10,000 of
      // 16,384 bytes are taken, the offset becomes 10,000 and the next call makes the pattern
      // again from there.
      for (size_t i = 0; i < n; ++i) buffer[i] = Pattern::PatternByte(out.pattern_offset + i);
      iov = {buffer, n};
    } else if (!out.pending.empty()) {
      iov = {out.pending.data(), out.pending.size()};
    } else {
      return;
    }
    const int taken = driver->writev(0, stream_id, &iov, 1);
    // Zero and errors are treated alike: the state stays as it was, the block is counted, and the
    // next can-write call tries the same bytes again.
    if (taken <= 0) {
      Blocked();
      return;
    }
    // pattern_left has not changed since the buffer was chosen, so this test picks the same source
    // again. The pattern goes out in full before any echo.
    if (out.pattern_left > 0) {
      out.pattern_left -= static_cast<uint64_t>(taken);
      out.pattern_offset += static_cast<uint64_t>(taken);
    } else {
      out.pending.erase(0, static_cast<size_t>(taken));
      echoed_ += static_cast<uint64_t>(taken);
    }
    // A short write means the stream is full. Going round again would only be refused, so the rest
    // waits for dataSendCanWrite.
    if (static_cast<size_t>(taken) < iov.iov_len) {
      Blocked();
      return;
    }
  }
}

void RoadStreams::onDataIn(net::tolmSocketNode* node, net::RylQuicDataStream* stream, int) {
  const uint64_t connection_id = node->connection_id();
  char buffer[16384];
  for (;;) {
    iovec iov = {buffer, sizeof(buffer)};
    const int n = stream->readData(&iov, 1);
    if (n <= 0) break;
    {
      // This lock is released before out_mu_ is taken further down. Flush holds out_mu_ when
      // Blocked takes mu_, so taking them the other way round here could deadlock.
      std::lock_guard<std::mutex> lock(mu_);
      std::shared_ptr<In>& in = in_[connection_id];
      if (in == nullptr) in = std::make_shared<In>();
      in->sha.Update(buffer, static_cast<size_t>(n));
      in->bytes += static_cast<uint64_t>(n);
    }
    arrived_.notify_all();
    if (echo_) {
      // The echo is queued behind what is still unsent of this stream, which keeps its bytes in
      // order. Writing starts after the read loop, so one flush covers everything that was read.
      std::lock_guard<std::recursive_mutex> lock(out_mu_);
      Out& out = out_[{connection_id, stream->id()}];
      out.node = node;
      out.pending.append(buffer, static_cast<size_t>(n));
    }
  }
  if (echo_) Flush(connection_id, stream->id());
}

void RoadStreams::Blocked() {
  {
    // Counted under the lock, although the counter can be read without it: otherwise the
    // notification could fall between a waiter's check and its sleep and be lost.
    std::lock_guard<std::mutex> lock(mu_);
    ++write_blocks_;
  }
  arrived_.notify_all();
}

bool RoadStreams::WaitForWriteBlocks(uint64_t count, int deadline_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // The count is the total since this object was made, not since the call, so blocks that came
  // earlier satisfy the wait too.
  return arrived_.wait_for(lock, std::chrono::milliseconds(deadline_ms),
                           [&] { return write_blocks_.load() >= count; });
}

void RoadStreams::dataSendCanWrite(uint64_t connection_id, uint32_t stream_id) {
  ++can_write_calls_;
  Flush(connection_id, stream_id);
}

void RoadStreams::AddSocketConnectionCtrlInfor(net::tolmSocketNode*,
                                               std::shared_ptr<net::ConnectInfoHelper> info) {
  last_protocol_ = info->protocol;
  last_connection_ = info->connection_id;
  last_stream_ = info->stream_id;
  // Raised last, once the three fields above describe the request it counts. They hold the latest
  // request only.
  ++connect_requests_;
}

bool RoadStreams::WaitForReceived(uint64_t connection_id, uint64_t expected, int deadline_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  return arrived_.wait_for(lock, std::chrono::milliseconds(deadline_ms), [&] {
    auto it = in_.find(connection_id);
    // A connection that has sent nothing has no entry yet and keeps the wait going. Even an
    // expected count of 0 therefore needs a first byte to arrive.
    return it != in_.end() && it->second->bytes >= expected;
  });
}

uint64_t RoadStreams::received(uint64_t connection_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = in_.find(connection_id);
  return it != in_.end() ? it->second->bytes : 0;
}

std::string RoadStreams::ReceivedSha256(uint64_t connection_id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = in_.find(connection_id);
  // With nothing received the result is the digest of an empty pattern, so comparing with the
  // digest of 0 bytes holds.
  return it != in_.end() ? it->second->sha.Hex() : Pattern::PatternSha256(0);
}

// ------------------------------------------------------------ resources

namespace {
// Counting /proc/self/fd includes the descriptor the iterator itself has open. It is there in
// every count, so differences between two counts are not affected.
size_t Entries(const char* path) {
  size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    (void)entry;
    ++count;
  }
  return count;
}
}  // namespace

sockaddr_in HostAddress(uint32_t host, uint16_t port) {
  sockaddr_in record{};
  record.sin_family = AF_INET;
  // Both values are given in the machine's order and swapped here, so the host id takes the place
  // of an IPv4 address. Port 7000, for instance, is 0x1B58 and is stored as the bytes 1B 58.
  record.sin_port = htons(port);
  record.sin_addr.s_addr = htonl(host);
  return record;
}

int BoundSocket(uint32_t host, uint16_t port, int type) {
  const int fd = tolm_socket(oxa::kTolmAfInet, type, 0);
  if (fd < 0) return -1;
  sockaddr_in local = HostAddress(host, port);
  if (tolm_bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof(local)) != 0) {
    // A failed bind must not leave the descriptor behind, because tests compare resources. On
    // success the caller owns it and closes it with tolm_close.
    tolm_close(fd);
    return -1;
  }
  return fd;
}

uint64_t SendPattern(int fd, uint64_t bytes) {
  std::vector<char> buffer(64 << 10);
  uint64_t sent = 0;
  while (sent < bytes) {
    // Up to 64 KiB are made per round: 150,000 bytes go as 65,536, 65,536 and 18,928 when each
    // send takes everything. After a partial send the next round starts at the first byte not
    // taken.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buffer.size(), bytes - sent));
    for (size_t i = 0; i < n; ++i) buffer[i] = Pattern::PatternByte(sent + i);
    const int taken = tolm_send(fd, buffer.data(), static_cast<int>(n), 0);
    // A refused send ends the loop, so the returned count can be smaller than asked, and the
    // caller has to compare it.
    if (taken <= 0) break;
    sent += static_cast<uint64_t>(taken);
  }
  return sent;
}

ProcessResources CurrentResources() {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    std::FILE* file = std::fopen((entry.path() / "comm").c_str(), "r");
    // A thread may end between the listing and this open. It is then left out of the names.
    if (file == nullptr) continue;
    char buffer[32] = {};
    if (std::fgets(buffer, sizeof(buffer), file) != nullptr) names.emplace_back(buffer);
    std::fclose(file);
  }
  std::sort(names.begin(), names.end());
  std::string joined;
  for (std::string& name : names) {
    if (!name.empty() && name.back() == '\n') name.pop_back();
    joined += name + ",";
  }
  std::vector<std::string> targets;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    // With the error code a descriptor that has gone meanwhile gives an empty name, where the
    // other overload would throw.
    targets.push_back(std::filesystem::read_symlink(entry.path(), error).string());
  }
  // Sorted, because the kernel lists entries in an order that says nothing about what was opened.
  // Two snapshots of the same state then read the same.
  std::sort(targets.begin(), targets.end());
  std::string opened;
  for (const std::string& target : targets) opened += target + ",";
  // The counts come from passes of their own, after the names were gathered. If threads or
  // descriptors change in between, count and names can differ.
  return ProcessResources{Entries("/proc/self/task"), Entries("/proc/self/fd"), joined, opened};
}

// ------------------------------------------------------------- the road

namespace {

// Set only once a far end exists, so that quiescing in a run without any road does not build one
// just to close it.
std::atomic<FarEnd*> built_far_end{nullptr};

class QuiesceFarEnd : public testing::Environment {
 public:
  void TearDown() override { QuiesceLayerTwoRoad(); }
};

// The initializer runs before main, so the environment is in place when the tests start. Google
// Test owns the object and calls its TearDown after the last test, while the loop threads still
// run.
const bool kQuiesceInstalled = [] {
  testing::AddGlobalTestEnvironment(new QuiesceFarEnd);
  return true;
}();

FarEnd* TheFarEnd(LayerTwoRoad::Sockets sockets) {
  (void)kQuiesceInstalled;
  // Built once per process, so only the first road's choice of sockets has an effect. A later road
  // that asks for the other kind gets the far end that is already there.
  static FarEnd* far = [sockets] {
    // The loops, the parameters and the makers all have to be in place before FarEnd is
    // constructed at the end, since its constructor builds the systems that use them.
    transport_test::StartLoops();
    oxa::param::system_AppServer_UlSlaveCnt().set_value(0);
    oxa::param::system_client_mtu_enabled().set_value(0);
    oxa::param::system_L2_enabled().set_value(1);
    net::TransportMakers makers;
    makers.client_endpoint = &net::MakeRylQuicClientEndPoint;
    makers.node_base = &net::MakeTolmSocketBase;
    makers.tolm_low_port = &net::MakeTolmSocketLowPort;
    makers.server_endpoint = &net::MakeRylQuicSeverEndPoint;
    makers.relay = [](net::QuicEngine*) {
      return net::MadeRelay{std::make_unique<RelayLink>(), nullptr};
    };
    makers.socket_manager = [](const char* name, net::tolmSocketBase*) {
      // The server's engine is recognized by this name, and any other engine is a device's. A
      // device gets the object that is current when its engine is made.
      if (std::strcmp(name, "APP_SERVER") == 0)
        return std::shared_ptr<net::TolmSocketManagerIf>(Streams().server_streams);
      return std::shared_ptr<net::TolmSocketManagerIf>(Streams().device_streams);
    };
    // The real socket manager replaces the RoadStreams maker altogether, so device_streams and
    // server_streams see no traffic on such a road. The agent has to be set before FarEnd, which
    // registers the server's manager with it.
    if (sockets == LayerTwoRoad::Sockets::kApplicationSockets) {
      makers.socket_manager = &net::MakeTolmSocketManager;
      makers.socket_agent = []() -> net::TolmSocketAgentIf* {
        return net::TolmSocketAgent::GetInstance();
      };
      net::TolmSocketAgent::GetInstance()->SetSocketMaker(&net::CreateTolmSocket);
      net::RegisterTolmSocketAgentCalls();
    }
    net::SetTransportMakers(std::move(makers));
    auto* made = new FarEnd;
    built_far_end.store(made);
    return made;
  }();
  return far;
}

}  // namespace

void QuiesceLayerTwoRoad() {
  if (FarEnd* far = built_far_end.load()) far->Quiesce();
}

// Keeps what is needed to take a handler off again: the dispatcher that accepted it and a
// reference that keeps the handler alive until then.
struct LayerTwoRoad::Served {
  int32_t type;
  std::shared_ptr<net::UeCtrlIndicationHandler> handler;
  net::CtrlIndicationHandleDispatchIf* on;
};

LayerTwoRoad::LayerTwoRoad(Sockets sockets)
    : far_(TheFarEnd(sockets)),
      root_(TempRoot("oxa_l2_road")),
      db_(std::make_unique<oxa::DatabaseService>(root_ + "/device.db", "db-key")),
      endpoint_(std::make_unique<oxa_test::OXAEventRecorder>("road_endpoint")),
      provisioning_(std::make_unique<oxa_test::OXAEventRecorder>("road_provisioning")) {}

LayerTwoRoad::~LayerTwoRoad() {
  // The order matters. The device holds plain pointers to both recorders and to the database, so
  // it goes before them, and the folder goes last, once the database is closed.
  StopServingIndications();
  ReleaseDevice();
  endpoint_.reset();
  provisioning_.reset();
  db_.reset();
  std::error_code ignored;
  std::filesystem::remove_all(root_, ignored);
}

// Needs a StartDevice before it, as there is no object until then. The streams of a released
// device stay readable until the next device starts.
RoadStreams& LayerTwoRoad::device_streams() { return *Streams().device_streams; }
RoadStreams& LayerTwoRoad::server_streams() { return *Streams().server_streams; }
uint64_t LayerTwoRoad::records_to_server() const { return Hub().records_to_server(); }
uint64_t LayerTwoRoad::records_to_server_above(size_t limit) const {
  // The limit holds for records that arrive after this call, and the value returned was counted
  // under earlier limits. A test therefore calls it once before its traffic and again after it.
  Hub().set_above_limit(limit);
  return Hub().records_above();
}
uint64_t LayerTwoRoad::sequence_breaks() const { return Hub().sequence_breaks(); }

namespace {
LayerTwoRoad::LowPortState StateOf(net::RylQuicSocketSystem* system) {
  // Packets on their way to the port may still be tasks on a loop, so those run first. Without a
  // low port of the expected kind both numbers are 0.
  DrainAllLoops();
  auto* port = system != nullptr ? dynamic_cast<net::TolmSocketLowPort*>(system->tolm_low_port())
                                 : nullptr;
  if (port == nullptr) return {};
  return {port->BlockedCountForTest(0), port->queued_bytes()};
}
}  // namespace

LayerTwoRoad::LowPortState LayerTwoRoad::DeviceLowPort() const { return StateOf(device_.get()); }
LayerTwoRoad::LowPortState LayerTwoRoad::ServerLowPort() const { return StateOf(far_->app()); }

std::shared_ptr<net::TolmSocketManager> LayerTwoRoad::ServerSocketManager() const {
  // The cast gives null when the manager is a RoadStreams, that is on a road without application
  // sockets.
  return far_->app() != nullptr
             ? std::dynamic_pointer_cast<net::TolmSocketManager>(far_->app()->shared_socket_manager())
             : nullptr;
}

std::shared_ptr<net::TolmSocketManager> LayerTwoRoad::DeviceSocketManager() const {
  return device_ != nullptr
             ? std::dynamic_pointer_cast<net::TolmSocketManager>(device_->shared_socket_manager())
             : nullptr;
}

bool LayerTwoRoad::ServerHoldsStream(uint32_t stream_id) const {
  net::QuicEngine* l2 = far_->app() != nullptr ? far_->app()->L2QuicEngine() : nullptr;
  net::tolmSocketBase* base = l2 != nullptr ? l2->node_base() : nullptr;
  net::tolmSocketNode* node =
      base != nullptr ? base->getTolmSocketbyQuicConnectionID(layer_two_id()) : nullptr;
  if (node == nullptr || node->GetProtocolRunTime() == nullptr) return false;
  // The streams belong to the node's loop, so the look happens there and this thread waits without
  // a time-out. Calling it on that same loop would hang.
  auto held = std::make_shared<std::atomic<bool>>(false);
  auto done = std::make_shared<base::WaitableEvent>();
  node->GetProtocolRunTime()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](net::tolmSocketBase* b, uint64_t id, uint32_t stream,
                        std::shared_ptr<std::atomic<bool>> out,
                        std::shared_ptr<base::WaitableEvent> signal) {
                       if (net::tolmSocketNode* n = b->getTolmSocketbyQuicConnectionID(id)) {
                         net::RylQuicSession* session = n->GetSession();
                         // A stream can be known to the node, to the session or to both, and it
                         // counts as held while either still has it. If the connection has gone by
                         // now, the answer stays false.
                         out->store(n->GetStream(stream) != nullptr ||
                                    (session != nullptr &&
                                     session->dynamic_streams().count(stream) != 0));
                       }
                       signal->Signal();
                     },
                     base, layer_two_id(), stream_id, held, done));
  done->Wait();
  return held->load();
}

bool LayerTwoRoad::EndServerConnection(bool tell_device) {
  net::QuicEngine* l2 = far_->app() != nullptr ? far_->app()->L2QuicEngine() : nullptr;
  auto* endpoint =
      l2 != nullptr ? dynamic_cast<net::RylQuicSeverEndPoint*>(l2->server_endpoint()) : nullptr;
  if (endpoint == nullptr || endpoint->msg_loop() == nullptr) return false;
  // The server is looked up on the endpoint's loop and used only on its
  // own, where one that closes by itself meanwhile is deleted.
  base::WeakPtr<net::RylQuicServer> server;
  base::MessageLoop* loop = nullptr;
  base::WaitableEvent found;
  // The task writes through pointers into this stack frame, which is allowed because the wait
  // below does not return before the task has signalled.
  endpoint->msg_loop()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](net::RylQuicSeverEndPoint* e, uint64_t id,
                        base::WeakPtr<net::RylQuicServer>* out, base::MessageLoop** out_loop,
                        base::WaitableEvent* done) {
                       if (net::RylQuicServer* s = e->GetQuicServer(id)) {
                         *out = s->GetWeakPtr();
                         *out_loop = s->GetMessageLoopByQuicFd();
                       }
                       done->Signal();
                     },
                     endpoint, layer_two_id(), &server, &loop, &found));
  found.Wait();
  // The loop is set only when a server with this id was found, so null means there is no
  // connection to end.
  if (loop == nullptr) return false;
  base::WaitableEvent closed;
  loop->PostTask(FROM_HERE,
                 base::BindOnce(
                     [](base::WeakPtr<net::RylQuicServer> s, bool tell, base::WaitableEvent* done) {
                       // Telling the device takes a session to send the close on. Without a
                       // session, or when the device is not to be told, the server is deleted by
                       // request. If it has closed by itself since the lookup, nothing is left to
                       // do and the result is still true.
                       if (s && tell && s->session() != nullptr) {
                         s->session()->connection()->SendConnectionClose(net::QUIC_NO_ERROR);
                       } else if (s) {
                         s->SendDeleteRequest(0);
                       }
                       done->Signal();
                     },
                     server, tell_device, &closed));
  closed.Wait();
  return true;
}

uint64_t LayerTwoRoad::layer_two_id() const {
  // Follows the host of the latest StartDevice, also after that device was released.
  return net::MakeConnectionId(host_, kServerHost);
}

namespace {

// The next event of |type| at the recorder from |*index| on; null at the
// deadline.
oxa::OXAEventPtr NextOfType(oxa_test::OXAEventRecorder* recorder, size_t* index, int32_t type) {
  for (;;) {
    oxa::OXAEventPtr event = recorder->WaitFor(*index, std::chrono::seconds(30));
    if (event == nullptr) return nullptr;
    // Events of other types are passed over for good, since the index moves past them. The 30
    // seconds apply to each event, so unrelated events can stretch the whole wait.
    ++*index;
    if (event->GetEventType() == type) return event;
  }
}

int32_t CodeOf(const oxa::OXAEventPtr& event) {
  // The value -100 stands for a missing answer and keeps a time-out apart from the 0 of success.
  // The cast relies on the caller having picked a connect response by its type.
  return event ? static_cast<const oxa::OXAEventConnectResp&>(*event).error_code : -100;
}

}  // namespace

bool LayerTwoRoad::StartDevice(uint32_t host, const Impairment* impairment, uint64_t seed,
                               bool before_layer_one) {
  // One road has one device at a time, so an earlier one is released first, together with its
  // relay.
  ReleaseDevice();
  if (!far_->ok()) {
    LOG(ERROR) << "LayerTwoRoad: the far end did not start";
    return false;
  }
  host_ = host;
  // Done before the device connects, because the gateway asks the hub for this host on the first
  // packet. The same flag decides about layer-two keys on both sides, so they have them together
  // or not at all.
  far_->AddDevice(host, seed_layer_two_keys_);
  const uint64_t layer_one_id = net::MakeLayerOneConnectionId(host);
  db_->SaveMasterKey(layer_one_id, std::string(kMaster));
  db_->SaveAllKey(layer_one_id, std::string(kTransport), std::string(kAuth));
  if (seed_layer_two_keys_) {
    const uint64_t l2 = layer_two_id();
    db_->SaveMasterKey(l2, std::string(kMaster));
    db_->SaveAllKey(l2, std::string(kL2Transport), std::string(kL2Auth));
  }

  uint16_t port = far_->fgw_port();
  if (impairment != nullptr) {
    // The relay stands between the device and the first gateway with the same settings both ways.
    // The device is then given the relay's port in place of the gateway's.
    impairment_ = std::make_unique<ImpairmentRelay>(port, seed, *impairment, *impairment);
    if (!impairment_->Start()) return false;
    port = impairment_->client_side_port();
  }
  // Has to come before the client system is made: its engines ask for the current device streams
  // while they are built, and would otherwise report into the previous device's object.
  Streams().device_streams = std::make_shared<RoadStreams>(false);
  device_ = std::make_shared<net::QuicClientSystem>(
      std::make_unique<transport_test::RecordingHost>(
          endpoint_.get(), provisioning_.get(),
          std::map<std::string, std::string>{{"dev_prov_dev_minimum_mtu", "1400"}}),
      0, oxa::GetModuleTaskRunner(oxa::MODULE_OXAD_PROV));
  device_->Initialize();

  auto request = std::make_shared<oxa::OXAEventLayerOneActiveConnectReq>();
  request->host_id = host;
  request->gateway_addr_list = {"127.0.0.1"};
  request->gateway_port = std::to_string(port);
  request->db_service = db_.get();
  // Noted before the request is handed over, so the search for the answer skips the events of
  // earlier devices and cannot miss a quick reply.
  events_ = endpoint_->count();
  device_->HandleOXAEvent(request);
  // Releases the device while its layer-one connect is still under way. The false returned here is
  // then the normal result, not a failure.
  if (before_layer_one) {
    ReleaseDevice();
    return false;
  }
  return CodeOf(NextOfType(endpoint_.get(), &events_, oxa::LayerOneActiveConnectResp)) == 0;
}

bool LayerTwoRoad::BringUpLayerTwo(bool wait) {
  if (device_ == nullptr) return false;
  auto request = std::make_shared<oxa::OXAEventLayerTwoActiveConnectReq>();
  request->host_id = host_;
  request->appserver_id = kServerHost;
  request->host_key = "road";
  device_->HandleOXAEvent(request);
  // False here says only that nobody waited, as the request is already under way. A waiting call
  // goes on from the event index where the layer-one answer was found.
  if (!wait) return false;
  return CodeOf(NextOfType(endpoint_.get(), &events_, oxa::LayerTwoActiveConnectResp)) == 0;
}

namespace {
// Null at any step means that layer two is not there, or not yet. Posted tasks use this as well,
// where the device itself may be gone.
net::tolmSocketNode* LayerTwoNode(net::QuicClientSystem* device, uint64_t id) {
  if (device == nullptr || device->L2QuicEngine() == nullptr) return nullptr;
  net::tolmSocketBase* base = device->L2QuicEngine()->node_base();
  return base != nullptr ? base->getTolmSocketbyQuicConnectionID(id) : nullptr;
}
}  // namespace

base::MessageLoop* LayerTwoRoad::DeviceLayerTwoLoop() const {
  net::tolmSocketNode* node = LayerTwoNode(device_.get(), layer_two_id());
  return node != nullptr ? node->GetProtocolRunTime() : nullptr;
}

base::MessageLoop* LayerTwoRoad::DeviceLayerOneLoop() const {
  if (device_ == nullptr || device_->L1QuicEngine() == nullptr) return nullptr;
  // The plain cast relies on TheFarEnd's makers, which make client endpoints with
  // MakeRylQuicClientEndPoint.
  auto* endpoint =
      static_cast<net::RylQuicClientEndPoint*>(device_->L1QuicEngine()->client_endpoint());
  return endpoint != nullptr
             ? endpoint->GetMessageLoopByConnectionId(net::MakeLayerOneConnectionId(host_))
             : nullptr;
}

bool LayerTwoRoad::StartUpload(uint64_t bytes) {
  net::tolmSocketNode* node = LayerTwoNode(device_.get(), layer_two_id());
  if (node == nullptr || node->GetProtocolRunTime() == nullptr) return false;
  std::shared_ptr<RoadStreams> streams = Streams().device_streams;
  // True means that the task was posted, not that bytes were sent. The task holds the device
  // weakly and looks the node up again, because a release may come before it runs.
  node->GetProtocolRunTime()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](std::shared_ptr<RoadStreams> s, std::weak_ptr<net::QuicClientSystem> d,
                        uint64_t id, uint64_t n) {
                       std::shared_ptr<net::QuicClientSystem> device = d.lock();
                       if (net::tolmSocketNode* node = LayerTwoNode(device.get(), id))
                         s->StartUpload(node, n);
                     },
                     streams, std::weak_ptr<net::QuicClientSystem>(device_), layer_two_id(),
                     bytes));
  return true;
}

bool LayerTwoRoad::StartDownload(uint64_t bytes) {
  net::QuicEngine* l2 = far_->app() != nullptr ? far_->app()->L2QuicEngine() : nullptr;
  net::tolmSocketBase* base = l2 != nullptr ? l2->node_base() : nullptr;
  net::tolmSocketNode* node =
      base != nullptr ? base->getTolmSocketbyQuicConnectionID(layer_two_id()) : nullptr;
  if (node == nullptr || node->GetProtocolRunTime() == nullptr) return false;
  // The far end lives for the process: its node stays until the connection
  // goes, which needs this device's release first.
  node->GetProtocolRunTime()->PostTask(
      FROM_HERE, base::BindOnce(
                     [](std::shared_ptr<RoadStreams> s, net::tolmSocketBase* b, uint64_t id,
                        uint64_t n) {
                       if (net::tolmSocketNode* node = b->getTolmSocketbyQuicConnectionID(id))
                         s->StartUpload(node, n, /*connect_request=*/false);
                     },
                     Streams().server_streams, base, layer_two_id(), bytes));
  return true;
}

void LayerTwoRoad::Settle() { DrainAllLoops(); }

ProcessResources LayerTwoRoad::SettleTo(const ProcessResources& expected) {
  ProcessResources now = CurrentResources();
  // One drain may not be enough, since a task can post further tasks or end a thread, hence up to
  // 20 rounds. Both counts must match exactly, and the last snapshot is returned whether they do
  // or not.
  for (int round = 0; round < 20 && (now.threads != expected.threads ||
                                     now.descriptors != expected.descriptors);
       ++round) {
    Settle();
    now = CurrentResources();
  }
  return now;
}

::testing::AssertionResult LayerTwoRoad::SettledBackTo(const ProcessResources& first) {
  const ProcessResources now = SettleTo(first);
  if (now.threads == first.threads && now.descriptors == first.descriptors)
    return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure()
         << "threads " << first.threads << " -> " << now.threads << " (" << first.thread_names
         << " / " << now.thread_names << "), descriptors " << first.descriptors << " -> "
         << now.descriptors << " (" << first.descriptor_names << " / " << now.descriptor_names
         << ")";
}

void LayerTwoRoad::ReleaseDevice() {
  // A relay without a device is possible, when StartDevice failed to start it, and it has to be
  // released too.
  if (device_ == nullptr && impairment_ == nullptr) return;
  // The device goes first, and draining lets its closing tasks run while the relay still forwards.
  // Only then is the relay's thread stopped and its sockets given up.
  device_.reset();
  DrainAllLoops();
  impairment_.reset();
}

}  // namespace test_support

namespace test_support {

bool LayerTwoRoad::ServeIndications(const std::vector<int32_t>& types,
                                    std::shared_ptr<net::UeCtrlIndicationHandler> handler) {
  net::RylClientLayerOneEngine* one = far_->app_layer_one();
  if (one == nullptr) return false;
  for (int32_t type : types) {
    net::CtrlIndicationHandleDispatchIf* on = nullptr;
    // When one type is refused, the types before it stay registered and recorded, and
    // StopServingIndications takes them off.
    if (!one->RegisterCtrlIndicationHandle(static_cast<int32_t>(kServerHost), 1, type, handler,
                                           &on)) {
      return false;
    }
    served_.push_back(Served{type, handler, on});
  }
  return true;
}

void LayerTwoRoad::StopServingIndications() {
  for (const Served& served : served_) {
    // Handlers are taken off by plain pointer, so this happens while served_ still holds its
    // references. The list is empty afterwards, which makes the second call from the destructor
    // harmless.
    if (served.on != nullptr) served.on->UnregisterIndicationHandle(served.type, served.handler.get());
  }
  served_.clear();
}

void LayerTwoRoad::SendFromServer(int32_t type, uint32_t target, const std::string& payload) {
  if (net::RylClientLayerOneEngine* one = far_->app_layer_one()) {
    one->SendCtrlInidicationFromClient(static_cast<int32_t>(kServerHost), 1, type,
                                       static_cast<int32_t>(target), payload.data(),
                                       static_cast<int32_t>(payload.size()));
  }
}

void LayerTwoRoad::SaveServerLayerTwoKeys(uint32_t host, const std::string& master,
                                          const std::string& transport, const std::string& auth,
                                          const std::string& suite) {
  // Writes the server's side only, so a test can make the two sides disagree. With layer-two
  // seeding on, StartDevice stores its own keys under this same id, so this call has to come after
  // it.
  const uint64_t id = net::MakeConnectionId(host, kServerHost);
  far_->db().SaveLayerTwoConnInfo(id, host, kServerHost, suite);
  far_->db().SaveMasterKey(id, master);
  far_->db().SaveAllKey(id, transport, auth);
}

std::vector<LayerTwoChlo> LayerTwoRoad::LayerTwoChlos() const {
  // Returns a copy, because server loops may append while the caller reads. The log is never
  // cleared, so CHLOs of earlier devices with the same host are in the list too.
  std::lock_guard<std::mutex> lock(Chlos().mu);
  auto it = Chlos().by_connection.find(layer_two_id());
  return it != Chlos().by_connection.end() ? it->second : std::vector<LayerTwoChlo>();
}

// The setting lives in the hub and outlasts this road. It has to be switched off again while host_
// is the same, or later devices with that host lose their records.
void LayerTwoRoad::SetLayerTwoBlackhole(bool on) { Hub().SetBlackhole(host_, on); }

uint64_t LayerTwoRoad::blackholed_records() const { return Hub().blackholed_records(); }

uint16_t LayerTwoRoad::gateway_port() const { return far_->fgw_port(); }

}  // namespace test_support
