/*
 * Plays a relay towards gateways over loopback TCP, with faults that a test can switch on. Run is
 * a single-threaded poll loop: it takes command lines, accepts links, feeds received bytes to each
 * link's decoder and gives whole messages to Handle, which answers from the host records or
 * forwards to the link where the target host registered. Outgoing messages go through Send, which
 * reports them, queues their bytes on the link and flushes what the socket takes. Listen must
 * succeed before Run. Links, records and switches have no lock, so other threads go through Stop
 * and Command.
 */
#include "relay_peer.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

#include <rapidjson/document.h>

namespace relay_peer {

// One accepted connection. fd becomes -1 on close, but the object stays in links_ until the end of
// the loop round, so a Link pointer held by a caller up the stack remains valid. The id is never
// reused, unlike the fd.
struct RelayPeer::Link {
  int fd = -1;
  int id = 0;
  Decoder decoder;
  Bytes out;             // bytes not yet accepted by the socket
  bool close_when_flushed = false;
};

namespace {

constexpr const char* kHelp =
    "commands: help | host set ID RESULT [SEND_HOP RECV_HOP VALID] | host remove ID | query-txn HOST TXN | "
    "query-badkeys HOST | query-silent HOST | refuse-regi | ping on|off | "
    "shutdown HOST [REASON] | ctrl TYPE ORIGIN TARGET [HEX] | stream SOURCE TARGET HEX | "
    "gram SOURCE TARGET SEQ HEX | flood TYPE COUNT LEN [LINK] | pause | resume | cut-send BYTES | close-all | "
    "sink on|off | stats";

// Appends to out two digits at a time, so "0aff" adds 10 and 255. Empty text succeeds and adds
// nothing; on failure the bytes before the bad pair stay in out.
bool ParseHex(const std::string& text, Bytes* out) {
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    unsigned v;
    if (sscanf(text.c_str() + i, "%2x", &v) != 1) return false;
    out->push_back(static_cast<uint8_t>(v));
  }
  return true;
}

}  // namespace

