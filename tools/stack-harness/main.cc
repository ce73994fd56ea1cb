// stack-harness: the user-space stack on a TUN device, for tests.
//
//   stack-harness --tun NAME [--tcp echo|sink|source=BYTES|hold] [--udp echo]
//                 [--reorder K] [--loss PERCENT] [--clock-scale N]
//
// Standard input takes "close ID", "release ID", "deaf", "dump" (one line per
// connection with its sequence, window and queue state) and "quit"; end of input or
// SIGTERM ends it too, with status 0. A missing device exits with 2.
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "stack_harness.h"

int main(int argc, char** argv) {
  stack_harness::Options options;
  std::string error;
  if (!stack_harness::ParseOptions(argc, argv, &options, &error)) {
    std::fprintf(stderr, "stack-harness: %s\n", error.c_str());
    return 2;
  }
  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  const int sfd = signalfd(-1, &mask, SFD_CLOEXEC);

  stack_harness::Harness harness(options, [](const std::string& line) {
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
  });
  if (!harness.Start(&error)) {
    std::fprintf(stderr, "stack-harness: %s\n", error.c_str());
    return 2;
  }
  std::printf("stack-harness ready tun=%s\n", options.tun.c_str());
  std::fflush(stdout);

  std::string pending;
  for (bool done = false; !done;) {
    pollfd fds[2] = {{0, POLLIN, 0}, {sfd, POLLIN, 0}};
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) break;
    if (!fds[0].revents) continue;
    char buf[512];
    ssize_t n = read(0, buf, sizeof(buf));
    if (n <= 0) break;
    pending.append(buf, static_cast<size_t>(n));
    for (size_t nl; (nl = pending.find('\n')) != std::string::npos;) {
      std::string line = pending.substr(0, nl);
      pending.erase(0, nl + 1);
      if (line == "quit") {
        done = true;
        break;
      }
      if (!harness.Command(line)) std::fprintf(stderr, "stack-harness: unknown command %s\n", line.c_str());
    }
  }
  harness.Stop();
  return 0;
}
