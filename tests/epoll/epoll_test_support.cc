/*
 * Gives the epoll tests what they need to watch and disturb the loops: a process-wide log store,
 * loopback UDP sockets, a way to run a closure on a loop and wait for it, and a sendto that
 * refuses on demand. Log lines enter the store on whichever thread writes them, and a test
 * searches them or blocks until enough have come. The refusing sendto shares its settings and
 * counters between the test and the sending threads under one mutex. Installing the handler or the
 * sendto comes first; lines and sends from before that go unnoticed.
 */
#include "epoll_test_support.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "base/bind.h"
#include "base/logging.h"
#include "base/waitable_event.h"
#include "epoll/epoll_module.h"
#include "epoll/socket_calls.h"

namespace epoll_test {

namespace {

bool Handler(int /*severity*/, const char* /*file*/, int /*line*/, size_t message_start,
             const std::string& str) {
  // message_start skips the prefix the logger puts in front, so tests match on the message text
  // alone. Returning false lets the logger carry on with its normal output.
  LogCapture::Get().Add(str.substr(message_start));
  return false;
}

}  // namespace

LogCapture& LogCapture::Get() {
  // Never deleted, so a thread that still logs while the process exits finds a live object.
  static LogCapture* capture = new LogCapture;
  return *capture;
}

void LogCapture::Install() { base::SetLogMessageHandler(&Handler); }

void LogCapture::Add(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.push_back(line);
  cv_.notify_all();
}

size_t LogCapture::Count(const std::string& needle) {
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = 0;
  // A line adds one however often it contains the needle.
  for (const auto& line : lines_) n += line.find(needle) != std::string::npos;
  return n;
}

std::vector<std::string> LogCapture::Lines(const std::string& needle) {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  for (const auto& line : lines_)
    if (line.find(needle) != std::string::npos) out.push_back(line);
  return out;
}

bool LogCapture::WaitFor(const std::string& needle, size_t count, int deadline_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate runs with mu_ held, so it repeats the search of Count() instead of calling it,
  // which would lock mu_ twice. Lines captured before the call count too, so a message that comes
  // early is not missed.
  return cv_.wait_for(lock, std::chrono::milliseconds(deadline_ms), [&] {
    size_t n = 0;
    for (const auto& line : lines_) n += line.find(needle) != std::string::npos;
    return n >= count;
  });
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(mu_);
  lines_.clear();
}

std::vector<std::string> OpenSocketsAndEvents() {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    // A descriptor can be closed between the listing and this read, so a failed link skips one
    // entry only. The descriptor of the iteration itself resolves to a directory path and matches
    // neither prefix.
    std::error_code link_ec;
    std::string target = std::filesystem::read_symlink(entry.path(), link_ec).string();
    if (link_ec) continue;
    if (target.rfind("socket:", 0) == 0 || target.rfind("anon_inode:", 0) == 0) out.push_back(target);
  }
  // Equal names are kept: eventfds all read alike, so only their number shows that one was left
  // open.
  std::sort(out.begin(), out.end());
  return out;
}

void SizePool(int32_t ul, int32_t dl, int32_t total) {
  // The first call decides the sizes for the process; a later call with other values changes
  // nothing.
  static bool sized = false;
  if (sized) return;
  sized = true;
  // The braces take dl before ul, the reverse of this function's parameters.
  oxa::StartEpollModule(oxa::EpollModuleSizes{dl, ul, total});
}

void RunOn(base::MessageLoop* loop, std::function<void()> task) {
  base::WaitableEvent done;
  // The task and the event are passed as pointers into this stack frame, which stays valid because
  // Wait() returns only after Signal(). Calling this from the loop's own thread would hang, as the
  // posted task could never start.
  loop->PostTask(FROM_HERE, base::BindOnce([](std::function<void()>* t, base::WaitableEvent* d) {
    (*t)();
    d->Signal();
  }, &task, &done));
  done.Wait();
}

net::IPEndPoint Loopback(uint16_t port, uint8_t last) {
  return net::IPEndPoint(net::IPAddressNumber{127, 0, 0, last}, port);
}

UdpPeer::UdpPeer(uint8_t last, uint16_t port) : last_(last) {
  fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_storage addr;
  socklen_t len = sizeof(addr);
  Loopback(port, last).ToSockAddr(reinterpret_cast<sockaddr*>(&addr), &len);
  // When the bind fails, port_ keeps its initial 0. With a requested port of 0 the kernel picks
  // one, which getsockname then reads back.
  if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0) return;
  len = sizeof(addr);
  getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
}

