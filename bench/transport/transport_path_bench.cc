// The layer-one send road of the device, measured against a raw baseline
// in the same process.
//
// BM_LayerOneSend/<size>: the bench thread stands in for module loop 5 and
// posts each packet's bytes to the connection's loop (as the layer-one
// engine posts a control indication); there they are written on a stream
// of the connection's Tolm node, the connection seals them and the writer
// hands the datagram to the socket-call seam, whose sendto the bench
// counts. The client tests' loopback test server on 127.0.0.1 reads the
// stream, so acknowledgements and window updates keep the road open. An
// iteration is a batch of packets and ends when the server has read them.
//
// BM_LayerTwoSend/<size>: the device's layer-two road of tests/support/
// l2_road.h, every peer in this process on 127.0.0.1 (the device's socket
// system, both gateways, a relay hub, the application server). The bench
// thread stands in for an application socket's thread and posts each
// packet's bytes to the device's layer-two node loop; there they are
// written on a stream of the layer-two node, the layer-two connection seals
// them, the Tolm low port frames each datagram (8-byte head, check word
// 0xABCD) onto stream 3 of the layer-one node, the layer-one connection
// seals that and the writer hands it to the socket-call seam. The
// application server reads the stream; an iteration ends when it has read
// the batch. datagrams_per_packet counts only the device's layer-one
// datagrams (sendto towards the front gateway), and
// l1_datagrams_per_l2_packet divides them by the layer-two datagrams the
// hub carried to the application server. Hand-offs count the far end's
// posts too. It runs before BM_LayerOneSend, whose fake clock would stop
// the road's timers.
//
// BM_RawSend/<size>: the same post to a loop of its own, then one raw
// AES-128-GCM seal (EVP) and one sendto of a plain UDP socket to a loopback
// sink; its iteration ends when the loop has sent the batch.
//
// Counters: items_per_second (packets), ns_per_packet, handoffs_per_packet
// (cross-thread posts, process-wide) and datagrams_per_packet (sendto calls
// of the seam). main prints the layer-one/raw ratio per size and fails when
// a run could not complete; also the layer-two/layer-one ratio. No speed is
// asserted.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/bind.h"
#include "base/message_loop.h"
#include "base/thread.h"
#include "base/waitable_event.h"
#include "client/ryl_quic_client_end_point.h"
#include "client_test_support.h"
#include "engine/registered_parameters.h"
#include "epoll/socket_calls.h"
#include "epoll_test_support.h"
#include "quic/session/ryl_quic_data_stream.h"
#include "support/l2_road.h"
#include "tolm/ryl_l2_socket_driver.h"
#include "tolm/tolm_socket_base.h"
#include "tolm/tolm_socket_node.h"
#include "transport/quic_client_system.h"
#include "transport/quic_engine.h"
#include "transport/transport_doubles.h"

namespace {

constexpr uint32_t kHost = 0x2345;
constexpr uint64_t kId = uint64_t{kHost} << 32;
const std::string kKey = "0123456789abcdef";
constexpr int kDeadlineMs = 60000;

std::atomic<uint64_t> g_sendto_calls{0};
net::EpollSocketCalls::SendtoFn g_real_sendto = nullptr;

// The port whose datagrams are counted apart (the device's layer one to its
// gateway, in network order), 0 for none.
std::atomic<uint16_t> g_counted_port{0};
std::atomic<uint64_t> g_sendto_to_port{0};

ssize_t CountingSendto(int fd, const void* data, size_t length, int flags, const sockaddr* to,
                       socklen_t to_length) {
  g_sendto_calls.fetch_add(1, std::memory_order_relaxed);
  const uint16_t port = g_counted_port.load(std::memory_order_relaxed);
  if (port != 0 && to != nullptr && to->sa_family == AF_INET &&
      reinterpret_cast<const sockaddr_in*>(to)->sin_port == port) {
    g_sendto_to_port.fetch_add(1, std::memory_order_relaxed);
  }
  return g_real_sendto(fd, data, length, flags, to, to_length);
}

void InstallCountingSendto() {
  static const bool installed = [] {
    g_real_sendto = net::GetEpollSocketCalls().sendto.load();
    net::GetEpollSocketCalls().sendto.store(&CountingSendto);
    return true;
  }();
  (void)installed;
}

// Each iteration is a batch of kBatch packets, timed until the far end has
// them all.
constexpr int kBatch = 4096;

// What main prints and returns: ns per packet by (road, size), and whether
// a run failed (a smoke run must not pass over an error).
std::map<std::pair<std::string, int64_t>, double> g_ns_per_packet;
bool g_failed = false;

void Fail(benchmark::State& state, const char* why) {
  g_failed = true;
  state.SkipWithError(why);
}

void Report(benchmark::State& state, const char* road, std::chrono::steady_clock::duration elapsed,
            uint64_t handoffs, uint64_t datagrams) {
  const double packets = static_cast<double>(state.iterations()) * kBatch;
  state.SetItemsProcessed(state.iterations() * kBatch);
  const double ns =
      static_cast<double>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count()) /
      packets;
  state.counters["ns_per_packet"] = ns;
  g_ns_per_packet[{road, state.range(0)}] = ns;
  state.counters["handoffs_per_packet"] = static_cast<double>(handoffs) / packets;
  state.counters["datagrams_per_packet"] = static_cast<double>(datagrams) / packets;
}

