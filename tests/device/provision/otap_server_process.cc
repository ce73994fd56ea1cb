/*
 * Runs the OTAP test server as a child process and gives tests access to what it recorded. Start
 * writes the answer file, forks the server with pipes on its standard input and output, and takes
 * the port from the READY line. The input pipe then stays open until the destructor closes it,
 * which is the server's signal to exit. Received, Body and Verdict only look at files named after
 * record_, so they need a Start first.
 */
#include "device/provision/otap_server_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "device/provision/provision_messages.h"

namespace oxa_test {
namespace {

// An unset variable and an empty one look the same to callers.
std::string Env(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace

// The close must come before the wait, because the server exits on end of input and waitpid would
// otherwise block. The -1 defaults make this work for an object that was never started.
OtapServerProcess::~OtapServerProcess() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    int status;
    ::waitpid(pid_, &status, 0);
  }
}

std::string OtapServerProcess::Unavailable() {
  if (Env("OXA_NETNS") != "1" || Env("OXA_OTAP_SERVER").empty())
    return "not running under tests/netns_wrapper.sh (no test CA, no private network)";
  return "";
}

bool OtapServerProcess::Start(const OtapServerOptions& options, std::string* error) {
  static std::atomic<int> counter{0};
  const std::string name = "otap_server_" + std::to_string(++counter);
  record_ = name + ".body";
  std::vector<std::string> args = {
      Env("OXA_PYTHON").empty() ? "python3" : Env("OXA_PYTHON"),
      Env("OXA_OTAP_SERVER"),
      "--cert", Env(options.rogue_certificate ? "OXA_TEST_ROGUE_CERT" : "OXA_TEST_SERVER_CERT"),
      "--key", Env(options.rogue_certificate ? "OXA_TEST_ROGUE_KEY" : "OXA_TEST_SERVER_KEY"),
      "--suffix", oxa::kOtapPinHashSuffix,
      "--pin", options.pin,
      "--record", record_};
  if (options.silent) {
    args.push_back("--silent");
  } else {
    const std::string answer = name + ".answer";
    std::ofstream(answer, std::ios::binary) << options.answer;
    args.push_back("--answer");
    args.push_back(answer);
  }
  int to_server[2], from_server[2];
  // With close-on-exec the server keeps only the copies on descriptors 0 and 1. If it inherited
  // the write end of its own input pipe, closing ours would never give it end of input.
  if (::pipe2(to_server, O_CLOEXEC) != 0 || ::pipe2(from_server, O_CLOEXEC) != 0) {
    *error = "pipe";
    return false;
  }
  // The pointers refer to the strings in args, so args must not change from here on.
  std::vector<char*> argv;
  for (std::string& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(to_server[0], 0);
    ::dup2(from_server[1], 1);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(to_server[0]);
  ::close(from_server[1]);
  // Stored before the fork result is checked, so the destructor closes it on that path too.
  stdin_fd_ = to_server[1];
  if (pid_ < 0) {
    ::close(from_server[0]);
    *error = "fork";
    return false;
  }
  // The READY line, with a deadline.
  std::string text;
  // One fixed deadline for the whole line: output arriving in pieces does not extend the wait.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (text.find('\n') == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{from_server[0], POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buffer[128];
    const ssize_t n = ::read(from_server[0], buffer, sizeof(buffer));
    if (n <= 0) break;
    text.append(buffer, static_cast<size_t>(n));
  }
  ::close(from_server[0]);
  std::istringstream line(text);
  std::string word;
  // If no number follows, port_ ends up 0 and the check below fails.
  line >> word >> port_;
  if (word != "READY" || port_ <= 0) {
    *error = "the OTAP test server did not start: '" + text + "'";
    return false;
  }
  return true;
}

std::string OtapServerProcess::Url(const std::string& host) const {
  return "https://" + host + ":" + std::to_string(port_) + "/otap";
}

bool OtapServerProcess::Received() const {
  struct stat st;
  return ::stat(record_.c_str(), &st) == 0;
}

std::string OtapServerProcess::Body() const { return ReadFile(record_); }

std::string OtapServerProcess::Verdict() const { return ReadFile(record_ + ".verdict"); }

}  // namespace oxa_test
