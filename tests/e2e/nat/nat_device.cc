/*
 * Drives the engine from a test: engine callbacks arriving on other threads append to one
 * process-wide record, and the device's methods wait on that record for the entries they need.
 * Activation walks a fixed sequence, answering each indication with the input it asks for;
 * stopping waits for one final event. Once the device is Running, a stream can be opened, and a
 * transfer sends reproducible bytes on it while a second thread reads the echo, hashing both
 * directions. Waits take a deadline and report failure by return value rather than by exception.
 * Log watching and the standard output redirection work without the record.
 */
#include "nat_device.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/util/tolm_socket_calls.h"
#include "oxa/engine.h"

namespace nat_test {
namespace {

using Clock = std::chrono::steady_clock;

// A status is recorded as (kind 0, p*10000 + l*100 + s), an event as
// (kind 1, code) with its text. The engine calls back on its own threads.
struct Seen {
  int kind;
  int value;
  // Left empty for a status.
  std::string text;
};

// |mu| guards |seen|, which only grows: an index into it stays good after the lock is released,
// while a reference may not, since push_back can move the entries.
struct Recorder {
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Seen> seen;
};

// Never destroyed: the engine's threads may call back during exit.
Recorder& TheRecorder() {
  static Recorder* recorder = new Recorder;
  return *recorder;
}

void OnStatus(EngineStatusRecord r) {
  Recorder& rec = TheRecorder();
  std::lock_guard<std::mutex> lock(rec.mu);
  // The three parts pack into one int so that a wait compares a single number: 1,3,6 becomes
  // 10306.
  rec.seen.push_back({0, static_cast<int>(r.provision_status * 10000 + r.launch_status * 100 +
                                          r.launch_sub_status),
                      {}});
  rec.changed.notify_all();
}

void OnEvent(EngineEventRecord r) {
  Recorder& rec = TheRecorder();
  std::lock_guard<std::mutex> lock(rec.mu);
  // strnlen stops at the array's size, so a text that fills it without a terminating zero is not
  // read past its end.
  rec.seen.push_back({1, r.code, std::string(r.text, strnlen(r.text, sizeof(r.text)))});
  rec.changed.notify_all();
}

constexpr int Status(int p, int l, int s) { return p * 10000 + l * 100 + s; }

// Waits until |match| holds for an entry at or after |*from|; moves |*from|
// past it and returns its index, or -1 at the deadline.
int WaitFor(size_t* from, Clock::time_point deadline, const std::function<bool(const Seen&)>& match) {
  Recorder& rec = TheRecorder();
  std::unique_lock<std::mutex> lock(rec.mu);
  for (;;) {
    // Scans before sleeping, because the entry may have been recorded before this call. |match|
    // runs with the lock held and so must not call anything that takes it again.
    for (size_t i = *from; i < rec.seen.size(); ++i) {
      if (match(rec.seen[i])) {
        *from = i + 1;
        return static_cast<int>(i);
      }
    }
    // The wait releases the lock so callbacks can append, and holds it again on return. A spurious
    // wake-up merely rescans.
    if (rec.changed.wait_until(lock, deadline) == std::cv_status::timeout) {
      // One last look: the entry may have come with the time-out.
      for (size_t i = *from; i < rec.seen.size(); ++i) {
        if (match(rec.seen[i])) {
          *from = i + 1;
          return static_cast<int>(i);
        }
      }
      // |*from| is left unmoved, so a later wait still sees the entries this one passed over.
      return -1;
    }
  }
}

// Cuts |text| to size - 1 bytes and writes no terminator: |to| must be zeroed beforehand, as
// Activate does with the whole configuration. |size| must be at least 1.
void Copy(char* to, size_t size, const std::string& text) {
  std::memcpy(to, text.data(), std::min(text.size(), size - 1));
}

// A fixed mixing of 64 bits: equal inputs give equal outputs on every run, and the unsigned
// arithmetic wraps by definition.
uint64_t SplitMix(uint64_t x) {
  x += 0x9E3779B97F4A7C15ull;
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  return x ^ (x >> 31);
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

// Running SHA-256 whose first failure sticks in |ok_|: later updates do nothing and Hex gives
// "unavailable" instead of a digest of partial data.
class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    ok_ = context_ && EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) == 1;
  }
  void Update(const char* data, size_t length) {
    ok_ = ok_ && EVP_DigestUpdate(context_.get(), data, length) == 1;
  }
  // Finalizes the context, so call it once, after the last Update.
  std::string Hex() {
    unsigned char value[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (!ok_ || EVP_DigestFinal_ex(context_.get(), value, &length) != 1) return "unavailable";
    std::string hex;
    // Two hex digits and the terminating zero that snprintf writes.
    char two[3];
    for (unsigned int i = 0; i < length; ++i) {
      std::snprintf(two, sizeof(two), "%02x", value[i]);
      hex += two;
    }
    return hex;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> context_;
  bool ok_ = false;
};

// Send and receive time-outs of one second, so that a blocked call comes
// back to look at the deadline.
void SetTimeouts(int fd) {
  const uint32_t one_second[2] = {1, 0};
  tolm_setsockopt(fd, oxa::kTolmSolSocket, oxa::kTolmSoSndTimeo, one_second, sizeof(one_second));
  tolm_setsockopt(fd, oxa::kTolmSolSocket, oxa::kTolmSoRcvTimeo, one_second, sizeof(one_second));
}

}  // namespace

bool NatDevice::Activate(const DeviceOptions& options, int deadline_ms, std::string* error) {
  // One deadline covers the whole activation; time spent in an early wait is taken from the later
  // ones.
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
  InitEngine();
  EngineConfig config;
  // Zeroes the fields not set below and supplies the terminators that Copy leaves out.
  std::memset(&config, 0, sizeof(config));
  // Sized like the field it fills, so a path that getcwd accepts, terminator included, is never
  // cut by Copy.
  char cwd[sizeof(config.tolm_endpoint_database_root)];
  if (getcwd(cwd, sizeof(cwd)) == nullptr) {
    *error = "the working directory's path is too long for the configuration";
    return false;
  }
  Copy(config.tolm_endpoint_hostname, sizeof(config.tolm_endpoint_hostname), "nat-device");
  Copy(config.tolm_endpoint_database_root, sizeof(config.tolm_endpoint_database_root), cwd);
  Copy(config.dev_prov_provision_url, sizeof(config.dev_prov_provision_url),
       "https://localhost:" + std::to_string(options.otap_port) + "/otap");
  config.used_provision = 1;
  config.fgw_port = options.gateway_port;
  Copy(config.dev_prov_application_id, sizeof(config.dev_prov_application_id), "app.nat");
  Copy(config.dev_prov_dev_serial, sizeof(config.dev_prov_dev_serial), "SN-NAT");
  config.stun_client_off = options.stun_client_off ? 1 : 0;
  SetConfig(&config);
  // Registered before StartEngine, so indications raised while it runs are recorded too.
  AddStatusCallback(OnStatus);
  AddEventCallback(OnEvent);

  const int32_t started = StartEngine();
  if (started != 0 && started != 2) {
    *error = "StartEngine returned " + std::to_string(started);
    return false;
  }
  // Shared by the waits below: each starts just past the entry the previous one matched, so the
  // indications must come in this order.
  size_t at = 0;
  auto event = [](int code) { return [code](const Seen& s) { return s.kind == 1 && s.value == code; }; };
  auto status = [](int value) { return [value](const Seen& s) { return s.kind == 0 && s.value == value; }; };
  // NotProvisionedIndication, then the provisioning entry.
  if (WaitFor(&at, deadline, event(1)) < 0) {
    *error = "no NotProvisionedIndication";
    return false;
  }
  EnterProvisionInfo(options.user.data(), static_cast<int32_t>(options.user.size()),
                     options.pin.data(), static_cast<int32_t>(options.pin.size()));
  // Layer two is up once the policy download begins (1,3,6); the policy
  // then asks for the database credential (event 5).
  if (WaitFor(&at, deadline, status(Status(1, 3, 6))) < 0) {
    *error = "layer two did not come up (no DownLoading_Policy)";
    return false;
  }
  if (WaitFor(&at, deadline, event(5)) < 0) {
    *error = "no SetUserCredentialReq";
    return false;
  }
  SetPassword(options.password.data(), static_cast<int32_t>(options.password.size()));
  if (WaitFor(&at, deadline, status(Status(2, 7, 0))) < 0) {
    *error = "no Running after the credential";
    return false;
  }
  return true;
}

ByPassResult NatDevice::WaitForByPass(int deadline_ms) {
  ByPassResult result;
  // Starts at the beginning of the record, so a result that arrived during activation counts, and
  // a second call finds the same entry again.
  size_t at = 0;
  const int index = WaitFor(&at, Clock::now() + std::chrono::milliseconds(deadline_ms),
                            [](const Seen& s) {
                              return s.kind == 1 && s.value == 20 &&
                                     s.text.find("\"type\":2") != std::string::npos;
                            });
  if (index < 0) return result;
  // WaitFor has released the lock, and callbacks may be appending, so it is taken again to copy
  // the text.
  Recorder& rec = TheRecorder();
  std::lock_guard<std::mutex> lock(rec.mu);
  result.reported = true;
  result.details = rec.seen[static_cast<size_t>(index)].text;
  result.on = result.details.find("bypass:1 ; ") != std::string::npos;
  const size_t type = result.details.find("nat_type:");
  // 9 is the length of "nat_type:"; atoi stops at the first character after the number, and
  // without the key |nat_type| stays -1.
  if (type != std::string::npos) result.nat_type = std::atoi(result.details.c_str() + type + 9);
  return result;
}

bool NatDevice::Stop(int deadline_ms) {
  size_t at;
  {
    Recorder& rec = TheRecorder();
    std::lock_guard<std::mutex> lock(rec.mu);
    // Taken before StopEngine: an event 17 raised during that call is found, while one from
    // earlier is not mistaken for it.
    at = rec.seen.size();
  }
  if (!StopEngine()) return false;
  return WaitFor(&at, Clock::now() + std::chrono::milliseconds(deadline_ms),
                 [](const Seen& s) { return s.kind == 1 && s.value == 17; }) >= 0;
}

std::string NatDevice::History() const {
  Recorder& rec = TheRecorder();
  std::lock_guard<std::mutex> lock(rec.mu);
  std::string text;
  for (const Seen& s : rec.seen) {
    if (s.kind == 0) {
      // Undoes the packing: 10306 gives 1, then 103 % 100 = 3, then 6. This holds while the last
      // two parts stay below 100.
      text += "status " + std::to_string(s.value / 10000) + "," +
              std::to_string(s.value / 100 % 100) + "," + std::to_string(s.value % 100) + "\n";
    } else {
      text += "event " + std::to_string(s.value) + (s.text.empty() ? "" : " " + s.text) + "\n";
    }
  }
  return text;
}

std::optional<std::string> WaitForLogLine(const std::string& path, const std::string& text,
                                          int deadline_ms) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
  // Non-blocking, so the loop that drains the events ends once none are left instead of hanging.
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (watch < 0) return std::nullopt;
  // Watched before the first read, so no write between the two is missed.
  const bool watched = inotify_add_watch(watch, path.c_str(), IN_MODIFY) >= 0;
  // The file must exist already: if it cannot be watched or opened, the result is empty at once,
  // without waiting for the deadline.
  const int file = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  std::optional<std::string> line;
  std::string window;  // what was read since the last whole line
  char buffer[65536];
  while (watched && file >= 0 && !line) {
    ssize_t n;
    while (!line && (n = read(file, buffer, sizeof(buffer))) > 0) {
      window.append(buffer, static_cast<size_t>(n));
      const size_t at = window.find(text);
      // A match counts only once its newline has arrived, so the caller never gets half a line.
      // |text| itself must hold no newline.
      const size_t end = at == std::string::npos ? at : window.find('\n', at);
      if (end != std::string::npos) {
        line = window.substr(at + text.size(), end - at - text.size());
        break;
      }
      // Keep only the unfinished last line.
      const size_t last = window.rfind('\n');
      // A match cut between two reads survives: after "x\nab" the window keeps "ab", and the next
      // read is appended to it.
      if (last != std::string::npos) window.erase(0, last + 1);
    }
    if (line) break;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    pollfd p = {watch, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) break;
    // The events are drained before the file is read again: a write after the drain raises a new
    // event, and one before it is picked up by that read.
    while (read(watch, buffer, sizeof(buffer)) > 0) {
    }
  }
  if (file >= 0) close(file);
  close(watch);
  return line;
}

