// LayerTwoRoad: a device's whole layer-two road folded into one process,
// every hop real but the relay:
//
//   device (QuicClientSystem, work mode 0, the assembly's makers, a real
//   database) --UDP 127.0.0.1, optionally through the impairment relay-->
//   front gateway (RylQuicServer, work mode 2) --stream 3 records--> relay
//   hub --stream 4--> back gateway (work mode 3) --UDP--> application server
//   (work mode 1: a layer-one client of the back gateway, its Tolm low port
//   and a layer-two server endpoint), and back the same way.
//
// The relay hub stands in for the relay: it answers the gateways' host
// queries with the keys it holds, turns their registrations on at once, and
// writes each record a gateway forwards onto stream 4 (or 8) of the target
// host's connection, keeping what the stream does not take until the
// gateway's data socket says it can write again.
// Control indications a gateway hands it go, as they are (sender included),
// onto stream 2 of the target host's connection at its gateway.
//
// The far end (gateways, application server) lives for the process; device
// sides come and go, each with a host id of its own, so that releasing one
// leaves no connection behind that the next would resume.
#ifndef TESTS_SUPPORT_L2_ROAD_H_
#define TESTS_SUPPORT_L2_ROAD_H_

#include <netinet/in.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/impairment_relay.h"
#include "support/manager_without_streams.h"

namespace base {
class MessageLoop;
}
namespace oxa {
class DatabaseService;
}
namespace oxa_test {
class OXAEventRecorder;
}
namespace net {
class QuicClientSystem;
class RylQuicSocketSystem;
class UeCtrlIndicationHandler;
class TolmSocketManager;
class tolmSocketNode;
}  // namespace net

namespace test_support {

// Transfers carry the bulk pattern of the connection tests
// (net::test::RecordingVisitor::PatternByte, PatternSha256).

// One end's application streams, as the socket manager sees them (every
// call on the node's loop). The device uploads the pattern on a stream of
// its own and reads what comes back; the application server reads and, when
// echoing, writes every byte back on the same stream.
class RoadStreams : public oxa_test::ManagerWithoutStreams {
 public:
  explicit RoadStreams(bool echo) : echo_(echo) {}
  ~RoadStreams() override;

  // On the node's loop: opens a stream through the node's driver, sends the
  // connect request for it on stream 5 when |connect_request|, then |bytes|
  // of the pattern.
  void StartUpload(net::tolmSocketNode* node, uint64_t bytes, bool connect_request = true);
  // Whether bytes read from now on are written back.
  void set_echo(bool echo) { echo_.store(echo); }

  // Bytes read off the streams of layer-two connection |connection_id| so
  // far (waiting up to |deadline_ms| for |expected| of them), and their
  // SHA-256 in hex.
  bool WaitForReceived(uint64_t connection_id, uint64_t expected, int deadline_ms);
  uint64_t received(uint64_t connection_id);
  std::string ReceivedSha256(uint64_t connection_id);
  uint64_t echoed() const { return echoed_.load(); }
  // Waits up to |deadline_ms| until the driver took less than offered
  // |count| times.
  bool WaitForWriteBlocks(uint64_t count, int deadline_ms);
  // Times the driver took nothing (flow control) and the can-write calls
  // that followed.
  uint64_t write_blocks() const { return write_blocks_.load(); }
  uint64_t can_write_calls() const { return can_write_calls_.load(); }
  // The connect requests handed over (protocol, connection id, stream id of
  // the last).
  int connect_requests() const { return connect_requests_.load(); }
  uint32_t last_request_protocol() const { return last_protocol_.load(); }
  uint64_t last_request_connection() const { return last_connection_.load(); }
  uint32_t last_request_stream() const { return last_stream_.load(); }

  // TolmSocketManagerIf.
  void onDataIn(net::tolmSocketNode* node, net::RylQuicDataStream* stream,
                int available) override;
  void dataSendCanWrite(uint64_t connection_id, uint32_t stream_id) override;
  void AddSocketConnectionCtrlInfor(net::tolmSocketNode* node,
                                    std::shared_ptr<net::ConnectInfoHelper> info) override;

 private:
  struct Out {
    net::tolmSocketNode* node = nullptr;
    uint64_t pattern_left = 0;  // upload: pattern bytes still to send
    uint64_t pattern_offset = 0;
    std::string pending;  // echo: bytes read, not yet taken
  };
  // Gives the stream what waits until it takes less.
  void Flush(uint64_t connection_id, uint32_t stream_id);
  void Blocked();

  struct In;