// Posts a batch of writes of |bytes| on |stream| to |loop|, as a sending
// thread hands each packet over.
void PostBatch(base::MessageLoop* loop, net::RylQuicDataStream* stream,
               const std::shared_ptr<const std::string>& bytes, uint64_t* written) {
  for (int i = 0; i < kBatch; ++i) {
    loop->PostTask(FROM_HERE, base::BindOnce(
                                  [](net::RylQuicDataStream* s,
                                     std::shared_ptr<const std::string> b) {
                                    s->WriteOrBufferData(b->data(), b->size());
                                  },
                                  stream, bytes));
    *written += bytes->size();
  }
}

// The layer-two road with layer two up and a stream of the device's
// layer-two node; made once per process, its device released before the
// layer-one path installs its fake clock.
struct LayerTwoPath {
  std::unique_ptr<test_support::LayerTwoRoad> road;
  base::MessageLoop* loop = nullptr;
  net::RylQuicDataStream* stream = nullptr;
  uint64_t id = 0;
  uint64_t written = 0;  // bench thread only
  std::string error;
};

constexpr uint32_t kLayerTwoHost = 0x3401;
bool g_fake_clock = false;
LayerTwoPath* g_layer_two = nullptr;

LayerTwoPath* MakeLayerTwoPath() {
  auto* path = new LayerTwoPath;
  InstallCountingSendto();
  path->road = std::make_unique<test_support::LayerTwoRoad>();
  test_support::LayerTwoRoad& road = *path->road;
  if (!road.StartDevice(kLayerTwoHost) || !road.BringUpLayerTwo()) {
    path->error = "layer two did not come up";
    return path;
  }
  road.server_streams().set_echo(false);
  g_counted_port.store(htons(road.gateway_port()));
  path->id = road.layer_two_id();
  path->loop = road.DeviceLayerTwoLoop();
  net::tolmSocketBase* nodes = road.device()->L2QuicEngine()->node_base();
  net::tolmSocketNode* node = nodes != nullptr ? nodes->getTolmSocketbyQuicConnectionID(path->id)
                                               : nullptr;
  if (path->loop == nullptr || node == nullptr || node->socket_driver() == nullptr) {
    path->error = "no layer-two node";
    return path;
  }
  epoll_test::RunOn(path->loop, [&] { path->stream = node->socket_driver()->CreateStream(); });
  if (path->stream == nullptr) path->error = "no layer-two stream";
  return path;
}

// Frees the road's device (its far end lives for the process), so that its
// loops are quiet; the road's own exit handling closes the far end.
void ReleaseLayerTwoPath() {
  if (g_layer_two != nullptr) g_layer_two->road.reset();
}

void BM_LayerTwoSend(benchmark::State& state) {
  if (g_fake_clock) {
    Fail(state, "BM_LayerTwoSend must run before BM_LayerOneSend: its fake clock stops the road");
    return;
  }
  if (g_layer_two == nullptr) g_layer_two = MakeLayerTwoPath();
  LayerTwoPath& path = *g_layer_two;
  if (!path.error.empty()) {
    Fail(state, path.error.c_str());
    return;
  }
  test_support::LayerTwoRoad& road = *path.road;
  const auto bytes = std::make_shared<const std::string>(static_cast<size_t>(state.range(0)), 'x');
  const uint64_t handoffs = base::CrossThreadPostCount();
  const uint64_t datagrams = g_sendto_to_port.load();
  const uint64_t records = road.records_to_server();
  net::RylQuicDataStream* stream = path.stream;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    PostBatch(path.loop, stream, bytes, &path.written);
    if (!road.server_streams().WaitForReceived(path.id, path.written, kDeadlineMs)) {
      Fail(state, "the application server did not read every byte");
      return;
    }
  }
  const uint64_t sent = g_sendto_to_port.load() - datagrams;
  Report(state, "layer_two", std::chrono::steady_clock::now() - start,
         base::CrossThreadPostCount() - handoffs, sent);
  const uint64_t layer_two_datagrams = road.records_to_server() - records;
  state.counters["l1_datagrams_per_l2_packet"] =
      layer_two_datagrams > 0 ? static_cast<double>(sent) / static_cast<double>(layer_two_datagrams)
                              : 0.0;
}
BENCHMARK(BM_LayerTwoSend)->Arg(64)->Arg(1080)->Arg(1252)->UseRealTime();