int MoveStandardOutputTo(const char* path) {
  // Text still buffered belongs to the original output and must leave before descriptor 1 changes.
  std::fflush(stdout);
  const int report = dup(1);
  const int out = open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const bool moved = report >= 0 && out >= 0 && dup2(out, 1) == 1;
  // Descriptor 1 now refers to the file by itself, so this one is spare. The returned duplicate
  // belongs to the caller.
  if (out >= 0) close(out);
  if (moved) return report;
  if (report >= 0) close(report);
  return -1;
}

bool WaitForLogText(const std::string& path, const std::string& text, int deadline_ms) {
  return WaitForLogLine(path, text, deadline_ms).has_value();
}

int ConnectStream(uint32_t server_host, uint16_t port) {
  const int fd = tolm_socket(oxa::kTolmAfInet, oxa::kTolmSockStream, 0);
  // 0 counts as a failure here, not as a descriptor.
  if (fd <= 0) return -1;
  // The device's own host address, any port, names the layer-two
  // connection the stream rides on.
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(GetHostId());
  if (tolm_bind(fd, reinterpret_cast<const sockaddr*>(&self), sizeof(self)) != 0) {
    // Closing may overwrite errno, which the caller reads to learn why the call failed.
    const int saved = errno;
    tolm_close(fd);
    errno = saved;
    return -1;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(port);
  // The host id takes the place of an IPv4 address: host 2 becomes 0.0.0.2.
  target.sin_addr.s_addr = htonl(server_host);
  if (tolm_connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof(target)) != 0) {
    const int saved = errno;
    tolm_close(fd);
    errno = saved;
    return -1;
  }
  SetTimeouts(fd);
  return fd;
}

