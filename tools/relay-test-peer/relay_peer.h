// RelayPeer: the relay side of the relay control protocol, for tests. One
// thread runs a poll loop over the listening socket, every gateway link and
// an optional command input; every socket is non-blocking and partial
// writes are kept. Each message received or sent becomes one event line.
#ifndef RELAY_TEST_PEER_RELAY_PEER_H_
#define RELAY_TEST_PEER_RELAY_PEER_H_

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "relay_peer_codec.h"

namespace relay_peer {

struct HostRecord {
  uint32_t host = 0;
  uint32_t result = 0;
  uint64_t next_send_hop = 0;
  uint64_t next_recv_hop = 0;
  uint64_t remain_valid_time = 86400;
  std::string master_key;
  std::string transport_key;
  std::string old_transport_key;
  std::string auth_key;
  std::string old_auth_key;
  // Set by ADD_NEW_KEY_REQ, made current by SET_CURRENT_KEY_REQ.
  bool has_pending = false;
  std::string pending_transport_key;
  std::string pending_auth_key;
  // How many times SET_CURRENT_KEY_REQ made new keys current; answers name
  // it, so a test sees which keys a query got without their bytes.
  uint32_t key_generation = 0;
};

struct Options {
  std::string listen_ip = "127.0.0.1";
  uint16_t port = 0;
  std::vector<HostRecord> hosts;
  // Capability entries changed from the default (4 = 2, 45 = 1, others 1).
  std::map<int, int> capability;
  // SO_RCVBUF of accepted links; 0 keeps the system's.
  int receive_buffer = 0;
  // In-process only: every message received outside sink mode, whole, on
  // the peer's thread (key bytes included, so it is never printed).
  std::function<void(int link, const Message& message)> on_receive;
};

// 127.0.0.0/8 in dotted form.
bool IsLoopbackAddress(const std::string& ip);
bool ParseHostFile(const std::string& text, std::vector<HostRecord>* hosts, std::string* error);
// "I=V,I=V"; false on a bad entry.
bool ParseCapability(const std::string& text, std::map<int, int>* out);

class RelayPeer {
 public:
  using EventSink = std::function<void(const std::string& line)>;

  RelayPeer(Options options, EventSink sink);
  ~RelayPeer();
  RelayPeer(const RelayPeer&) = delete;
  RelayPeer& operator=(const RelayPeer&) = delete;

  // Binds and listens (SO_REUSEADDR, so a new peer can take a port at once).
  bool Listen(std::string* error);
  uint16_t port() const { return port_; }
  // The loop, on the calling thread, until Stop, or until |input_fd| ends or
  // |stop_fd| becomes readable. Lines read from |input_fd| are commands.
  void Run(int input_fd = -1, int stop_fd = -1);
  // Any thread.
  void Stop();
  // Any thread: queued and run by the loop. "help" lists them.
  void Command(const std::string& line);
  // Messages and bytes taken in sink mode so far (any thread).
  uint64_t sink_messages() const { return sink_messages_.load(); }
  uint64_t sink_bytes() const { return sink_bytes_.load(); }

 private:
  struct Link;
  struct QueryOverride {
    enum Kind { kTransaction, kBadKeys, kSilent } kind;
    uint32_t transaction = 0;
  };

  void Wake();
  void Accept();
  void ReadLink(Link* link);
  void FlushLink(Link* link);
  void CloseLink(Link* link, const char* why);
  void Handle(Link* link, const Message& m);
  void Send(Link* link, const Bytes& bytes, const Message* parsed = nullptr);
  void Event(const std::string& line);
  void RunCommand(const std::string& line);
  Link* LinkOfHost(uint32_t host);
  Link* AnyLink();
  HostRecord* FindHost(uint32_t host);
  Bytes QueryAnswer(uint32_t host, uint32_t transaction);
  Bytes Capability() const;

  Options options_;
  EventSink sink_;
  int listen_fd_ = -1;
  uint16_t port_ = 0;
  int wake_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::mutex commands_lock_;
  std::deque<std::string> commands_;
  std::vector<std::unique_ptr<Link>> links_;
  int next_link_id_ = 1;
  std::map<uint32_t, int> registered_;  // host -> link id
  std::map<uint32_t, QueryOverride> query_overrides_;
  bool refuse_next_registration_ = false;
  bool answer_pings_ = true;
  bool paused_ = false;
  bool sink_mode_ = false;
  std::atomic<uint64_t> sink_messages_{0};
  std::atomic<uint64_t> sink_bytes_{0};
  // Bytes of the next message sent before its link is closed; -1 when off.
  long cut_next_send_ = -1;
};

}  // namespace relay_peer

#endif  // RELAY_TEST_PEER_RELAY_PEER_H_
