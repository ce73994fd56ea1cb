// oxa-gateway as a child process: refused command lines end with status 2
// and a reason; a good start prints its ready line and a stop signal ends
// it with status 0; the initial key never shows in its output.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "epoll_test_support.h"

namespace {

// Tests fork the program with pipes on its standard streams (Start), gather its output in a Child
// (Pump) and reap it (WaitExit), then judge the exit status and the gathered text. Pump marks a
// pipe -1 once it reaches end of file, so it can be called again and again on one Child, and
// WaitExit uses it to drain what is left. Each test keeps its files in a temporary directory that
// RemoveDir empties by a fixed list of names.
constexpr char kKey[] = "k3y-0f-16-bytes!";

// A descriptor of -1 is closed or was never opened. There is no destructor, so the process and the
// pipes are released only through Pump and WaitExit.
struct Child {
  pid_t pid = -1;
  int out = -1;
  int err = -1;
  int in = -1;  // the child's standard input, kept open until it ends
  std::string stdout_text;
  std::string stderr_text;
};

void RemoveDir(const std::string& dir) {
  // rmdir fails on a directory that is not empty, so a test that creates a file under a new name
  // must add it here. Names that do not exist are skipped without an error.
  for (const char* name : {"key", "short", "open", "hosts.json"})
    unlink((dir + "/" + name).c_str());
  rmdir(dir.c_str());
}

std::string TempDir() {
  // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
  char dir[] = "/tmp/oxa_gateway_test_XXXXXX";
  EXPECT_NE(nullptr, mkdtemp(dir));
  return dir;
}

Child Start(const std::vector<std::string>& args, const std::string& cwd,
            const std::string& program = OXA_GATEWAY_PROGRAM) {
  int out[2];
  int err[2];
  int in[2];
  // Close-on-exec drops the original pipe ends in the new program, while the copies made by dup2
  // stay open. Without it the child would hold the write end of its own standard input.
  EXPECT_EQ(0, pipe2(out, O_CLOEXEC));
  EXPECT_EQ(0, pipe2(err, O_CLOEXEC));
  EXPECT_EQ(0, pipe2(in, O_CLOEXEC));
  Child c;
  c.pid = fork();
  if (c.pid == 0) {
    dup2(in[0], 0);
    dup2(out[1], 1);
    dup2(err[1], 2);
    // Changing directory after the fork leaves the test's own directory alone. Status 127 marks a
    // failed start, apart from the 0, 1 and 2 the tests expect, and _exit skips the exit handlers
    // inherited from the test.
    if (chdir(cwd.c_str()) != 0) _exit(127);
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(program.c_str(), argv.data());
    _exit(127);
  }
  // The parent must give up the child's ends: while it held a write end, Pump would never see end
  // of file.
  close(in[0]);
  close(out[1]);
  close(err[1]);
  c.in = in[1];
  c.out = out[0];
  c.err = err[0];
  return c;
}

// Reads both pipes until |until| shows on standard output, or both close,
// or the deadline passes. True when |until| was seen (or closed with no
// |until|).
bool Pump(Child* c, const std::string& until, int deadline_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  while (true) {
    // Text from earlier calls counts too, so a wait for something already received returns without
    // reading.
    if (!until.empty() && c->stdout_text.find(until) != std::string::npos) return true;
    if (c->out < 0 && c->err < 0) return until.empty();
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                          end - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    // poll ignores an entry whose descriptor is negative, so a closed pipe can stay in the array.
    pollfd fds[2] = {{c->out, POLLIN, 0}, {c->err, POLLIN, 0}};
    if (poll(fds, 2, static_cast<int>(left)) <= 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A pipe whose writer has gone may report only POLLHUP; the read then returns 0 and the pipe
      // is closed below.
      if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP)) == 0) continue;
      char buffer[4096];
      const ssize_t n = read(fds[i].fd, buffer, sizeof(buffer));
      if (n <= 0) {
        close(fds[i].fd);
        (i == 0 ? c->out : c->err) = -1;
        continue;
      }
      (i == 0 ? c->stdout_text : c->stderr_text).append(buffer, static_cast<size_t>(n));
    }
  }
}