bool IsLoopbackAddress(const std::string& ip) {
  in_addr a;
  if (inet_pton(AF_INET, ip.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

bool ParseCapability(const std::string& text, std::map<int, int>* out) {
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    int index, value;
    char tail;
    // The trailing %c catches leftovers: "4=2" converts two fields and passes, "4=2x" converts
    // three and fails.
    if (sscanf(item.c_str(), "%d=%d%c", &index, &value, &tail) != 2) return false;
    // The index stops at 254 because Capability writes into a table of 255 entries without
    // checking again.
    if (index < 0 || index > 254 || value < 0 || value > 255) return false;
    (*out)[index] = value;
  }
  return true;
}

// Appends one record per entry and stops at the first bad one, leaving the earlier records in
// hosts. Fields that are absent keep the HostRecord defaults, so {"host": 7} gives result 0, 86400
// for the valid time and empty keys.
bool ParseHostFile(const std::string& text, std::vector<HostRecord>* hosts, std::string* error) {
  rapidjson::Document doc;
  doc.Parse(text.c_str(), text.size());
  if (doc.HasParseError() || !doc.IsObject() || !doc.HasMember("hosts") ||
      !doc["hosts"].IsArray()) {
    *error = "host file: expected {\"hosts\": [...]}";
    return false;
  }
  for (const auto& h : doc["hosts"].GetArray()) {
    if (!h.IsObject() || !h.HasMember("host") || !h["host"].IsUint()) {
      *error = "host file: every entry needs an unsigned \"host\"";
      return false;
    }
    HostRecord r;
    r.host = h["host"].GetUint();
    auto u64 = [&](const char* name, uint64_t* field) {
      if (!h.HasMember(name)) return true;
      if (!h[name].IsUint64()) return false;
      *field = h[name].GetUint64();
      return true;
    };
    auto str = [&](const char* name, std::string* field) {
      if (!h.HasMember(name)) return true;
      if (!h[name].IsString()) return false;
      // The explicit length keeps zero bytes inside a key, which a plain C string copy would cut
      // off.
      field->assign(h[name].GetString(), h[name].GetStringLength());
      return true;
    };
    // Read as 64 bits first, so that 4294967296 is refused instead of being truncated to 0.
    uint64_t result = 0;
    if (!u64("result", &result) || result > 0xFFFFFFFFu || !u64("next_send_hop", &r.next_send_hop) ||
        !u64("next_recv_hop", &r.next_recv_hop) ||
        !u64("remain_valid_time", &r.remain_valid_time) || !str("master_key", &r.master_key) ||
        !str("transport_key", &r.transport_key) ||
        !str("old_transport_key", &r.old_transport_key) || !str("auth_key", &r.auth_key) ||
        !str("old_auth_key", &r.old_auth_key)) {
      *error = "host file: bad field in host " + std::to_string(r.host);
      return false;
    }
    r.result = static_cast<uint32_t>(result);
    // QueryAnswer writes a single length for the current and the old key of a pair, so a reader
    // could not split keys of unequal size.
    if (r.old_transport_key.size() != r.transport_key.size() ||
        r.old_auth_key.size() != r.auth_key.size()) {
      *error = "host file: old keys must be as long as the current ones, host " +
               std::to_string(r.host);
      return false;
    }
    hosts->push_back(r);
  }
  return true;
}

RelayPeer::RelayPeer(Options options, EventSink sink)
    : options_(std::move(options)), sink_(std::move(sink)) {
  // Non-blocking, so neither Wake nor the loop's read can hang. Several wakes before a read merge
  // into one, which is enough because the loop takes the whole command queue at once.
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

// Nothing here waits for the loop, so Run must have returned before the peer is destroyed.
RelayPeer::~RelayPeer() {
  for (auto& link : links_) close(link->fd);
  if (listen_fd_ >= 0) close(listen_fd_);
  if (wake_fd_ >= 0) close(wake_fd_);
}

bool RelayPeer::Listen(std::string* error) {
  // Checked here as well as in main, because a peer built in-process does not pass through the
  // argument checks.
  if (!IsLoopbackAddress(options_.listen_ip)) {
    *error = "listen address must be in 127.0.0.0/8";
    return false;
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  if (options_.receive_buffer > 0) {
    // Inherited by accepted links, and sets their window before the handshake.
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &options_.receive_buffer,
               sizeof(options_.receive_buffer));
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(options_.port);
  inet_pton(AF_INET, options_.listen_ip.c_str(), &a.sin_addr);
  if (bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      listen(listen_fd_, 16) != 0) {
    *error = std::string("bind/listen: ") + strerror(errno);
    return false;
  }
  // With port 0 the kernel chose the port at bind, so the real number is read back for port().
  socklen_t len = sizeof(a);
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  return true;
}

void RelayPeer::Stop() {
  // The flag is set before the wake; the other way round the loop could consume the wake, still
  // see false and sleep in poll again.
  stop_.store(true);
  Wake();
}

void RelayPeer::Wake() {
  uint64_t one = 1;
  [[maybe_unused]] ssize_t n = write(wake_fd_, &one, sizeof(one));
}

void RelayPeer::Command(const std::string& line) {
  {
    std::lock_guard<std::mutex> lock(commands_lock_);
    commands_.push_back(line);
  }
  Wake();
}

void RelayPeer::Event(const std::string& line) {
  if (sink_) sink_(line);
}

// Each round rebuilds the poll set, then handles input, commands, new links and ready links in
// that order, and finally drops closed links. The first four slots are fixed and links start at
// slot 4. An input_fd or stop_fd of -1 is ignored by poll, so its revents stay 0.
void RelayPeer::Run(int input_fd, int stop_fd) {
  std::string input_line;
  while (!stop_.load()) {
    std::vector<pollfd> fds;
    fds.push_back({wake_fd_, POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    fds.push_back({input_fd, POLLIN, 0});
    fds.push_back({stop_fd, POLLIN, 0});
    for (auto& link : links_) {
      short events = 0;
      // While paused, received data is left in the kernel's buffer; once that is full, TCP flow
      // control holds the gateway back.
      if (!paused_) events |= POLLIN;
      // POLLOUT is asked for only with bytes queued, since an idle socket is nearly always
      // writable and would make the loop spin.
      if (!link->out.empty()) events |= POLLOUT;
      fds.push_back({link->fd, events, 0});
    }
    if (poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) return;
    if (fds[0].revents & POLLIN) {
      uint64_t v;
      [[maybe_unused]] ssize_t n = read(wake_fd_, &v, sizeof(v));
    }
    if (fds[3].revents != 0) return;
    if (fds[2].revents != 0) {
      char buf[4096];
      ssize_t n = read(input_fd, buf, sizeof(buf));
      if (n <= 0) return;  // the test that started us is gone
      // A read can end in the middle of a line, so the rest waits here: "pau" followed by "se\n"
      // gives the single command pause.
      input_line.append(buf, static_cast<size_t>(n));
      size_t pos;
      while ((pos = input_line.find('\n')) != std::string::npos) {
        Command(input_line.substr(0, pos));
        input_line.erase(0, pos + 1);
      }
    }
    std::deque<std::string> commands;
    {
      std::lock_guard<std::mutex> lock(commands_lock_);
      // The swap lets commands run without the lock. Were it held, a sink that calls Command from
      // an event would deadlock on it.
      commands.swap(commands_);
    }
    for (const std::string& c : commands) RunCommand(c);
    if (fds[1].revents & POLLIN) Accept();
    // Links may change while handling: visit by id.
    std::vector<std::pair<int, short>> ready;
    for (size_t i = 4; i < fds.size(); ++i) ready.emplace_back(fds[i].fd, fds[i].revents);
    for (auto [fd, revents] : ready) {
      Link* link = nullptr;
      for (auto& l : links_) {
        // A link closed by a command or by an earlier visit has fd -1 and matches nothing, so its
        // old revents are skipped.
        if (l->fd == fd) link = l.get();
      }
      if (link == nullptr) continue;
      if (revents & POLLOUT) FlushLink(link);
      if (revents & (POLLIN | POLLHUP | POLLERR)) ReadLink(link);
    }
    // The one place where links leave the list. Erasing inside CloseLink would break the loops and
    // pointers of its callers.
    for (auto it = links_.begin(); it != links_.end();) {
      if ((*it)->fd < 0) {
        it = links_.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void RelayPeer::Accept() {
  // One POLLIN may stand for several waiting connections, so accept until the non-blocking socket
  // has no more.
  while (true) {
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) return;
    int one = 1;
    // Without this, Nagle's algorithm could hold back small replies while earlier data is
    // unacknowledged.
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    auto link = std::make_unique<Link>();
    link->fd = fd;
    link->id = next_link_id_++;
    Event("link " + std::to_string(link->id) + " open");
    links_.push_back(std::move(link));
  }
}

// Does nothing on a link already closed, so the event is reported once. Only registrations that
// still name this link are removed; a host that has since registered on another link keeps its
// entry.
void RelayPeer::CloseLink(Link* link, const char* why) {
  if (link->fd < 0) return;
  close(link->fd);
  link->fd = -1;
  for (auto it = registered_.begin(); it != registered_.end();) {
    it = it->second == link->id ? registered_.erase(it) : std::next(it);
  }
  Event("link " + std::to_string(link->id) + " closed " + why);
}

void RelayPeer::ReadLink(Link* link) {
  uint8_t buf[65536];
  while (link->fd >= 0) {
    ssize_t n = recv(link->fd, buf, sizeof(buf), 0);
    if (n > 0) {
      link->decoder.Feed(buf, static_cast<size_t>(n));
      Message m;
      // fd is tested again for each message because handling one may send on this same link and
      // close it on a write error.
      while (link->fd >= 0 && link->decoder.Next(&m)) {
        if (sink_mode_) {
          ++sink_messages_;
          // Counts 4 bytes per message besides the payload: three messages of 1000 payload bytes
          // add 3012. In sink mode messages are neither reported, answered nor forwarded.
          sink_bytes_ += 4 + m.payload.size();
          continue;
        }
        if (options_.on_receive) options_.on_receive(link->id, m);
        Event("recv " + TypeName(m.type) + " link=" + std::to_string(link->id) + m.Fields());
        Handle(link, m);
      }
      // A pause set earlier in this round still lets one buffer through, then reading stops here.
      if (paused_) return;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    CloseLink(link, n == 0 ? "by the gateway" : "on a read error");
    return;
  }
}

void RelayPeer::FlushLink(Link* link) {
  while (link->fd >= 0 && !link->out.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // would end the process.
    ssize_t n = send(link->fd, link->out.data(), link->out.size(), MSG_NOSIGNAL);
    if (n > 0) {
      link->out.erase(link->out.begin(), link->out.begin() + n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    // The socket is full. The rest stays in out, and Run asks for POLLOUT to continue.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    CloseLink(link, "on a write error");
    return;
  }
  if (link->fd >= 0 && link->close_when_flushed) CloseLink(link, "after a cut message");
}

// Without parsed, the bytes are decoded again just to name the type and fields in the event line.
// That line is written before any byte leaves and describes the whole message even when it is cut.
// A null or closed link is ignored, so callers may pass a failed lookup.
void RelayPeer::Send(Link* link, const Bytes& bytes, const Message* parsed) {
  if (link == nullptr || link->fd < 0) return;
  Message m;
  if (parsed == nullptr) {
    Decoder d;
    d.Feed(bytes.data(), bytes.size());
    d.Next(&m);
    parsed = &m;
  }
  Event("send " + TypeName(parsed->type) + " link=" + std::to_string(link->id) +
        parsed->Fields());
  if (cut_next_send_ >= 0) {
    // After cut-send 10, a 300-byte message queues its first 10 bytes and the link closes once
    // they are flushed. With 0 and an empty queue it closes at once. The setting then turns itself
    // off.
    size_t keep = std::min(bytes.size(), static_cast<size_t>(cut_next_send_));
    link->out.insert(link->out.end(), bytes.begin(), bytes.begin() + static_cast<long>(keep));
    link->close_when_flushed = true;
    cut_next_send_ = -1;
  } else {
    link->out.insert(link->out.end(), bytes.begin(), bytes.end());
  }
  FlushLink(link);
}

RelayPeer::Link* RelayPeer::LinkOfHost(uint32_t host) {
  auto it = registered_.find(host);
  if (it == registered_.end()) return nullptr;
  for (auto& l : links_) {
    if (l->id == it->second && l->fd >= 0) return l.get();
  }
  return nullptr;
}

RelayPeer::Link* RelayPeer::AnyLink() {
  // Links are appended as they are accepted, so walking backwards finds the newest open one.
  for (auto it = links_.rbegin(); it != links_.rend(); ++it) {
    if ((*it)->fd >= 0) return it->get();
  }
  return nullptr;
}

// The pointer goes into the options_.hosts vector, so adding or removing a host invalidates it;
// don't keep it beyond the current message or command. With duplicate ids the first record wins.
HostRecord* RelayPeer::FindHost(uint32_t host) {
  for (HostRecord& r : options_.hosts) {
    if (r.host == host) return &r;
  }
  return nullptr;
}

Bytes RelayPeer::Capability() const {
  Bytes cap(255, 1);
  cap[4] = 2;
  cap[45] = 1;
  for (auto [index, value] : options_.capability) cap[static_cast<size_t>(index)] = static_cast<uint8_t>(value);
  return cap;
}

// Builds the type 1 answer: ids and result, three 64-bit values, 128 zero bytes, three key
// lengths, then the keys. An unknown host gets result 1 and zero lengths with no keys.
Bytes RelayPeer::QueryAnswer(uint32_t host, uint32_t transaction) {
  Encoder e(1);
  HostRecord* r = FindHost(host);
  auto o = query_overrides_.find(host);
  bool bad_keys = o != query_overrides_.end() && o->second.kind == QueryOverride::kBadKeys;
  if (o != query_overrides_.end() && o->second.kind == QueryOverride::kTransaction) {
    transaction = o->second.transaction;
  }
  // An override serves one query. It is erased only after its fields were copied, since erasing
  // invalidates o.
  query_overrides_.erase(host);
  e.U32(host).U32(transaction).U32(r ? r->result : 1);
  e.U64(r ? r->next_send_hop : 0).U64(r ? r->next_recv_hop : 0).U64(r ? r->remain_valid_time : 0);
  e.Zeros(128);
  if (r == nullptr) return e.U32(0).U32(0).U32(0).Finish();
  // The transport length stands for two keys, current and old, so 0x80000000 counted twice is
  // 2^32, which wraps to 0 in 32 bits.
  if (bad_keys) {
    // Lengths whose sum wraps a 32-bit counter to a small number.
    return e.U32(0).U32(0x80000000u).U32(0).Raw(r->master_key.data(), r->master_key.size()).Finish();
  }
  e.U32(static_cast<uint32_t>(r->master_key.size()))
      .U32(static_cast<uint32_t>(r->transport_key.size()))
      .U32(static_cast<uint32_t>(r->auth_key.size()));
  for (const std::string* k : {&r->master_key, &r->transport_key, &r->old_transport_key,
                               &r->auth_key, &r->old_auth_key}) {
    e.Raw(k->data(), k->size());
  }
  return e.Finish();
}

// Requests answered here get a reply whose type is one higher. The registration reply carries 1
// for success, while the replies to 33, 35, 37 and 39 carry 0 for success and 1 for failure.
void RelayPeer::Handle(Link* link, const Message& m) {
  uint32_t host = m.U32At(0);
  uint32_t txn = m.U32At(4);
  switch (m.type) {
    case 41: {
      Bytes cap = Capability();
      Send(link, Encoder(42).U32(0).Raw(cap.data(), cap.size()).Finish());
      break;
    }
    case 0: {
      auto o = query_overrides_.find(host);
      if (o != query_overrides_.end() && o->second.kind == QueryOverride::kSilent) {
        query_overrides_.erase(o);
        Event("note query of host=" + std::to_string(host) + " left unanswered");
        break;
      }
      Send(link, QueryAnswer(host, txn));
      if (const HostRecord* r = FindHost(host)) {
        Event("note host=" + std::to_string(host) + " answered with key_generation=" +
              std::to_string(r->key_generation));
      }
      break;
    }
    case 2: {
      uint32_t flag = refuse_next_registration_ ? 0 : 1;
      refuse_next_registration_ = false;
      // Registering again moves the host to this link. A refusal leaves an earlier registration in
      // place.
      if (flag) registered_[host] = link->id;
      Send(link, Encoder(3).U32(host).U32(txn).U32(flag).Finish());
      break;
    }
    case 4:
      registered_.erase(host);
      Send(link, Encoder(5).U32(host).U32(0).U32(0).Finish());
      break;
    case 33:
    case 35: {
      HostRecord* r = FindHost(host);
      // The conditional picks which field is assigned: type 33 updates the send hop, 35 the
      // receive hop.
      if (r != nullptr) (m.type == 33 ? r->next_send_hop : r->next_recv_hop) = m.U64At(8);
      Send(link, Encoder(static_cast<uint8_t>(m.type + 1)).U32(host).U32(txn).U32(r ? 0 : 1).Finish());
      break;
    }
    case 37: {
      HostRecord* r = FindHost(host);
      uint32_t t = m.U32At(136), a = m.U32At(140);
      // Summed in 64 bits so that huge lengths cannot wrap and pass. With t = 16 and a = 32 the
      // payload must be exactly 192 bytes, which keeps the copies below in range.
      bool fits = static_cast<uint64_t>(t) + a + 144 == m.payload.size();
      if (r != nullptr && fits) {
        r->pending_transport_key.assign(m.payload.begin() + 144, m.payload.begin() + 144 + t);
        r->pending_auth_key.assign(m.payload.begin() + 144 + t, m.payload.end());
        r->has_pending = true;
      }
      Send(link, Encoder(38).U32(host).U32(txn).U32(r && fits ? 0 : 1).Finish());
      break;
    }
    case 39: {
      HostRecord* r = FindHost(host);
      // Works once per staged pair: a second request without new keys in between finds has_pending
      // false and is answered with 1.
      bool ok = r != nullptr && r->has_pending;
      if (ok) {
        r->old_transport_key = r->transport_key;
        r->old_auth_key = r->auth_key;
        r->transport_key = r->pending_transport_key;
        r->auth_key = r->pending_auth_key;
        r->has_pending = false;
        ++r->key_generation;
      }
      Send(link, Encoder(40).U32(host).U32(txn).U32(ok ? 0 : 1).Finish());
      break;
    }
    case 19:
      if (answer_pings_) Send(link, Encoder(20).Finish());
      break;
    case 6:
    case 7:
    case 22: {
      uint32_t target = m.U32At(0);
      Link* to = LinkOfHost(target);
      if (to == nullptr) {
        Event("drop " + TypeName(m.type) + " target=" + std::to_string(target) + " unknown");
        break;
      }
      // Byte for byte as it came.
      Encoder e(m.type, m.marker);
      e.Raw(m.payload.data(), m.payload.size());
      // Passing m spares Send from decoding the forwarded bytes again for its event line.
      Send(to, e.Finish(), &m);
      break;
    }
    default:
      break;  // SHUTDOWN_RESP and the rest: the event line is the record
  }
}

// Each command ends in one "done" or "error" line, after any events it caused, so a test can wait
// for it. A blank line gives neither.
void RelayPeer::RunCommand(const std::string& line) {
  std::istringstream in(line);
  std::string verb;
  in >> verb;
  auto bad = [&] { Event("error bad command: " + line); };
  if (verb.empty()) return;
  if (verb == "help") {
    Event(kHelp);
  } else if (verb == "host") {
    std::string what;
    uint32_t id = 0, result = 0;
    in >> what >> id;
    if (what == "remove") {
      for (auto it = options_.hosts.begin(); it != options_.hosts.end(); ++it) {
        if (it->host == id) {
          options_.hosts.erase(it);
          // The erase invalidated the iterator, so the loop must stop here. An id that is not
          // present still ends in "done".
          break;
        }
      }
    } else if (what == "set" && (in >> result)) {
      HostRecord* r = FindHost(id);
      if (r == nullptr) {
        options_.hosts.push_back(HostRecord{});
        r = &options_.hosts.back();
        r->host = id;
      }
      r->result = result;
      // Optional: next send hop, next receive hop, remaining validity.
      uint64_t send_hop, recv_hop, valid;
      // The three values are taken together or not at all; if one is missing, the record keeps
      // what it had.
      if (in >> send_hop >> recv_hop >> valid) {
        r->next_send_hop = send_hop;
        r->next_recv_hop = recv_hop;
        r->remain_valid_time = valid;
      }
    } else {
      return bad();
    }
  } else if (verb == "query-txn" || verb == "query-badkeys" || verb == "query-silent") {
    uint32_t host = 0, txn = 0;
    if (!(in >> host)) return bad();
    QueryOverride o{QueryOverride::kSilent, 0};
    if (verb == "query-txn") {
      if (!(in >> txn)) return bad();
      o = {QueryOverride::kTransaction, txn};
    } else if (verb == "query-badkeys") {
      o.kind = QueryOverride::kBadKeys;
    }
    // A later query command for the same host replaces the one still waiting.
    query_overrides_[host] = o;
  } else if (verb == "refuse-regi") {
    refuse_next_registration_ = true;
  } else if (verb == "ping") {
    std::string mode;
    in >> mode;
    answer_pings_ = mode != "off";
  } else if (verb == "shutdown") {
    uint32_t host = 0, reason = 0;
    if (!(in >> host)) return bad();
    in >> reason;
    Link* to = LinkOfHost(host);
    // A host that is not registered is reached over the newest open link instead.
    Send(to ? to : AnyLink(), Encoder(17).U32(host).U32(0).U32(reason).Finish());
  } else if (verb == "ctrl" || verb == "stream" || verb == "gram") {
    uint32_t a = 0, b = 0, c = 0;
    std::string hex;
    Bytes data;
    if (verb == "ctrl") {
      uint32_t type = 0;
      if (!(in >> type >> a >> b)) return bad();
      in >> hex;
      if (!ParseHex(hex, &data) || type > 255) return bad();
      Link* to = LinkOfHost(b);
      // The command names the origin first, but the message carries the target first, as Handle
      // expects when it reads the target at offset 0.
      Send(to ? to : AnyLink(), Encoder(22).U32(b).U32(a).U8(static_cast<uint8_t>(type))
                                    .Raw(data.data(), data.size()).Finish());
    } else if (verb == "stream") {
      if (!(in >> a >> b >> hex) || !ParseHex(hex, &data)) return bad();
      Link* to = LinkOfHost(b);
      Send(to ? to : AnyLink(), Encoder(6).U32(b).U32(a).Raw(data.data(), data.size()).Finish());
    } else {
      if (!(in >> a >> b >> c >> hex) || !ParseHex(hex, &data)) return bad();
      Link* to = LinkOfHost(b);
      Send(to ? to : AnyLink(),
           Encoder(7).U32(b).U32(a).U32Le(c).Raw(data.data(), data.size()).Finish());
    }
  } else if (verb == "flood") {
    // COUNT messages of TYPE with LEN zero payload bytes, to link LINK or
    // the newest link.
    uint32_t type = 0, count = 0, len = 0;
    if (!(in >> type >> count >> len) || type > 255 || len > 0xFFFF) return bad();
    int id = 0;
    Link* to = AnyLink();
    // A missing link number fails this read and leaves the newest link chosen; a number that
    // matches no open link is an error.
    if (in >> id) {
      to = nullptr;
      for (auto& l : links_) {
        if (l->id == id && l->fd >= 0) to = l.get();
      }
      if (to == nullptr) return bad();
    }
    Bytes zeros(len, 0);
    for (uint32_t i = 0; i < count; ++i) {
      Send(to, Encoder(static_cast<uint8_t>(type)).Raw(zeros.data(), zeros.size()).Finish());
    }
  } else if (verb == "pause") {
    paused_ = true;
  } else if (verb == "resume") {
    paused_ = false;
  } else if (verb == "cut-send") {
    long n = -1;
    if (!(in >> n) || n < 0) return bad();
    cut_next_send_ = n;
  } else if (verb == "close-all") {
    // Safe to loop over links_ while closing, because CloseLink only marks each link and Run
    // erases it later.
    for (auto& l : links_) CloseLink(l.get(), "by command");
  } else if (verb == "sink") {
    std::string mode;
    in >> mode;
    sink_mode_ = mode == "on";
  } else if (verb == "stats") {
    Event("stats messages=" + std::to_string(sink_messages_.load()) + " bytes=" +
          std::to_string(sink_bytes_.load()));
  } else {
    return bad();
  }
  Event("done " + line);
}

}  // namespace relay_peer
