/*
 * Carries out route, address and link changes through rtnetlink and reads or rewrites the resolver
 * file. Each change fills a fixed kernel struct, wraps it in a request, appends 32-bit attributes
 * and sends it over a socket opened for that one request, returning 0 or a positive errno. Lookups
 * go through the platform dump helpers instead, and the default-route search leaves out the
 * devices this service owns. Nothing here records what was changed, so undoing a change is up to
 * the caller.
 */
#include "netlink_route_system.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "platform/default_route.h"

namespace oxa_route_service {

namespace {

// One rtnetlink request with its attributes, answered by an acknowledgement.
class NetlinkRequest {
 public:
  NetlinkRequest(uint16_t type, uint16_t flags, const void* body, size_t body_size) {
    buffer_.resize(NLMSG_SPACE(body_size));
    auto* h = reinterpret_cast<nlmsghdr*>(buffer_.data());
    // For the 12-byte rtmsg this is 16 + 12 = 28, and each Add32 then adds 8: 36, 44, 52.
    h->nlmsg_len = static_cast<uint32_t>(NLMSG_LENGTH(body_size));
    h->nlmsg_type = type;
    h->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | NLM_F_ACK | flags);
    h->nlmsg_seq = 1;
    std::memcpy(NLMSG_DATA(h), body, body_size);
  }
  // Copies the value's bytes unchanged, so addresses must already be in network byte order.
  void Add32(uint16_t type, uint32_t value) {
    auto* h = reinterpret_cast<nlmsghdr*>(buffer_.data());
    const size_t at = NLMSG_ALIGN(h->nlmsg_len);
    buffer_.resize(at + RTA_SPACE(sizeof(value)));
    // The resize may have moved the buffer, so the header pointer is taken again before it is
    // written through.
    h = reinterpret_cast<nlmsghdr*>(buffer_.data());
    auto* a = reinterpret_cast<rtattr*>(buffer_.data() + at);
    a->rta_type = type;
    a->rta_len = static_cast<uint16_t>(RTA_LENGTH(sizeof(value)));
    std::memcpy(RTA_DATA(a), &value, sizeof(value));
    h->nlmsg_len = static_cast<uint32_t>(at + RTA_SPACE(sizeof(value)));
  }
  // 0 or the kernel's errno.
  int Send() {
    const int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) return errno;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    auto* h = reinterpret_cast<nlmsghdr*>(buffer_.data());
    int result = 0;
    if (sendto(fd, buffer_.data(), h->nlmsg_len, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) < 0) {
      result = errno;
    } else {
      char answer[8192];
      ssize_t n;
      do {
        n = recv(fd, answer, sizeof(answer), 0);
      } while (n < 0 && errno == EINTR);
      if (n < 0) {
        result = errno;
      } else {
        int left = static_cast<int>(n);
        // Stays in place when the reply holds no acknowledgement, so an unexpected answer never
        // counts as success.
        result = EPROTO;
        for (auto* m = reinterpret_cast<nlmsghdr*>(answer); NLMSG_OK(m, left); m = NLMSG_NEXT(m, left)) {
          if (m->nlmsg_type == NLMSG_ERROR) {
            // An acknowledgement is also an NLMSG_ERROR message, with error 0. Failures arrive
            // negated: -17 becomes 17, EEXIST.
            result = -static_cast<nlmsgerr*>(NLMSG_DATA(m))->error;
            break;
          }
        }
      }
    }
    close(fd);
    return result;
  }

 private:
  std::vector<char> buffer_;
};

int RouteRequest(uint16_t type, uint16_t flags, const platform::ServiceRoute& r) {
  rtmsg body{};
  body.rtm_family = AF_INET;
  body.rtm_dst_len = r.prefix_length;
  body.rtm_table = RT_TABLE_MAIN;
  body.rtm_protocol = RTPROT_STATIC;
  body.rtm_scope = RT_SCOPE_UNIVERSE;
  body.rtm_type = RTN_UNICAST;
  NetlinkRequest request(type, flags, &body, sizeof(body));
  // A zero prefix length means the default route, which is expressed by leaving the destination
  // out.
  if (r.prefix_length > 0) request.Add32(RTA_DST, r.destination);
  // Without a gateway the route is directly on the interface.
  if (r.gateway != 0) request.Add32(RTA_GATEWAY, r.gateway);
  request.Add32(RTA_OIF, static_cast<uint32_t>(r.interface_index));
  return request.Send();
}