void SeededBytes(uint64_t seed, uint64_t offset, size_t length, char* out) {
  // Each 8-byte block comes from one mixed word, lowest byte first: offset 10 is block 1, byte 2,
  // a shift by 16. A byte depends only on the seed and its position, so the data is the same
  // however it is cut into chunks.
  for (size_t i = 0; i < length; ++i) {
    const uint64_t at = offset + i;
    out[i] = static_cast<char>(SplitMix(seed ^ (at >> 3)) >> (8 * (at & 7)));
  }
}

// |chunk| must be above 0, or the writer makes no progress. The digests are not compared here: an
// empty error speaks only for the byte counts. With |bytes| 0 neither side touches the stream
// beyond closing it.
TransferResult EchoTransfer(int fd, uint64_t bytes, uint64_t seed, size_t chunk, int deadline_ms,
                            const std::function<void(uint64_t)>& on_sent) {
  const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(deadline_ms);
  TransferResult result;
  // Tells the writer to stop once the reader has given up. The other shared variables need no
  // lock: each is written by one thread, and the reader's are read here only after the join.
  std::atomic<bool> reader_done{false};
  std::string read_error;
  Sha256 received_digest;
  std::thread reader([&] {
    std::vector<char> buffer(65536);
    while (result.received < bytes && Clock::now() < deadline) {
      const int n = tolm_recv(fd, buffer.data(), static_cast<int>(buffer.size()), 0);
      // The one-second time-out set on the stream shows up as EAGAIN, and the loop condition then
      // checks the deadline.
      if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (n <= 0) {
        read_error = n == 0 ? "the echo ended early" : "tolm_recv: " + std::string(strerror(errno));
        break;
      }
      received_digest.Update(buffer.data(), static_cast<size_t>(n));
      result.received += static_cast<uint64_t>(n);
    }
    reader_done = true;
  });
  Sha256 sent_digest;
  std::vector<char> buffer(chunk);
  std::string write_error;
  while (result.sent < bytes && Clock::now() < deadline && !reader_done) {
    // The last chunk may be short: 100000 bytes in chunks of 65536 go out as 65536 and 34464.
    const size_t n = static_cast<size_t>(std::min<uint64_t>(chunk, bytes - result.sent));
    SeededBytes(seed, result.sent, n, buffer.data());
    size_t done = 0;
    while (done < n && Clock::now() < deadline) {
      // A send may take only part of the chunk; the rest is offered again from where it stopped.
      const int w = tolm_send(fd, buffer.data() + done, static_cast<int>(n - done), 0);
      if (w < 0 && (errno == EAGAIN || errno == EINTR)) continue;
      if (w <= 0) {
        write_error = "tolm_send: " + std::string(w == 0 ? "took nothing" : strerror(errno));
        break;
      }
      done += static_cast<size_t>(w);
    }
    // Hashes only what was accepted, so the digest and |sent| agree even after a failure in
    // mid-chunk.
    sent_digest.Update(buffer.data(), done);
    result.sent += done;
    if (!write_error.empty() || done < n) break;
    // Reached only after a complete chunk. Time spent blocked in the callback counts against the
    // deadline.
    if (on_sent) on_sent(result.sent);
  }
  // Joined before the close, so the reader never receives on a closed descriptor. After a write
  // error this can last until the deadline, as the reader goes on waiting for the echo.
  reader.join();
  tolm_close(fd);
  result.sent_sha256 = sent_digest.Hex();
  result.received_sha256 = received_digest.Hex();
  // A write error takes precedence over a read error, and the deadline is named only when neither
  // side reported one.
  if (!write_error.empty()) {
    result.error = write_error;
  } else if (!read_error.empty()) {
    result.error = read_error;
  } else if (result.sent < bytes || result.received < bytes) {
    result.error = "the deadline passed with " + std::to_string(result.sent) + " sent and " +
                   std::to_string(result.received) + " received of " + std::to_string(bytes);
  }
  return result;
}

}  // namespace nat_test