// One layer-one connection of the production client endpoint, up against
// the loopback test server, with a stream of its node; made once per
// process and never torn down (pool threads may name its parts until exit).
struct LayerOnePath {
  client_test::ClientStack* stack = nullptr;
  client_test::LoopbackTestServer* server = nullptr;
  base::MessageLoop* loop = nullptr;
  net::RylQuicDataStream* stream = nullptr;
  uint64_t written = 0;  // bench thread only
  std::string error;
};

LayerOnePath* MakeLayerOnePath() {
  auto* path = new LayerOnePath;
  // The module threads and the loop pool, started once for both roads (a
  // second start would replace the pool's loops under the road's sockets).
  transport_test::StartLoops();
  ReleaseLayerTwoPath();
  g_fake_clock = true;
  client_test::Clock().Install();
  InstallCountingSendto();
  // In the temporary directory, gone at exit (unlinking an open file frees
  // nothing a running thread uses).
  static const std::string* db_file = new std::string(
      (std::filesystem::temp_directory_path() /
       ("transport_path_bench_" + std::to_string(getpid()) + ".db"))
          .string());
  std::remove(db_file->c_str());
  std::atexit([] { std::remove(db_file->c_str()); });
  path->stack = client_test::MakeClientStack(*db_file);
  if (path->stack->db.SaveMasterKey(kId, kKey) != 0 ||
      path->stack->db.SaveAllKey(kId, kKey, kKey) != 0) {
    path->error = "keys not saved";
    return path;
  }
  client_test::ServerScript script;
  script.transport_key = oxa::param::system_null_encrypt_disabled().value() ? "" : kKey;
  script.auth_key = kKey;
  script.consume_streams = true;
  path->server = new client_test::LoopbackTestServer(script);
  if (!path->server->Start()) {
    path->error = "test server not started";
    return path;
  }
  net::RylQuicClientEndPoint* endpoint = path->stack->endpoint();
  const net::IPEndPoint peer = epoll_test::Loopback(path->server->port());
  if (endpoint->createEndpoint(kId, epoll_test::Loopback(0), peer, net::kDirectionDUL, 0) != kId) {
    path->error = "client not created";
    return path;
  }
  path->loop = endpoint->GetClientRuntimeLoop(kId);
  net::tolmSocketNode* node =
      path->stack->nodes.getTolmSocketNodebyId(path->stack->nodes.reservedL2DataSocket(kId, peer, kHost));
  node->SetProtocolRunTime(path->loop);
  if (endpoint->connect(kId, client_test::ResumeRequest(kHost)) != 0 || !path->stack->log.WaitFor("result", 1, kDeadlineMs)) {
    path->error = "no connection result";
    return path;
  }
  for (const client_test::Event& event : path->stack->log.Events()) {
    if (event.what == "result" && !event.success) path->error = "connection refused";
  }
  if (!path->error.empty()) return path;
  epoll_test::RunOn(path->loop, [&] { path->stream = node->CreateStream(); });
  if (path->stream == nullptr) path->error = "no stream";
  return path;
}

LayerOnePath& Path() {
  static LayerOnePath* path = MakeLayerOnePath();
  return *path;
}

void BM_LayerOneSend(benchmark::State& state) {
  LayerOnePath& path = Path();
  if (!path.error.empty()) {
    Fail(state, path.error.c_str());
    return;
  }
  const auto bytes = std::make_shared<const std::string>(static_cast<size_t>(state.range(0)), 'x');
  const uint64_t handoffs = base::CrossThreadPostCount();
  const uint64_t datagrams = g_sendto_calls.load();
  net::RylQuicDataStream* stream = path.stream;
  const auto start = std::chrono::steady_clock::now();
  auto last = start;
  for (auto _ : state) {
    PostBatch(path.loop, stream, bytes, &path.written);
    // The ends' fake time follows the real time of the run, so that
    // delayed acknowledgements and retransmissions go out when due.
    if (!path.server->WaitForConsumed(path.written, kDeadlineMs, 1, [&] {
          const auto now = std::chrono::steady_clock::now();
          client_test::Clock().Advance(
              std::chrono::duration_cast<std::chrono::microseconds>(now - last).count());
          last = now;
        })) {
      Fail(state, "the server did not read every byte");
      return;
    }
  }
  Report(state, "layer_one", std::chrono::steady_clock::now() - start,
         base::CrossThreadPostCount() - handoffs, g_sendto_calls.load() - datagrams);
}
BENCHMARK(BM_LayerOneSend)->Arg(64)->Arg(1080)->Arg(1252)->UseRealTime();