UdpPeer::~UdpPeer() { close(fd_); }

net::IPEndPoint UdpPeer::address() const { return Loopback(port_, last_); }

bool UdpPeer::SendTo(const net::IPEndPoint& to, const std::string& bytes) {
  sockaddr_storage addr;
  socklen_t len = sizeof(addr);
  to.ToSockAddr(reinterpret_cast<sockaddr*>(&addr), &len);
  return sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&addr), len) ==
         static_cast<ssize_t>(bytes.size());
}

std::string UdpPeer::Receive(int deadline_ms, net::IPEndPoint* from) {
  pollfd p{fd_, POLLIN, 0};
  // The socket is non-blocking, so the waiting is done here. A time-out, an error and an empty
  // datagram all give an empty string, and a datagram above 4096 bytes is cut.
  if (poll(&p, 1, deadline_ms) != 1) return std::string();
  char buffer[4096];
  sockaddr_storage addr;
  socklen_t len = sizeof(addr);
  ssize_t n = recvfrom(fd_, buffer, sizeof(buffer), 0, reinterpret_cast<sockaddr*>(&addr), &len);
  if (n > 0 && from != nullptr) from->FromSockAddr(reinterpret_cast<sockaddr*>(&addr), len);
  return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

namespace {

struct Refusals {
  std::mutex mu;
  int next = 0;
  int next_error = EAGAIN;
  int every = 0;
  int every_error = EAGAIN;
  int count = 0;
  int refused = 0;
};
// Never destroyed: loop threads may send until the process ends.
Refusals& g_refusals = *new Refusals;

ssize_t RefusingSendto(int fd, const void* data, size_t length, int flags, const sockaddr* to,
                       socklen_t to_length) {
  {
    std::lock_guard<std::mutex> lock(g_refusals.mu);
    // Sends refused through next use up a number as well. The count is never reset: with every set
    // to 3 after four sends, numbers 4 and 5 pass and number 6 is the first refused.
    int n = g_refusals.count++;
    int error = 0;
    if (g_refusals.next > 0) {
      --g_refusals.next;
      error = g_refusals.next_error;
    } else if (g_refusals.every > 0 && n % g_refusals.every == 0) {
      error = g_refusals.every_error;
    }
    if (error != 0) {
      ++g_refusals.refused;
      errno = error;
      return -1;
    }
  }
  // Made after the lock is released, so sends from several loops do not wait for each other.
  return ::sendto(fd, data, length, flags, to, to_length);
}

}  // namespace

void InstallRefusingSendto() { net::GetEpollSocketCalls().sendto = &RefusingSendto; }

void RefuseNextSends(int count, int error) {
  std::lock_guard<std::mutex> lock(g_refusals.mu);
  // Replaces what is left of an earlier request; 0 ends it.
  g_refusals.next = count;
  g_refusals.next_error = error;
}

void RefuseEverySend(int every, int error) {
  std::lock_guard<std::mutex> lock(g_refusals.mu);
  g_refusals.every = every;
  g_refusals.every_error = error;
}

int RefusedSendCount() {
  std::lock_guard<std::mutex> lock(g_refusals.mu);
  return g_refusals.refused;
}

std::string Datagram(uint64_t id, size_t length, uint8_t flags, char fill) {
  std::string d(length, fill);
  d[0] = static_cast<char>(flags);
  // Low byte first, as far as the length allows: id 99 with length 20 puts 0x63 in byte 1 and
  // zeros in bytes 2 to 8, while length 5 holds only the four low bytes. Byte 0 takes the flags,
  // so the length has to be at least 1.
  for (int i = 0; i < 8 && static_cast<size_t>(i + 1) < length; ++i)
    d[static_cast<size_t>(i + 1)] = static_cast<char>((id >> (8 * i)) & 0xFF);
  return d;
}

void Counter::Notify(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  value_ += n;
  cv_.notify_all();
}

bool Counter::WaitFor(int total, int deadline_ms) {
  std::unique_lock<std::mutex> lock(mu_);
  // The value is a running total that waiting does not use up: after WaitFor(2), the next single
  // event is awaited with WaitFor(3).
  return cv_.wait_for(lock, std::chrono::milliseconds(deadline_ms),
                      [&] { return value_ >= total; });
}

int Counter::value() {
  std::lock_guard<std::mutex> lock(mu_);
  return value_;
}

}  // namespace epoll_test