  std::atomic<bool> echo_;
  // Keyed by (connection id, stream id); the connections of one end may
  // run on different loops.
  std::recursive_mutex out_mu_;
  std::map<std::pair<uint64_t, uint32_t>, Out> out_;
  std::mutex mu_;
  std::condition_variable arrived_;
  std::map<uint64_t, std::shared_ptr<In>> in_;  // under mu_
  std::atomic<uint64_t> echoed_{0};
  std::atomic<uint64_t> write_blocks_{0};
  std::atomic<uint64_t> can_write_calls_{0};
  std::atomic<int> connect_requests_{0};
  std::atomic<uint32_t> last_protocol_{0};
  std::atomic<uint64_t> last_connection_{0};
  std::atomic<uint32_t> last_stream_{0};
};

class FarEnd;

// The seeded layer-one loss of the road's table tests: 0, 2 and 5%, named
// "Percent<n>".
struct LossRow {
  double loss;
  uint64_t seed;
};
inline constexpr LossRow kLossRows[] = {{0, 1}, {0.02, 2}, {0.05, 3}};
inline std::string LossRowName(const LossRow& row) {
  return "Percent" + std::to_string(static_cast<int>(row.loss * 100));
}

// Threads and open descriptors of the process.
struct ProcessResources {
  size_t threads = 0;
  size_t descriptors = 0;
  // The threads' names and what the descriptors open, sorted, for a
  // message.
  std::string thread_names;
  std::string descriptor_names;
  bool operator==(const ProcessResources&) const = default;
};
ProcessResources CurrentResources();

// The address of host id |host| (as the socket agent binds it) and |port|.
sockaddr_in HostAddress(uint32_t host, uint16_t port);
// A socket of |type| (the tolm_* numbering) bound to |host|:|port| through
// the process's socket agent; -1 on failure.
int BoundSocket(uint32_t host, uint16_t port, int type);
// Sends |bytes| of the pattern on descriptor |fd| through tolm_send, until
// a send takes nothing; the count sent.
uint64_t SendPattern(int fd, uint64_t bytes);

// What one layer-two CHLO at the application server carried in option slots
// 1 (resume), 2 (ue id) and 3 (host id): the text as it arrived, empty for
// a slot that was not set.
struct LayerTwoChlo {
  std::string resume;
  std::string ue_id;
  std::string host_id;
};

// Closes the far end's server connections, so that none still sends while
// the exit handlers run; test processes do it after their last test,
// programs without GoogleTest before they return.
void QuiesceLayerTwoRoad();

class LayerTwoRoad {
 public:
  static constexpr uint32_t kServerHost = 0x0A000001;

  // What serves the application streams of both layer-two nodes: the
  // stream doubles (RoadStreams), or the application sockets' managers
  // ("UE_CLIENT" on the device, "APP_SERVER" at the server, both registered
  // with the process's socket agent, whose tolm_* calls the test makes).
  enum class Sockets { kStreamDoubles, kApplicationSockets };

  // Starts the loops, installs the assembly's makers with the relay hub and
  // |sockets|, and builds the far end once per process (the first road's
  // choice holds for the process). Each road has its own temporary
  // directory for the device's database.
  explicit LayerTwoRoad(Sockets sockets = Sockets::kStreamDoubles);
  ~LayerTwoRoad();

  // A new device side of host |host| (released first if one exists),
  // optionally behind an impairment relay on layer one; returns once layer
  // one is up. |before_layer_one|, when set, releases the device as soon as
  // its connect request has been sent and returns false.
  bool StartDevice(uint32_t host, const Impairment* impairment = nullptr, uint64_t seed = 0,
                   bool before_layer_one = false);
  // Sends 263 and, when |wait|, waits for its answer; true on success.
  bool BringUpLayerTwo(bool wait = true);
  // The device's layer-two connection id.
  uint64_t layer_two_id() const;
  // Opens a stream on the device's layer-two node and sends |bytes| of the
  // pattern on it (posted to the node's loop). False without a node.
  bool StartUpload(uint64_t bytes);
  // The application server sends |bytes| of the pattern to the device on a
  // stream of its own. False without the server's node.
  bool StartDownload(uint64_t bytes);
  // Frees the device's socket system while the loops run on.
  void ReleaseDevice();
  // Returns once every loop ran what it was given before the call.
  void Settle();
  // The process's resources once their threads and descriptor counts match
  // |expected|: a released connection's last closes run in tasks that its
  // removal posts, so each of up to 20 rounds lets every loop run what it
  // was given. The last reading when they never match.
  ProcessResources SettleTo(const ProcessResources& expected);
  // Success once SettleTo(|first|) matches it in threads and descriptors;
  // else a failure naming both sides' threads and descriptors.
  ::testing::AssertionResult SettledBackTo(const ProcessResources& first);