// The child's exit status, waiting up to the deadline; -1 when it did not end.
int WaitExit(Child* c, int deadline_ms) {
  // Draining comes before waiting, since a child blocked on a full pipe could not exit.
  Pump(c, "", deadline_ms);
  // The time starts afresh after the drain, so with 10000 a child that never ends is killed after
  // about 20 seconds.
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(deadline_ms);
  int status = 0;
  while (waitpid(c->pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > end) {
      kill(c->pid, SIGKILL);
      waitpid(c->pid, &status, 0);
      return -1;
    }
    // Gathers late output and, while a pipe is open, serves as the pause between checks.
    Pump(c, "", 50);
  }
  if (c->in >= 0) close(c->in);
  c->in = -1;
  // Death by a signal also gives -1, so a status of 0 after SIGTERM shows that the program handled
  // the signal itself.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string KeyFile(const std::string& dir, const std::string& bytes, mode_t mode,
                    const std::string& name = "key") {
  const std::string path = dir + "/" + name;
  // O_CREAT does not change the mode of an existing file, so each call starts from a new one.
  unlink(path.c_str());
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  EXPECT_EQ(static_cast<ssize_t>(bytes.size()), write(fd, bytes.data(), bytes.size()));
  close(fd);
  // chmod is not subject to the umask, so the file gets exactly the mode asked for.
  chmod(path.c_str(), mode);
  return path;
}

TEST(GatewayProgram, RefusedCommandLines) {
  const std::string dir = TempDir();
  epoll_test::UdpPeer holder;
  const std::string held = "127.0.0.1:" + std::to_string(holder.port());
  const std::string off = "system:relay_enabled=0";
  struct Row {
    std::vector<std::string> args;
    std::string reason;
  };
  // Each row breaks one rule, and the reason text tells which check fired. The short key has 15
  // bytes but mode 0600; the open one has all 16 bytes but mode 0644. The last row leaves out the
  // parameter that disables the relay, which makes --relay necessary.
  const std::vector<Row> rows = {
      {{"--mode", "fgw", "--param", off}, "--listen is required"},
      {{"--mode", "fgw", "--listen", "10.0.0.300:1", "--param", off}, "dotted IPv4"},
      {{"--mode", "fgw", "--listen", "[::1]:4433", "--param", off}, "dotted IPv4"},
      {{"--mode", "fgw", "--listen", "127.0.0.1:0", "--threads", "0,0,21", "--param", off},
       "TOTAL"},
      {{"--mode", "fgw", "--listen", "127.0.0.1:0", "--param", off, "--param",
        "system:null_encrypt_disabled=1"},
       "cannot be set"},
      {{"--mode", "fgw", "--listen", "127.0.0.1:0", "--param", off, "--initial-key-file",
        KeyFile(dir, std::string(kKey, 15), 0600, "short")},
       "exactly 16 bytes"},
      {{"--mode", "fgw", "--listen", "127.0.0.1:0", "--param", off, "--initial-key-file",
        KeyFile(dir, std::string(kKey, 16), 0644, "open")},
       "group or others"},
      {{"--mode", "fgw", "--listen", held, "--param", off}, "cannot listen"},
      {{"--mode", "fgw", "--listen", "127.0.0.1:0"}, "--relay is required"},
  };
  for (const Row& row : rows) {
    Child c = Start(row.args, dir);
    EXPECT_EQ(2, WaitExit(&c, 10000)) << row.reason;
    EXPECT_NE(std::string::npos, c.stderr_text.find(row.reason)) << c.stderr_text;
    EXPECT_EQ(std::string::npos, c.stdout_text.find("listening"));
  }
  RemoveDir(dir);
}

