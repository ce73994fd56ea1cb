// Helpers of the tests that drive TUN devices and tools inside the namespace
// tests/netns_wrapper.sh makes: a tool run with a fixed argument vector (no
// shell), the skip when no TUN device can be had, and a child whose output
// lines can be awaited.
#ifndef TESTS_SUPPORT_TUN_NETNS_H_
#define TESTS_SUPPORT_TUN_NETNS_H_

#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace oxa_test {

// Runs |argv| (PATH searched); its exit status, and stdout with stderr in
// |*out| when given.
inline int RunTool(std::vector<std::string> argv, std::string* out = nullptr) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return -1;
  const pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string text;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fds[0], buffer, sizeof(buffer))) > 0) text.append(buffer, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (out) *out = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Outside the wrapper the case is skipped; a machine refusing /dev/net/tun
// ends the case with the wrapper's "SKIPPED:" status.
#define OXA_REQUIRE_TUN_NAMESPACE()                                                   \
  do {                                                                                \
    if (!getenv("OXA_NETNS")) GTEST_SKIP() << "not inside the test namespace wrapper"; \
    const int oxa_tun_fd_ = open("/dev/net/tun", O_RDWR | O_CLOEXEC);                 \
    if (oxa_tun_fd_ < 0) {                                                            \
      std::printf("SKIPPED: this machine refuses /dev/net/tun: %s\n", strerror(errno)); \
      std::fflush(stdout);                                                            \
      std::_Exit(77);                                                                 \
    }                                                                                 \
    close(oxa_tun_fd_);                                                               \
  } while (0)

// The lines a child writes into a pipe, collected by a thread of their own
// until end of file.
class ChildLines {
 public:
  ChildLines() = default;
  ~ChildLines() { Join(); }
  ChildLines(const ChildLines&) = delete;
  ChildLines& operator=(const ChildLines&) = delete;

  // Reads |fd| until end of file, then closes it.
  void Start(int fd) {
    reader_ = std::thread([this, fd] {
      std::string partial;
      char buffer[4096];
      ssize_t n;
      while ((n = read(fd, buffer, sizeof(buffer))) > 0) {
        partial.append(buffer, static_cast<size_t>(n));
        for (size_t nl; (nl = partial.find('\n')) != std::string::npos;) {
          std::lock_guard<std::mutex> hold(mu_);
          lines_.push_back(partial.substr(0, nl));
          partial.erase(0, nl + 1);
          cv_.notify_all();
        }
      }
      close(fd);
      std::lock_guard<std::mutex> hold(mu_);
      eof_ = true;
      cv_.notify_all();
    });
  }
  // Waits for the reader to reach end of file.
  void Join() {
    if (reader_.joinable()) reader_.join();
  }

  // The first line (from the start) |match| accepts, waiting up to |timeout|
  // or until end of file.
  template <typename Match>
  std::optional<std::string> WaitFor(Match match, std::chrono::steady_clock::duration timeout) {
    std::unique_lock<std::mutex> hold(mu_);
    auto first = [&]() -> const std::string* {
      for (const std::string& l : lines_)
        if (match(l)) return &l;
      return nullptr;
    };
    cv_.wait_for(hold, timeout, [&] { return first() != nullptr || eof_; });
    const std::string* l = first();
    if (!l) return std::nullopt;
    return *l;
  }
  // Waits up to |timeout| (or until end of file) for |n| lines containing
  // |text|.
  bool WaitForCount(const std::string& text, size_t n, std::chrono::steady_clock::duration timeout) {
    std::unique_lock<std::mutex> hold(mu_);
    auto count = [&] {
      size_t found = 0;
      for (const std::string& l : lines_) found += l.find(text) != std::string::npos;
      return found;
    };
    cv_.wait_for(hold, timeout, [&] { return count() >= n || eof_; });
    return count() >= n;
  }
  // Every line so far, each ended by a newline.
  std::string Text() {
    std::lock_guard<std::mutex> hold(mu_);
    std::string all;
    for (const std::string& l : lines_) all += l + "\n";
    return all;
  }

 private:
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  bool eof_ = false;
};

// A child program whose stdout and stderr lines are collected.
class ChildProcess {
 public:
  explicit ChildProcess(std::vector<std::string> argv) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      dup2(fds[1], 1);
      dup2(fds[1], 2);
      execv(args[0], args.data());
      _exit(127);
    }
    close(fds[1]);
    output_.Start(fds[0]);
  }
  ~ChildProcess() {
    if (pid_ > 0 && status_ < 0) {
      kill(pid_, SIGKILL);
      Wait();
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Waits up to ten seconds for a line containing |text|.
  bool WaitLine(const std::string& text) {
    return output_
        .WaitFor([&](const std::string& l) { return l.find(text) != std::string::npos; },
                 std::chrono::seconds(10))
        .has_value();
  }
  // Waits up to ten seconds for |n| lines containing |text|.
  bool WaitLines(const std::string& text, size_t n) {
    return output_.WaitForCount(text, n, std::chrono::seconds(10));
  }
  // SIGTERM, then its exit status.
  int Stop() {
    kill(pid_, SIGTERM);
    return Wait();
  }
  int Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    output_.Join();
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
  }
  pid_t pid() const { return pid_; }
  std::string Output() { return output_.Text(); }

 private:
  pid_t pid_ = -1;
  int status_ = -1;
  ChildLines output_;
};

}  // namespace oxa_test

#endif  // TESTS_SUPPORT_TUN_NETNS_H_
