// relay-test-peer --listen IP:PORT --hosts FILE [--gw-capability I=V,...]
// [--rcvbuf BYTES]: the relay side of the relay control protocol, for tests.
// Exits 0 when standard input closes or on SIGTERM/SIGINT, 2 on bad
// arguments.
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "relay_peer.h"

namespace {

// Returns the exit status 2 so that callers can write return Usage(...), and writes to standard
// error so that standard output carries nothing but the peer's own lines.
int Usage(const std::string& why) {
  std::cerr << "relay-test-peer: " << why << "\n"
            << "usage: relay-test-peer --listen IP:PORT --hosts FILE [--gw-capability I=V,...] "
               "[--rcvbuf BYTES]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  relay_peer::Options options;
  std::string listen, hosts_path;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    // Every argument is a flag followed by its value, so a lone last word is reported as missing
    // its value before its name is checked.
    if (i + 1 >= argc) return Usage("missing value for " + arg);
    std::string value = argv[++i];
    if (arg == "--listen") {
      listen = value;
    } else if (arg == "--hosts") {
      hosts_path = value;
    } else if (arg == "--gw-capability") {
      if (!relay_peer::ParseCapability(value, &options.capability)) return Usage("bad capability");
    } else if (arg == "--rcvbuf") {
      options.receive_buffer = atoi(value.c_str());
    } else {
      return Usage("unknown argument " + arg);
    }
  }
  size_t colon = listen.rfind(':');
  if (colon == std::string::npos) return Usage("--listen IP:PORT is required");
  options.listen_ip = listen.substr(0, colon);
  char* end = nullptr;
  long port = strtol(listen.c_str() + colon + 1, &end, 10);
  // Port 0 passes: the kernel then picks a free port, and the listening line below prints the one
  // it chose.
  if (*end != '\0' || port < 0 || port > 65535) return Usage("bad port");
  options.port = static_cast<uint16_t>(port);
  if (!relay_peer::IsLoopbackAddress(options.listen_ip))
    return Usage("the listen address must be a loopback address (127.0.0.0/8)");
  if (hosts_path.empty()) return Usage("--hosts FILE is required");
  std::ifstream file(hosts_path);
  std::stringstream text;
  text << file.rdbuf();
  std::string error;
  // error is still empty only when the file could not be read, since ParseHostFile fills it on
  // each of its failures.
  if (!file || !relay_peer::ParseHostFile(text.str(), &options.hosts, &error)) {
    return Usage(error.empty() ? "cannot read " + hosts_path : error);
  }

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGTERM);
  sigaddset(&mask, SIGINT);
  // Both signals must be blocked, or their default action would end the process before stop_fd
  // could report them to the loop.
  sigprocmask(SIG_BLOCK, &mask, nullptr);
  int stop_fd = signalfd(-1, &mask, SFD_CLOEXEC);

  // endl flushes each line, so a test reading through a pipe sees it at once.
  relay_peer::RelayPeer peer(options, [](const std::string& line) {
    std::cout << line << std::endl;
  });
  if (!peer.Listen(&error)) return Usage(error);
  std::cout << "relay-test-peer listening " << options.listen_ip << ":" << peer.port()
            << std::endl;
  peer.Run(STDIN_FILENO, stop_fd);
  return 0;
}
