/*
 * Finds the address of the adapter that carries the IPv4 default route, and reports when addresses
 * or routes change. The lookup takes two netlink dumps in sequence: routes first, to choose an
 * interface index, then addresses, filtered by that index. The notifier is independent of the
 * lookup: it reads its socket only to learn that something changed and never parses the messages,
 * so a caller has to look up again for the new state.
 */
#include "platform/default_route.h"

#include <arpa/inet.h>
#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "base/logging.h"
#include "platform/netlink_dump.h"

namespace platform {

int SelectDefaultRoute(const std::vector<DefaultRouteRow>& rows) {
  int best = -1;
  for (size_t i = 0; i < rows.size(); ++i) {
    // The strict comparison keeps the earlier row on a tie: metrics 100, 50, 50 give index 1.
    if (best < 0 || rows[i].metric < rows[best].metric) best = static_cast<int>(i);
  }
  return best;
}

bool GetDefaultRouteAddress(int32_t* adapter_index, std::string* address) {
  std::vector<DefaultRouteRow> rows;
  int error = 0;
  bool ok = NetlinkDump(
      RTM_GETROUTE, AF_INET,
      [&](nlmsghdr* header) {
        if (header->nlmsg_type != RTM_NEWROUTE) return;
        auto* route = static_cast<rtmsg*>(NLMSG_DATA(header));
        // A zero prefix length marks a default route; the type test drops blackhole, unreachable
        // and similar routes, which lead to no adapter.
        if (route->rtm_family != AF_INET || route->rtm_dst_len != 0 ||
            route->rtm_type != RTN_UNICAST)
          return;
        int length = RTM_PAYLOAD(header);
        // The header field has only 8 bits. RTA_TABLE carries the full 32-bit table number and
        // replaces it when present.
        uint32_t table = route->rtm_table;
        // An index of -1 survives when the route has no RTA_OIF, and the row is then dropped
        // below. A route without RTA_PRIORITY keeps metric 0, which beats every other value.
        DefaultRouteRow row{-1, 0};
        for (rtattr* attr = RTM_RTA(route); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
          // The three attributes are 32-bit; a shorter payload is ignored.
          if (RTA_PAYLOAD(attr) < sizeof(uint32_t)) continue;
          if (attr->rta_type == RTA_OIF) std::memcpy(&row.interface_index, RTA_DATA(attr), 4);
          if (attr->rta_type == RTA_PRIORITY) std::memcpy(&row.metric, RTA_DATA(attr), 4);
          if (attr->rta_type == RTA_TABLE) std::memcpy(&table, RTA_DATA(attr), 4);
        }
        if (table == RT_TABLE_MAIN && row.interface_index > 0) rows.push_back(row);
      },
      &error);
  if (!ok) {
    LOG(INFO) << "GetIpForwardTable #2 failed (status=" << error << ")";
    return false;
  }
  int chosen = SelectDefaultRoute(rows);
  if (chosen < 0) return false;
  const int32_t index = rows[chosen].interface_index;

  std::string found;
  ok = NetlinkDump(
      RTM_GETADDR, AF_INET,
      [&](nlmsghdr* header) {
        // Once an address is found, later messages are ignored, so the first usable address of the
        // adapter wins.
        if (header->nlmsg_type != RTM_NEWADDR || !found.empty()) return;
        auto* info = static_cast<ifaddrmsg*>(NLMSG_DATA(header));
        if (info->ifa_family != AF_INET || static_cast<int32_t>(info->ifa_index) != index) return;
        int length = IFA_PAYLOAD(header);
        in_addr local{}, peer{};
        bool has_local = false, has_peer = false;
        for (rtattr* attr = IFA_RTA(info); RTA_OK(attr, length); attr = RTA_NEXT(attr, length)) {
          if (RTA_PAYLOAD(attr) < sizeof(in_addr)) continue;
          if (attr->rta_type == IFA_LOCAL) {
            std::memcpy(&local, RTA_DATA(attr), sizeof(local));
            has_local = true;
          } else if (attr->rta_type == IFA_ADDRESS) {
            std::memcpy(&peer, RTA_DATA(attr), sizeof(peer));
            has_peer = true;
          }
        }
        // On a point-to-point link IFA_ADDRESS is the far end and IFA_LOCAL the adapter's own
        // address, so the local one is preferred and the other serves only when it is absent.
        if (!has_local && !has_peer) return;
        char text[INET_ADDRSTRLEN];
        if (inet_ntop(AF_INET, has_local ? &local : &peer, text, sizeof(text))) found = text;
      },
      &error);
  if (!ok) {
    LOG(INFO) << "GetAdaptersInfo #2 failed (status=" << error << ")";
    return false;
  }
  if (found.empty()) {
    LOG(INFO) << "get adapter ip failed, adapter_index=" << index;
    return false;
  }
  *adapter_index = index;
  *address = found;
  LOG(INFO) << "get local ip success, adapter_index=" << index << ", ip=" << found;
  return true;
}

AddressChangeNotifier::AddressChangeNotifier() {
  // Drain depends on SOCK_NONBLOCK: its loop ends when recv finds the queue empty instead of
  // waiting.
  fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd_ < 0) {
    LOG(ERROR) << "address change notifier: netlink socket failed, errno " << errno;
    return;
  }
  sockaddr_nl local{};
  local.nl_family = AF_NETLINK;
  local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV4_ROUTE;
  if (bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof(local)) < 0) {
    LOG(ERROR) << "address change notifier: netlink bind failed, errno " << errno;
    close(fd_);
    // Leaves the object in the same invalid state as a failed socket call; Drain and WaitForChange
    // then return false at once.
    fd_ = -1;
  }
}

AddressChangeNotifier::~AddressChangeNotifier() {
  if (fd_ >= 0) close(fd_);
}

bool AddressChangeNotifier::Drain() {
  if (fd_ < 0) return false;
  // An overrun (ENOBUFS) also means "changed".
  char buffer[8192];
  bool changed = false;
  for (;;) {
    // A message longer than the buffer is cut short, which does no harm because only its arrival
    // counts.
    ssize_t n = recv(fd_, buffer, sizeof(buffer), 0);
    if (n > 0 || (n < 0 && errno == ENOBUFS)) {
      changed = true;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return changed;
  }
}

bool AddressChangeNotifier::WaitForChange(base::TimeDelta timeout) {
  if (fd_ < 0) return false;
  const bool forever = timeout == base::TimeDelta::Max();
  // Fixed once, so interrupted polls and wake-ups without a message do not extend the total wait.
  // The unlimited case skips the addition, and its deadline is never read.
  const base::TimeTicks deadline = forever ? base::TimeTicks() : base::TimeTicks::Now() + timeout;
  for (;;) {
    int wait_ms = -1;
    if (!forever) {
      // Rounded up, so that a time-out is never reported before the deadline.
      int64_t left_us = (deadline - base::TimeTicks::Now()).InMicroseconds();
      // With 1200 us left this gives (1200 + 999) / 1000 = 2 ms; truncation would give 1. A
      // deadline already past gives 0, so poll still checks once.
      int64_t left = left_us <= 0 ? 0 : (left_us + 999) / 1000;
      wait_ms = left > INT32_MAX ? INT32_MAX : static_cast<int>(left);
    }
    pollfd entry{fd_, POLLIN, 0};
    int ready = poll(&entry, 1, wait_ms);
    if (ready < 0 && errno == EINTR) continue;
    // A poll failure other than EINTR ends the wait like a time-out, with false.
    if (ready <= 0) return false;
    const bool changed = Drain();
    if (changed) return true;
  }
}

}  // namespace platform
