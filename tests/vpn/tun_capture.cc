/*
 * Records the packets that cross a network device through a packet socket and checks them with the
 * test's parser. Start opens the socket and a stop event, clears the earlier results and launches
 * the reader thread. That thread parses each packet without the lock, then takes mu_ to update the
 * counts, keep the packet and wake WaitFor. Stop signals the event, and the reader leaves once the
 * socket has nothing queued. A capture that is running has to be stopped before Start is called
 * again.
 */
#include "vpn/tun_capture.h"

#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <arpa/inet.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tcpip_test {

bool TunCapture::Start(const std::string& device, std::string* error) {
  const unsigned index = if_nametoindex(device.c_str());
  if (index == 0) {
    *error = "no device " + device;
    return false;
  }
  // SOCK_DGRAM leaves out any link header, so the data begins at the IP header. ETH_P_ALL delivers
  // outgoing packets as well as incoming ones.
  fd_ = socket(AF_PACKET, SOCK_DGRAM | SOCK_CLOEXEC, htons(ETH_P_ALL));
  if (fd_ < 0) {
    *error = std::string("packet socket refused: ") + std::strerror(errno);
    return false;
  }
  // A bulk row moves tens of thousands of packets a second.
  int size = 64 << 20;
  // The FORCE variant may go past the system's limit but needs CAP_NET_ADMIN. If it is refused,
  // the capture goes on with the default buffer.
  setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof(size));
  sockaddr_ll at{};
  at.sll_family = AF_PACKET;
  at.sll_protocol = htons(ETH_P_ALL);
  at.sll_ifindex = static_cast<int>(index);
  if (bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) {
    *error = std::string("cannot bind the capture: ") + std::strerror(errno);
    close(fd_);
    fd_ = -1;
    return false;
  }
  stop_fd_ = eventfd(0, EFD_CLOEXEC);
  {
    std::lock_guard<std::mutex> hold(mu_);
    packets_.clear();
    counts_ = Counts();
  }
  reader_ = std::thread([this] { ReadLoop(); });
  return true;
}

void TunCapture::Stop() {
  // Makes Stop harmless after a failed Start or an earlier Stop, which the destructor relies on.
  if (!reader_.joinable()) return;
  uint64_t one = 1;
  if (write(stop_fd_, &one, sizeof(one)) != sizeof(one)) return;
  // The descriptors are closed only after the join, because the reader polls them until it
  // returns.
  reader_.join();
  close(fd_);
  close(stop_fd_);
  fd_ = stop_fd_ = -1;
}

void TunCapture::ReadLoop() {
  // Large enough for the biggest IPv4 packet, 65,535 bytes.
  std::vector<uint8_t> buf(65536);
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (poll(p, 2, -1) < 0 && errno != EINTR) return;
    // What is queued is read before the stop is honoured.
    if (!(p[0].revents & POLLIN)) {
      if (p[1].revents & POLLIN) return;
      continue;
    }
    sockaddr_ll from{};
    socklen_t flen = sizeof(from);
    // MSG_DONTWAIT returns to the poll when nothing is there after all; a blocking read would not
    // notice the stop event.
    ssize_t n = recvfrom(fd_, buf.data(), buf.size(), MSG_DONTWAIT,
                         reinterpret_cast<sockaddr*>(&from), &flen);
    if (n <= 0) continue;
    Captured c;
    c.at = std::chrono::steady_clock::now();
    c.length = static_cast<size_t>(n);
    // The kernel's own packets into the device are outgoing; what our
    // stack writes arrives as the host's.
    c.from_stack = from.sll_pkttype != PACKET_OUTGOING;
    const Bytes packet(buf.begin(), buf.begin() + n);
    // The kernel's own IPv6 traffic on the device (router solicitations)
    // is kept with version 6 and nothing parsed.
    std::optional<ParsedIp> ip;
    if (!packet.empty() && packet[0] >> 4 == 4) ip = ParseIp(packet);
    if (!packet.empty()) c.ip.version = packet[0] >> 4;
    if (ip) {
      // The mask takes the more-fragments bit and the 13-bit offset but not don't-fragment: 0x4000
      // is a whole packet, 0x2000 a first fragment.
      c.fragment = (ip->frag & 0x3FFF) != 0;
      c.checksums_ok = ip->header_checksum_ok;
      if (!c.fragment) {
        if (auto t = ParseTcp(packet)) {
          c.checksums_ok = c.checksums_ok && t->checksum_ok;
          c.payload_length = t->payload.size();
          // Only the length is kept, so that a long capture does not hold every packet's data.
          t->payload.clear();
          t->ip.payload.clear();
          c.tcp = std::move(t);
        } else if (auto u = ParseUdp(packet)) {
          c.checksums_ok = c.checksums_ok && u->checksum_ok;
          c.payload_length = u->payload.size();
          u->payload.clear();
          u->ip.payload.clear();
          c.udp = std::move(u);
        }
      }
      ip->payload.clear();
      c.ip = std::move(*ip);
    }
    std::lock_guard<std::mutex> hold(mu_);
    // The optional still holds a value after the move above, so this stays true for each parsed
    // IPv4 packet.
    if (ip) {
      ++counts_.ipv4[c.from_stack];
      // The negated flag adds 1 for a bad packet and 0 for a good one; index 1 is the stack's
      // side, 0 the kernel's.
      counts_.bad_checksums[c.from_stack] += !c.checksums_ok;
    }
    if (packets_.size() < kMaxKept) packets_.push_back(std::move(c));
    cv_.notify_all();
  }
}

TunCapture::Counts TunCapture::counts() const {
  std::lock_guard<std::mutex> hold(mu_);
  return counts_;
}

// Returns a copy, so the caller can walk it while the reader goes on adding packets.
std::vector<Captured> TunCapture::Packets() const {
  std::lock_guard<std::mutex> hold(mu_);
  return packets_;
}

bool TunCapture::WaitFor(const std::function<bool(const Captured&)>& match,
                         std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> hold(mu_);
  // Kept across wakeups, so |match| sees each packet once, beginning with those captured before
  // the call. It runs with mu_ held and must not call back into this object.
  size_t seen = 0;
  return cv_.wait_for(hold, timeout, [&] {
    for (; seen < packets_.size(); ++seen)
      if (match(packets_[seen])) return true;
    return false;
  });
}

}  // namespace tcpip_test
