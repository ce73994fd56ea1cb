// A test program's core: plays the VPN service's reader, writer and sorter
// around the stack module on a TUN device, and the tunnel's flows as small
// applications (echo, sink, source, hold). The benchmark links it too.
#ifndef TOOLS_STACK_HARNESS_STACK_HARNESS_H_
#define TOOLS_STACK_HARNESS_STACK_HARNESS_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace stack_harness {

struct Options {
  std::string tun;
  // "echo", "sink", "source", "hold" or "" (no TCP application: connections
  // are refused as with no flow-socket maker).
  std::string tcp = "echo";
  uint64_t source_bytes = 0;
  bool udp_echo = false;
  // Hold every K-th packet behind the next one, both ways (0: off).
  int reorder = 0;
  // Stack clock and tick run this many times faster (tests only).
  int clock_scale = 1;
  // Drops this share of packets (percent) in each direction, at random
  // (seeded): the in-process lossy writer and reader.
  double loss_percent = 0;
};

// Parses the command line; false with |error| set on a bad one.
bool ParseOptions(int argc, char** argv, Options* options, std::string* error);

class Harness {
 public:
  // |line| receives every output line (without the newline).
  Harness(Options options, std::function<void(const std::string&)> line);
  ~Harness();
  Harness(const Harness&) = delete;
  Harness& operator=(const Harness&) = delete;

  // Attaches to the TUN device and starts the threads; false with |error|.
  bool Start(std::string* error);
  // "close ID", "release ID", "deaf" (from now on nothing read from the
  // device reaches the stack) and "dump" (a line per connection with its
  // state); false for an unknown command.
  bool Command(const std::string& command);
  // Stops the threads and writes the stats line.
  void Stop();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace stack_harness

#endif  // TOOLS_STACK_HARNESS_STACK_HARNESS_H_