  // The device's layer-two node's loop, or null.
  base::MessageLoop* DeviceLayerTwoLoop() const;
  // The layer-one loop of the device's connection, or null.
  base::MessageLoop* DeviceLayerOneLoop() const;
  net::QuicClientSystem* device() const { return device_.get(); }

  RoadStreams& device_streams();
  RoadStreams& server_streams();
  // What the relay hub forwarded towards the application server: records,
  // and any record above |limit| bytes (header included).
  uint64_t records_to_server() const;
  uint64_t records_to_server_above(size_t limit) const;
  // Sequence numbers of records from the device that did not follow the
  // previous one by 1.
  uint64_t sequence_breaks() const;
  const ImpairmentRelay* impairment() const { return impairment_.get(); }

  // Whether StartDevice stores the device's layer-two keys at both ends
  // (true by default); without them they come from an EAP exchange, whose
  // server side the test serves below.
  void set_seed_layer_two_keys(bool seed) { seed_layer_two_keys_ = seed; }
  // The device's engine answers: layer-one, layer-two and status
  // indications at the endpoint, 262 at the provisioning handler.
  oxa_test::OXAEventRecorder& endpoint_events() { return *endpoint_; }
  oxa_test::OXAEventRecorder& provisioning_events() { return *provisioning_; }

  // The application server's layer-one side. Indications of |types| that
  // reach it go to |handler| (on its layer-one loop) until
  // StopServingIndications or the road's end; false without its layer-one
  // channel.
  bool ServeIndications(const std::vector<int32_t>& types,
                        std::shared_ptr<net::UeCtrlIndicationHandler> handler);
  void StopServingIndications();
  // Sends indication |type| from the application server to |target| (the
  // relay hub carries it to the target's gateway connection).
  void SendFromServer(int32_t type, uint32_t target, const std::string& payload);
  // Stores the layer-two keys of device |host| where the application
  // server's layer-two server loads them.
  void SaveServerLayerTwoKeys(uint32_t host, const std::string& master,
                              const std::string& transport, const std::string& auth,
                              const std::string& suite);
  // The layer-two CHLOs the application server saw on the device's
  // layer-two connection so far, in order.
  std::vector<LayerTwoChlo> LayerTwoChlos() const;
  // While on, the relay hub drops every layer-two record from or to the
  // device (layer one and control indications still pass).
  void SetLayerTwoBlackhole(bool on);
  // Layer-two records the hub dropped that way so far.
  uint64_t blackholed_records() const;
  // The front gateway's UDP port on 127.0.0.1, where the device's layer-one
  // datagrams go.
  uint16_t gateway_port() const;
  // The Tolm low ports' send state once every loop ran what it was given:
  // descriptors refused and not yet woken with event 2, and bytes queued.
  struct LowPortState {
    size_t blocked = 0;
    int64_t queued_bytes = 0;
  };
  LowPortState DeviceLowPort() const;
  LowPortState ServerLowPort() const;

  // The application sockets' managers (null with the stream doubles, and
  // the device's without a device side).
  std::shared_ptr<net::TolmSocketManager> ServerSocketManager() const;
  std::shared_ptr<net::TolmSocketManager> DeviceSocketManager() const;
  // Whether the application server's node of the device's connection, or
  // its session, still holds stream |stream_id| (asked on the node's loop).
  bool ServerHoldsStream(uint32_t stream_id) const;
  // The application server ends the device's layer-two connection on the
  // server's loop: |tell_device| sends the connection close (both nodes
  // reset their drivers), otherwise the server goes silently, as on a
  // delete request (the device learns of it only by its time-out). False
  // without the server's connection.
  bool EndServerConnection(bool tell_device);

 private:
  FarEnd* far_;
  std::string root_;
  uint32_t host_ = 0;
  std::unique_ptr<oxa::DatabaseService> db_;
  std::unique_ptr<oxa_test::OXAEventRecorder> endpoint_;
  std::unique_ptr<oxa_test::OXAEventRecorder> provisioning_;
  size_t events_ = 0;
  std::unique_ptr<ImpairmentRelay> impairment_;
  std::shared_ptr<net::QuicClientSystem> device_;
  bool seed_layer_two_keys_ = true;
  struct Served;
  std::vector<Served> served_;
};

}  // namespace test_support

#endif  // TESTS_SUPPORT_L2_ROAD_H_