TEST(GatewayProgram, ReadyLineThenStopOnSignal) {
  const std::string dir = TempDir();
  // The two rounds pair SIGTERM with fgw and SIGINT with bgw.
  for (int sig : {SIGTERM, SIGINT}) {
    Child c = Start({"--mode", sig == SIGTERM ? "fgw" : "bgw", "--listen", "127.0.0.1:0",
                     "--param", "system:relay_enabled=0", "--initial-key-file",
                     KeyFile(dir, kKey, 0600)},
                    dir);
    ASSERT_TRUE(Pump(&c, "endpoint=1\n", 10000)) << c.stderr_text;
    EXPECT_EQ(0u, c.stdout_text.find("oxa-gateway listening 127.0.0.1:"));
    // Port 0 asks for a free port, and the ready line must name the one obtained.
    EXPECT_EQ(std::string::npos, c.stdout_text.find("127.0.0.1:0 "));
    kill(c.pid, sig);
    EXPECT_EQ(0, WaitExit(&c, 10000));
    EXPECT_NE(std::string::npos,
              c.stderr_text.find(sig == SIGTERM ? "oxa-gateway stopping on SIGTERM"
                                                : "oxa-gateway stopping on SIGINT"));
    EXPECT_NE(std::string::npos, c.stderr_text.find("oxa-gateway starting mode="));
    // Searched after the exit, so shutdown output is covered as well.
    EXPECT_EQ(std::string::npos, c.stderr_text.find(kKey));
    EXPECT_EQ(std::string::npos, c.stdout_text.find(kKey));
  }
  RemoveDir(dir);
}

// With the relay enabled the ready line means the relay link is up too;
// a relay that does not answer ends the start-up with status 1.
TEST(GatewayProgram, RelayLinkBeforeTheReadyLine) {
  const std::string dir = TempDir();
  {
    const int fd = open((dir + "/hosts.json").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const std::string hosts = R"({"hosts": [{"host": 5001, "result": 0}]})";
    ASSERT_EQ(static_cast<ssize_t>(hosts.size()), write(fd, hosts.data(), hosts.size()));
    close(fd);
  }
  Child peer = Start({"--listen", "127.0.0.1:0", "--hosts", dir + "/hosts.json"}, dir,
                     RELAY_TEST_PEER_PROGRAM);
  ASSERT_TRUE(Pump(&peer, "relay-test-peer listening 127.0.0.1:", 10000)) << peer.stderr_text;
  // The port digits may arrive in pieces; the newline shows that the number is complete.
  ASSERT_TRUE(Pump(&peer, "\n", 10000));
  const size_t at = peer.stdout_text.find("127.0.0.1:") + 10;
  const int peer_port = std::atoi(peer.stdout_text.c_str() + at);
  ASSERT_GT(peer_port, 20000);
  Child gateway = Start({"--mode", "fgw", "--listen", "127.0.0.1:0", "--relay", "127.0.0.1",
                         "--relay-port-mode", "1", "--relay-port-base",
                         std::to_string(peer_port - 20000)},
                        dir);
  ASSERT_TRUE(Pump(&gateway, "endpoint=1\n", 10000)) << gateway.stderr_text;
  EXPECT_NE(std::string::npos, gateway.stderr_text.find(
                                   "relay=127.0.0.1:" + std::to_string(peer_port)));
  // The gateway stops first, while its relay is still running.
  kill(gateway.pid, SIGTERM);
  EXPECT_EQ(0, WaitExit(&gateway, 10000));
  kill(peer.pid, SIGTERM);
  EXPECT_EQ(0, WaitExit(&peer, 10000));

  // Nothing listens on the relay port now.
  Child alone = Start({"--mode", "fgw", "--listen", "127.0.0.1:0", "--relay", "127.0.0.1",
                       "--relay-port-mode", "1", "--relay-port-base",
                       std::to_string(peer_port - 20000)},
                      dir);
  EXPECT_EQ(1, WaitExit(&alone, 20000));
  EXPECT_NE(std::string::npos, alone.stderr_text.find("did not accept the relay link"));
  EXPECT_EQ(std::string::npos, alone.stdout_text.find("listening"));
  RemoveDir(dir);
}

}  // namespace