int AddressRequest(uint16_t type, uint16_t flags, const platform::ServiceAddress& a) {
  ifaddrmsg body{};
  body.ifa_family = AF_INET;
  body.ifa_prefixlen = a.prefix_length;
  body.ifa_index = static_cast<uint32_t>(a.interface_index);
  NetlinkRequest request(type, flags, &body, sizeof(body));
  // On a point-to-point link IFA_LOCAL is our own end and IFA_ADDRESS the far end.
  request.Add32(IFA_LOCAL, a.local);
  request.Add32(IFA_ADDRESS, a.peer);
  return request.Send();
}

}  // namespace

int NetlinkRouteSystem::AddRoute(const platform::ServiceRoute& r) {
  // With NLM_F_EXCL a route that exists already yields EEXIST rather than being replaced, so 0
  // means this call created it.
  return RouteRequest(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, r);
}

int NetlinkRouteSystem::DeleteRoute(const platform::ServiceRoute& r) { return RouteRequest(RTM_DELROUTE, 0, r); }

int NetlinkRouteSystem::AddAddress(const platform::ServiceAddress& a) {
  return AddressRequest(RTM_NEWADDR, NLM_F_CREATE | NLM_F_EXCL, a);
}

int NetlinkRouteSystem::DeleteAddress(const platform::ServiceAddress& a) {
  return AddressRequest(RTM_DELADDR, 0, a);
}

int NetlinkRouteSystem::SetLinkUp(int32_t index, bool up) {
  ifinfomsg body{};
  body.ifi_family = AF_UNSPEC;
  body.ifi_index = index;
  body.ifi_flags = up ? IFF_UP : 0;
  // The change mask limits the request to IFF_UP; the link's other flags keep their values.
  body.ifi_change = IFF_UP;
  NetlinkRequest request(RTM_NEWLINK, 0, &body, sizeof(body));
  return request.Send();
}

std::vector<platform::LinkRow> NetlinkRouteSystem::Links() { return platform::DumpLinks(); }

std::vector<platform::AddressRow> NetlinkRouteSystem::Addresses() { return platform::DumpIpv4Addresses(); }

// Rows and gateways are filled in step, so the chosen index fits both. On false the outputs are
// left untouched.
bool NetlinkRouteSystem::DefaultRoute(uint32_t* gateway, int32_t* interface_index) {
  const std::vector<platform::LinkRow> links = Links();
  std::vector<platform::DefaultRouteRow> rows;
  std::vector<uint32_t> gateways;
  for (const platform::RouteRow& r : platform::DumpIpv4Routes()) {
    if (r.prefix_length != 0 || r.gateway == 0) continue;
    // A default route through one of this service's devices is the tunnel's.
    const bool own = std::any_of(links.begin(), links.end(), [&](const platform::LinkRow& l) {
      return l.index == r.interface_index &&
             std::find(own_devices_.begin(), own_devices_.end(), l.name) != own_devices_.end();
    });
    if (own) continue;
    rows.push_back({r.interface_index, r.metric});
    gateways.push_back(r.gateway);
  }
  const int chosen = platform::SelectDefaultRoute(rows);
  if (chosen < 0) return false;
  *gateway = gateways[chosen];
  *interface_index = rows[chosen].interface_index;
  return true;
}

bool NetlinkRouteSystem::ReadResolvConf(std::string* bytes) {
  // O_NOFOLLOW makes the open fail when the path's last component is a symbolic link.
  const int fd = open(resolv_conf_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  bytes->clear();
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof(buffer))) > 0) bytes->append(buffer, static_cast<size_t>(n));
  close(fd);
  // Only a clean end of file counts; after a read error the bytes may be partial and the result is
  // false.
  return n == 0;
}

bool NetlinkRouteSystem::WriteResolvConf(const std::string& bytes) {
  // In place: a bind-mounted file cannot be replaced by a rename.
  const int fd = open(resolv_conf_.c_str(), O_WRONLY | O_TRUNC | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  size_t done = 0;
  // A write may take fewer bytes than offered, so it continues from where the last one stopped.
  // Empty content skips the loop and leaves an empty file.
  while (done < bytes.size()) {
    const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  // The close comes first in the condition, so the descriptor is released even after a short
  // write.
  const bool ok = close(fd) == 0 && done == bytes.size();
  return ok;
}

}  // namespace oxa_route_service
