// Runs tools/stun_test_server/stun_test_server.py on 127.0.0.2 and
// 127.0.0.3 with kernel-picked ports, for the STUN tests on loopback.
#ifndef TESTS_PLATFORM_STUN_TEST_SERVER_PROCESS_H_
#define TESTS_PLATFORM_STUN_TEST_SERVER_PROCESS_H_

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace oxa_test {

// "a.b.c.d:port" of an AF_INET address in a result record's slot.
inline std::string EndpointText(const sockaddr_storage& storage) {
  // Copying into a real sockaddr_in avoids reading the storage through a cast pointer. The port is
  // in network order, so bytes 0x14 0xe9 print as 5353.
  sockaddr_in address;
  std::memcpy(&address, &storage, sizeof(address));
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
  return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

class StunTestServerProcess {
 public:
  StunTestServerProcess() = default;
  // Closing standard input ends the server.
  ~StunTestServerProcess() {
    // This close has to come before waitpid, which blocks with no timeout until the server has
    // seen end of input and exited.
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    if (stdout_fd_ >= 0) ::close(stdout_fd_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // A copy would close the same descriptors and wait for the same child a second time.
  StunTestServerProcess(const StunTestServerProcess&) = delete;
  StunTestServerProcess& operator=(const StunTestServerProcess&) = delete;

  // |extra| goes to the script as it stands ("--misbehave", "silent").
  // Waits up to 10 s for the ready line.
  bool Start(const std::vector<std::string>& extra, const std::string& primary = "127.0.0.2:0",
             const std::string& alternate = "127.0.0.3:0") {
    std::vector<std::string> args = {"python3", OXA_STUN_TEST_SERVER, "--primary", primary,
                                     "--alternate", alternate};
    args.insert(args.end(), extra.begin(), extra.end());
    int in[2], out[2];
    // The close-on-exec flag keeps the original pipe ends out of the script; the dup2 copies on 0
    // and 1 lack it and survive. An inherited write end of |in| would hide end of input from the
    // server.
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return false;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      std::vector<char*> argv;
      // The pointers refer to the strings in |args|, which must stay unchanged until execvp; the
      // null ends the list.
      for (auto& arg : args) argv.push_back(arg.data());
      argv.push_back(nullptr);
      ::execvp(argv[0], argv.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    // Stored before the wait, so the destructor still cleans up when Start returns false.
    stdin_fd_ = in[1];
    stdout_fd_ = out[0];
    // One deadline covers all rounds, so output arriving in pieces can't extend the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::string line;
    while (line.find('\n') == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd entry{stdout_fd_, POLLIN, 0};
      // The check for time left comes first because a negative timeout would make poll wait
      // forever.
      if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) <= 0) return false;
      char buffer[256];
      const ssize_t n = ::read(stdout_fd_, buffer, sizeof(buffer));
      // Zero is end of output: a child that exits early, for example when exec fails, is noticed
      // without using up the ten seconds.
      if (n <= 0) return false;
      line.append(buffer, static_cast<size_t>(n));
    }
    std::istringstream words(line.substr(0, line.find('\n')));
    std::string word, pair;
    words >> word >> word;  // "stun_test_server ready"
    if (word != "ready" || !(words >> pair)) return false;
    port_ = std::stoi(pair.substr(pair.find(':') + 1));
    return true;
  }

  // The primary pair is 127.0.0.2:port().
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int port_ = 0;
};

}  // namespace oxa_test

#endif  // TESTS_PLATFORM_STUN_TEST_SERVER_PROCESS_H_
