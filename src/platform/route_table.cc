/*
 * Turns three rtnetlink dumps into plain rows: the IPv4 unicast routes of the main table, the IPv4
 * addresses and the links. Each dump passes NetlinkDump a callback that skips other message types,
 * reads the fixed header and walks the attributes behind it; links have a further nested level
 * with the TUN details. A failed dump is logged and gives an empty list, without the rows gathered
 * so far, so callers see the same result as for an empty table.
 */
#include "platform/route_table.h"

#include <arpa/inet.h>
#include <linux/if_link.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>

#include <cstring>

#include "base/logging.h"
#include "platform/netlink_dump.h"

namespace platform {

namespace {

// Copies the bytes as they are, so addresses stay in network order and plain numbers in host
// order. A payload under four bytes gives 0 instead of reading past its end.
uint32_t Attr32(const rtattr* attr) {
  uint32_t v = 0;
  if (RTA_PAYLOAD(attr) >= sizeof(v)) std::memcpy(&v, RTA_DATA(attr), sizeof(v));
  return v;
}

uint8_t Attr8(const rtattr* attr) {
  return RTA_PAYLOAD(attr) >= 1 ? *static_cast<const uint8_t*>(RTA_DATA(attr)) : 0;
}

// Reads the nested IFLA_LINKINFO of a link: kind "tun" and its data.
void ReadLinkInfo(rtattr* info, LinkRow* row) {
  int length = RTA_PAYLOAD(info);
  rtattr* data = nullptr;
  for (rtattr* a = static_cast<rtattr*>(RTA_DATA(info)); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
    if (a->rta_type == IFLA_INFO_KIND) {
      const char* kind = static_cast<const char*>(RTA_DATA(a));
      // The kind normally arrives with its terminating zero, so four bytes are compared and a
      // longer name such as "tunl" differs at the fourth. The kernel uses the kind "tun" for TAP
      // devices as well; tun_type tells them apart.
      row->is_tun = RTA_PAYLOAD(a) >= 3 && std::strncmp(kind, "tun", RTA_PAYLOAD(a)) == 0;
    } else if (a->rta_type == IFLA_INFO_DATA) {
      data = a;
    }
  }
  // The data is read in a second pass because its attribute numbers have a meaning of their own
  // for each kind, so the kind has to be known first, in whatever order the two arrive.
  if (!row->is_tun || data == nullptr) return;
  length = RTA_PAYLOAD(data);
  for (rtattr* a = static_cast<rtattr*>(RTA_DATA(data)); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
    if (a->rta_type == IFLA_TUN_TYPE) row->tun_type = Attr8(a);
    if (a->rta_type == IFLA_TUN_PI) row->tun_pi = Attr8(a) != 0;
    if (a->rta_type == IFLA_TUN_PERSIST) row->tun_persist = Attr8(a) != 0;
  }
}

}  // namespace

// The result points into the caller's list and is valid only as long as that list lives unchanged.
const LinkRow* FindLink(const std::vector<LinkRow>& links, int32_t index) {
  for (const LinkRow& link : links) {
    if (link.index == index) return &link;
  }
  return nullptr;
}

uint32_t PrefixToNetmask(uint8_t prefix_length) {
  if (prefix_length == 0) return 0;
  if (prefix_length >= 32) return 0xffffffffu;
  // For 30 this is ~0 << 2 = 0xfffffffc, or 255.255.255.252. Zero must be handled before, since a
  // shift by 32 is undefined; lengths above 32 count as 32.
  return htonl(~uint32_t{0} << (32 - prefix_length));
}

std::vector<RouteRow> DumpIpv4Routes() {
  std::vector<RouteRow> rows;
  int error = 0;
  const bool ok = NetlinkDump(
      RTM_GETROUTE, AF_INET,
      [&](nlmsghdr* header) {
        if (header->nlmsg_type != RTM_NEWROUTE) return;
        auto* route = static_cast<rtmsg*>(NLMSG_DATA(header));
        // Leaves out local, broadcast and other special routes, which are not forwarded through a
        // gateway or device in the ordinary way.
        if (route->rtm_family != AF_INET || route->rtm_type != RTN_UNICAST) return;
        RouteRow row;
        row.prefix_length = route->rtm_dst_len;
        uint32_t table = route->rtm_table;
        int length = RTM_PAYLOAD(header);
        // RTA_NEXT counts |length| down as it steps, and RTA_OK stops when no whole attribute is
        // left. An absent attribute leaves the row's default; a default route, for one, usually
        // carries no RTA_DST.
        for (rtattr* a = RTM_RTA(route); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
          if (a->rta_type == RTA_DST) row.destination = Attr32(a);
          if (a->rta_type == RTA_GATEWAY) row.gateway = Attr32(a);
          if (a->rta_type == RTA_OIF) row.interface_index = static_cast<int32_t>(Attr32(a));
          if (a->rta_type == RTA_PRIORITY) row.metric = Attr32(a);
          // The table field in the header has only 8 bits, so the attribute, which holds the full
          // number, takes precedence when present.
          if (a->rta_type == RTA_TABLE) table = Attr32(a);
        }
        if (table == RT_TABLE_MAIN) rows.push_back(row);
      },
      &error);
  if (!ok) {
    LOG(INFO) << "NOTE: GetIpForwardTable returned error: " << error;
    return {};
  }
  return rows;
}

std::vector<AddressRow> DumpIpv4Addresses() {
  std::vector<AddressRow> rows;
  int error = 0;
  const bool ok = NetlinkDump(
      RTM_GETADDR, AF_INET,
      [&](nlmsghdr* header) {
        if (header->nlmsg_type != RTM_NEWADDR) return;
        auto* info = static_cast<ifaddrmsg*>(NLMSG_DATA(header));
        if (info->ifa_family != AF_INET) return;
        AddressRow row;
        row.prefix_length = info->ifa_prefixlen;
        row.interface_index = static_cast<int32_t>(info->ifa_index);
        bool has_local = false;
        int length = IFA_PAYLOAD(header);
        for (rtattr* a = IFA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
          // IFA_LOCAL is this side's address; IFA_ADDRESS the peer's on a
          // point-to-point link.
          if (a->rta_type == IFA_LOCAL) {
            // The flag makes the outcome independent of attribute order: IFA_LOCAL overwrites an
            // earlier IFA_ADDRESS and blocks a later one.
            row.address = Attr32(a);
            has_local = true;
          } else if (a->rta_type == IFA_ADDRESS && !has_local) {
            row.address = Attr32(a);
          }
        }
        rows.push_back(row);
      },
      &error);
  if (!ok) {
    LOG(INFO) << "error: GetIpAddrTable failed with error " << error;
    return {};
  }
  return rows;
}

std::vector<LinkRow> DumpLinks() {
  std::vector<LinkRow> rows;
  int error = 0;
  const bool ok = NetlinkDump(
      RTM_GETLINK, AF_UNSPEC,
      [&](nlmsghdr* header) {
        if (header->nlmsg_type != RTM_NEWLINK) return;
        auto* info = static_cast<ifinfomsg*>(NLMSG_DATA(header));
        LinkRow row;
        row.index = info->ifi_index;
        int length = IFLA_PAYLOAD(header);
        for (rtattr* a = IFLA_RTA(info); RTA_OK(a, length); a = RTA_NEXT(a, length)) {
          if (a->rta_type == IFLA_IFNAME) {
            // The name is cut at its terminating zero or at the end of the payload, whichever
            // comes first.
            row.name.assign(static_cast<const char*>(RTA_DATA(a)),
                            strnlen(static_cast<const char*>(RTA_DATA(a)), RTA_PAYLOAD(a)));
          } else if (a->rta_type == IFLA_ADDRESS && RTA_PAYLOAD(a) == 6) {
            // Only 6-byte addresses fit the copy; links with none or with another length keep the
            // flag unset.
            std::memcpy(row.hardware_address.data(), RTA_DATA(a), 6);
            row.has_hardware_address = true;
          } else if (a->rta_type == IFLA_LINKINFO) {
            ReadLinkInfo(a, &row);
          }
        }
        rows.push_back(row);
      },
      &error);
  if (!ok) {
    LOG(INFO) << "GetAdaptersInfo #2 failed (status=" << error << ")";
    return {};
  }
  return rows;
}

}  // namespace platform