// The raw baseline's loop, socket pair and cipher; made once per process.
struct RawPath {
  RawPath() {
    thread.StartWithOptions(base::Thread::Options(base::MessageLoop::TYPE_IO, 0));
    sink = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(sink, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(to);
    getsockname(sink, reinterpret_cast<sockaddr*>(&to), &length);
    fd = socket(AF_INET, SOCK_DGRAM, 0);
    cipher = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(cipher, EVP_aes_128_gcm(), nullptr,
                       reinterpret_cast<const unsigned char*>(kKey.data()), nullptr);
  }
  void SealAndSend(const std::string& bytes) {
    unsigned char nonce[12] = {};
    std::memcpy(nonce + 4, &sequence, sizeof(sequence));
    ++sequence;
    EVP_EncryptInit_ex(cipher, nullptr, nullptr, nullptr, nonce);
    int length = 0;
    EVP_EncryptUpdate(cipher, out, &length, reinterpret_cast<const unsigned char*>(bytes.data()),
                      static_cast<int>(bytes.size()));
    int final_length = 0;
    EVP_EncryptFinal_ex(cipher, out + length, &final_length);
    EVP_CIPHER_CTX_ctrl(cipher, EVP_CTRL_GCM_GET_TAG, 12, out + length + final_length);
    sendto(fd, out, static_cast<size_t>(length + final_length + 12), 0,
           reinterpret_cast<const sockaddr*>(&to), sizeof(to));
  }
  base::Thread thread{"raw_send_bench"};
  int sink = -1;
  int fd = -1;
  sockaddr_in to{};
  EVP_CIPHER_CTX* cipher = nullptr;
  uint64_t sequence = 0;
  unsigned char out[2048] = {};
};

void BM_RawSend(benchmark::State& state) {
  static RawPath* raw = new RawPath;
  const auto bytes = std::make_shared<const std::string>(static_cast<size_t>(state.range(0)), 'x');
  const uint64_t handoffs = base::CrossThreadPostCount();
  uint64_t signals = 0;
  const auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      raw->thread.message_loop()->PostTask(
          FROM_HERE, base::BindOnce([](RawPath* r, std::shared_ptr<const std::string> b) {
            r->SealAndSend(*b);
          }, raw, bytes));
    }
    base::WaitableEvent done;
    raw->thread.message_loop()->PostTask(
        FROM_HERE, base::BindOnce([](base::WaitableEvent* e) { e->Signal(); }, &done));
    ++signals;
    if (!done.TimedWait(base::TimeDelta::FromMilliseconds(kDeadlineMs))) {
      Fail(state, "the raw loop did not drain");
      return;
    }
  }
  // The batches' end signals are not packets.
  Report(state, "raw", std::chrono::steady_clock::now() - start,
         base::CrossThreadPostCount() - handoffs - signals, state.iterations() * kBatch);
}
BENCHMARK(BM_RawSend)->Arg(64)->Arg(1080)->Arg(1252)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  for (int64_t size : {64, 1080, 1252}) {
    auto road = g_ns_per_packet.find({"layer_one", size});
    auto raw = g_ns_per_packet.find({"raw", size});
    if (road != g_ns_per_packet.end() && raw != g_ns_per_packet.end() && raw->second > 0) {
      std::printf("layer one / raw ns per packet at %lld bytes: %.2f\n",
                  static_cast<long long>(size), road->second / raw->second);
    }
    auto two = g_ns_per_packet.find({"layer_two", size});
    if (two != g_ns_per_packet.end() && road != g_ns_per_packet.end() && road->second > 0) {
      std::printf("layer two / layer one ns per packet at %lld bytes: %.2f\n",
                  static_cast<long long>(size), two->second / road->second);
    }
  }
  std::fflush(stdout);
  ReleaseLayerTwoPath();
  test_support::QuiesceLayerTwoRoad();
  return g_failed ? 1 : 0;
}
