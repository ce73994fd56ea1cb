// A capture on a TUN device, read by the kernel rows: every packet that
// crosses the device in either direction, as a packet socket sees it (the
// observation point of tcpdump and tshark), with its checksums checked by
// the test's own parser.
#ifndef TESTS_VPN_TUN_CAPTURE_H_
#define TESTS_VPN_TUN_CAPTURE_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vpn/tcpip_packet.h"

namespace tcpip_test {

struct Captured {
  bool from_stack = false;  // written by our stack (the kernel receives it)
  std::chrono::steady_clock::time_point at;
  size_t length = 0;  // on the device
  // The checksums that the packet's own bytes can prove: the IPv4 header's
  // always, TCP's and UDP's unless the packet is a fragment.
  bool checksums_ok = false;
  bool fragment = false;
  ParsedIp ip;                 // payload cleared
  std::optional<ParsedTcp> tcp;  // payloads cleared; their length below
  std::optional<ParsedUdp> udp;
  size_t payload_length = 0;   // TCP or UDP data bytes
};

class TunCapture {
 public:
  TunCapture() = default;
  ~TunCapture() { Stop(); }
  TunCapture(const TunCapture&) = delete;
  TunCapture& operator=(const TunCapture&) = delete;

  // Binds to |device| and starts afresh; false with |error| set when the
  // machine refuses.
  bool Start(const std::string& device, std::string* error);
  // Reads what the device has already passed to the capture, then stops:
  // a row checks the capture after Stop, so that nothing the kernel has
  // seen is still on its way.
  void Stop();

  // What a row keeps; every packet past it is still counted and checked.
  static constexpr size_t kMaxKept = 300000;
  struct Counts {
    size_t ipv4[2] = {0, 0};          // [from_stack]
    size_t bad_checksums[2] = {0, 0};
  };
  Counts counts() const;
  std::vector<Captured> Packets() const;
  // Waits up to |timeout| for a packet that |match| accepts.
  bool WaitFor(const std::function<bool(const Captured&)>& match,
               std::chrono::milliseconds timeout) const;

 private:
  void ReadLoop();

  int fd_ = -1;
  int stop_fd_ = -1;
  std::thread reader_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Captured> packets_;  // guarded by mu_
  Counts counts_;                  // guarded by mu_
};

}  // namespace tcpip_test

#endif  // TESTS_VPN_TUN_CAPTURE_H_
