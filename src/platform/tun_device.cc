/*
 * Finds TUN interfaces in the link dump and attaches descriptors to them. Open binds a descriptor
 * to a name and then confirms from a new dump that the device is persistent; the resulting object
 * owns the descriptor until it is destroyed. Packets pass through that descriptor, while index and
 * MTU are looked up by name at each call.
 */
#include "platform/tun_device.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/route_table.h"

// <net/if.h> clashes with <linux/if.h>; this is all that is needed of it.
extern "C" unsigned int if_nametoindex(const char* ifname);

namespace platform {

namespace {

// TUN mode without packet information: what the engine reads and writes.
bool IsPlainTun(const LinkRow& link) {
  return link.is_tun && link.tun_type == IFF_TUN && !link.tun_pi;
}

}  // namespace

bool IsValidTunPrefix(std::string_view prefix) {
  return !prefix.empty() && prefix.size() <= 10 &&
         std::all_of(prefix.begin(), prefix.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); });
}

std::vector<std::string> FindTunDevices(std::string_view prefix) {
  std::vector<LinkRow> links = DumpLinks();
  std::sort(links.begin(), links.end(), [](const LinkRow& a, const LinkRow& b) { return a.index < b.index; });
  std::vector<std::string> out;
  for (const LinkRow& link : links) {
    // An empty prefix finds nothing; without this test a zero-length compare would match every
    // link.
    if (prefix.empty() || link.name.compare(0, prefix.size(), prefix) != 0) continue;
    if (IsPlainTun(link)) out.push_back(link.name);
  }
  return out;
}

std::unique_ptr<TunDevice> TunDevice::Open(const std::string& name, int* error) {
  // Leaves room for the terminating zero: with IFNAMSIZ at 16, 15 characters pass and 16 fail. The
  // same bound keeps the name copies here and in GetMtu inside ifr_name.
  if (name.empty() || name.size() >= IFNAMSIZ) {
    *error = EINVAL;
    return nullptr;
  }
  const int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    *error = errno;
    return nullptr;
  }
  // Zero-filled because the copy below brings no terminator.
  ifreq request{};
  std::memcpy(request.ifr_name, name.data(), name.size());
  request.ifr_flags = IFF_TUN | IFF_NO_PI;
  if (ioctl(fd, TUNSETIFF, &request) < 0) {
    *error = errno;
    close(fd);
    return nullptr;
  }
  // A name that vanished before the attach makes a privileged caller create
  // a fresh, non-persistent device; closing it removes it again.
  bool persistent = false;
  for (const LinkRow& link : DumpLinks()) {
    if (link.name == name) persistent = IsPlainTun(link) && link.tun_persist;
  }
  if (!persistent) {
    close(fd);
    *error = ENODEV;
    return nullptr;
  }
  return std::unique_ptr<TunDevice>(new TunDevice(fd, name));
}

TunDevice::~TunDevice() { close(fd_); }

uint32_t TunDevice::index() const {
  const unsigned int index = if_nametoindex(name_.c_str());
  // if_nametoindex reports failure as 0, which is never a real index.
  return index == 0 ? kUnknownInterfaceIndex : index;
}

bool TunDevice::GetMtu(uint32_t* mtu) const {
  // This socket only gives the ioctl a descriptor to act on; no traffic goes through it.
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  ifreq request{};
  std::memcpy(request.ifr_name, name_.data(), name_.size());
  const bool ok = ioctl(s, SIOCGIFMTU, &request) == 0;
  // close may overwrite errno, and the caller is promised the ioctl's.
  const int saved = errno;
  close(s);
  errno = saved;
  if (ok) *mtu = static_cast<uint32_t>(request.ifr_mtu);
  return ok;
}

ssize_t TunDevice::Read(uint8_t* buffer, size_t size) {
  ssize_t n;
  // Only an interrupted call is repeated; EAGAIN goes straight back, so the loop does not spin on
  // an empty queue.
  do {
    n = read(fd_, buffer, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

ssize_t TunDevice::Write(const uint8_t* data, size_t size) {
  ssize_t n;
  do {
    n = write(fd_, data, size);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace platform
