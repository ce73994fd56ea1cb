/*
 * Bytes from one connection collect in a buffer until Feed can cut whole requests from it. Until
 * the session is authorised, Handle accepts nothing but a valid word and sends no reply; after
 * that each request goes to Carry, whose 1 or 0 becomes the reply. Carry finishes its checks
 * before it changes the system, and routes, addresses and link states are journalled as soon as
 * they succeed, newest last. The journal is also working state: the tunnel's peer is looked up
 * there, so the tunnel address has to be set before any route through the tunnel.
 */
#include "platform/route_service_core.h"

#include <arpa/inet.h>
#include <errno.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <sstream>

#include "platform/local_service_protocol.h"

namespace platform {

namespace {

// One counter for all sessions of the process, atomic so that sessions on different threads could
// share it.
std::atomic<uint64_t> g_word_steps{0};

uint32_t Net(const char* dotted) { return inet_addr(dotted); }

// The two tunnel address pairs the engine uses, with their /30.
struct TunnelPair {
  uint32_t local, peer;
};
const TunnelPair kTunnelPairs[] = {{Net("10.8.1.6"), Net("10.8.1.5")},
                                   {Net("192.168.6.6"), Net("192.168.6.5")}};

// The prefix length of a contiguous netmask (network order); -1 otherwise.
int PrefixOf(uint32_t netmask) {
  const uint32_t m = ntohl(netmask);
  const int ones = __builtin_popcount(m);
  if (ones == 0) return m == 0 ? 0 : -1;
  return (m == ~uint32_t{0} << (32 - ones)) ? ones : -1;
}

std::string Describe(const ServiceRoute& r) {
  return FormatIpv4(r.destination) + "/" + std::to_string(r.prefix_length) + " via " +
         FormatIpv4(r.gateway) + " dev " + std::to_string(r.interface_index);
}

// Copies the text line by line without those whose first non-blank characters are "nameserver".
// Commented-out entries stay, as they start with another character, and the last line gains a
// newline if it had none.
std::string DropNameservers(const std::string& text) {
  std::istringstream in(text);
  std::string line, out;
  while (std::getline(in, line)) {
    const size_t start = line.find_first_not_of(" \t");
    if (start != std::string::npos && line.compare(start, 10, "nameserver") == 0) continue;
    out += line + "\n";
  }
  return out;
}

}  // namespace

uint64_t RouteServiceSession::word_compare_steps() { return g_word_steps.load(); }

// The two pointers are kept, not owned. Both objects must outlive the session, since even the
// destructor calls the system to undo changes.
RouteServiceSession::RouteServiceSession(RouteServiceSystem* system, const RouteServiceConfig* config,
                                         LogFunction log)
    : system_(system), config_(config), log_(std::move(log)) {}

RouteServiceSession::~RouteServiceSession() { TakeBackAll(); }

void RouteServiceSession::Feed(const uint8_t* data, size_t size, std::vector<uint8_t>* replies) {
  if (closed_) return;
  buffer_.insert(buffer_.end(), data, data + size);
  size_t used = 0;
  while (!closed_ && buffer_.size() - used >= kRequestHeaderSize) {
    const RequestHeader h = ParseRequestHeader(buffer_.data() + used);
    // Once a header is wrong its length cannot show where the next request starts, so the stream
    // is given up. The limit of 4096 - 4 = 4092 bytes also keeps what an open session holds
    // between calls below one full request.
    if (h.marker != kRequestMarker || h.length > kMaxPayloadSize) {
      log_("closing: request header cannot be resynchronised");
      closed_ = true;
      break;
    }
    // An incomplete request waits for the next call. An authorisation takes 4 + 9 = 13 bytes; if
    // 10 have arrived, 6 payload bytes are there and 9 are needed, so all 10 stay buffered.
    if (buffer_.size() - used - kRequestHeaderSize < h.length) break;
    Handle(h.type, buffer_.data() + used + kRequestHeaderSize, h.length, replies);
    used += kRequestHeaderSize + h.length;
  }
  // The word's bytes do not stay in the buffer longer than needed.
  std::fill(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used), 0);
  buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(used));
}

bool RouteServiceSession::Authorise(uint8_t type, const uint8_t* payload, size_t length) {
  // The length is checked before the loop, which indexes both the payload and the configured word
  // up to nine. A configured word of another length makes every authorisation fail.
  if (type != TYPE_AUTHORIZE || length != kAuthWordLength || config_->word.size() != kAuthWordLength)
    return false;
  // Every byte is compared whatever the earlier ones gave.
  uint8_t diff = 0;
  for (size_t i = 0; i < kAuthWordLength; ++i) {
    // Differing bits gather in diff and are never cleared, so one wrong byte anywhere leaves it
    // non-zero.
    diff |= static_cast<uint8_t>(payload[i] ^ static_cast<uint8_t>(config_->word[i]));
    g_word_steps.fetch_add(1, std::memory_order_relaxed);
  }
  return diff == 0;
}

void RouteServiceSession::Handle(uint8_t type, const uint8_t* payload, size_t length,
                                 std::vector<uint8_t>* replies) {
  // The first request decides the session: it either authorises or closes it, and the peer gets no
  // reply in either case. A later TYPE_AUTHORIZE goes to Carry, which refuses it as an unaccepted
  // type.
  if (!authorised_) {
    if (Authorise(type, payload, length)) {
      authorised_ = true;
      log_("TYPE_AUTHORIZE accepted");
    } else {
      // Set for a TYPE_AUTHORIZE with a wrong word or a wrong length, but not when the connection
      // opened with some other type, so the caller can tell the two apart.
      failed_authorisation_ = type == TYPE_AUTHORIZE;
      log_(std::string("closing: first request ") + RequestTypeName(type) + " is no valid authorisation");
      closed_ = true;
    }
    return;
  }
  std::string why;
  const int result = Carry(type, payload, length, &why);
  log_(std::string(RequestTypeName(type)) + " result=" + std::to_string(result) +
       (result ? "" : " refused: " + why));
  const std::vector<uint8_t> reply = BuildReply(type, result);
  replies->insert(replies->end(), reply.begin(), reply.end());
}

bool RouteServiceSession::IsOwnDeviceName(const std::string& name) const {
  return std::find(config_->devices.begin(), config_->devices.end(), name) != config_->devices.end();
}

// Reads the links afresh on each call, so the index is matched against the devices present now.
// Loops should read the list once and use the other overload.
bool RouteServiceSession::IsOwnDevice(int32_t index) const { return IsOwnDevice(system_->Links(), index); }

bool RouteServiceSession::IsOwnDevice(const std::vector<LinkRow>& links, int32_t index) const {
  const LinkRow* link = FindLink(links, index);
  return link != nullptr && IsOwnDeviceName(link->name);
}

// Answers from the journal and not from the kernel, so only an address this session set, and has
// not taken back, counts. Routes through the tunnel are refused while this gives 0.
uint32_t RouteServiceSession::PeerOf(int32_t index) const {
  for (const Change& c : journal_) {
    if (c.kind == Kind::kAddress && c.address.interface_index == index) return c.address.peer;
  }
  return 0;
}

int RouteServiceSession::ApplyRoutes(uint8_t group, const std::vector<ServiceRoute>& routes,
                                     std::string* why) {
  // Entries below this mark belong to earlier requests and must survive a failure. If the third
  // route of a request fails, the second and then the first are deleted, and the journal is back
  // at its old size.
  const size_t mark = journal_.size();
  for (const ServiceRoute& r : routes) {
    // EEXIST is a failure like any other. A route that was there beforehand is therefore never
    // journalled, and so never deleted by a later restore. An empty list succeeds without any
    // change.
    const int error = system_->AddRoute(r);
    if (error != 0) {
      *why = Describe(r) + ": " + std::strerror(error);
      // Take back what this request applied, newest first.
      while (journal_.size() > mark) {
        TakeBackOne(journal_.back());
        journal_.pop_back();
      }
      return 0;
    }
    Change c{Kind::kRoute, group, r, {}, 0};
    journal_.push_back(c);
  }
  return 1;
}

// Builds the file from the saved original each time, not from its present content, so repeated
// calls do not pile up lines. The tunnel's server comes first because resolvers try the servers in
// the order listed; with |only_tunnel| the original servers are left out.
int RouteServiceSession::WriteDns(bool only_tunnel, std::string* why) {
  const std::string rest = only_tunnel ? DropNameservers(resolv_original_) : resolv_original_;
  if (!system_->WriteResolvConf("nameserver " + tunnel_dns_ + "\n" + rest)) {
    *why = "resolver file cannot be written";
    return 0;
  }
  return 1;
}

int RouteServiceSession::Carry(uint8_t type, const uint8_t* p, size_t length, std::string* why) {
  switch (type) {
    case TYPE_SET_TUNNEL_DNS: {
      size_t off = 0;
      std::string guid, name, dns;
      if (!ReadText(p, length, &off, &guid) || !ReadText(p, length, &off, &name) ||
          !ReadText(p, length, &off, &dns) || off != length) {
        *why = "texts do not fill the payload";
        return 0;
      }
      if (!IsOwnDeviceName(guid) || !IsOwnDeviceName(name)) {
        *why = "not a device of this service";
        return 0;
      }
      uint32_t a = 0;
      if (!ParseIpv4(dns, &a) || a == 0 || a == 0xffffffffu) {
        *why = "DNS server is no IPv4 literal";
        return 0;
      }
      // Read only while nothing is saved. A later type 3 finds the tunnel's own line in the file,
      // and reading it again would make that the content to restore.
      if (!resolv_saved_) {
        if (!system_->ReadResolvConf(&resolv_original_)) {
          *why = "resolver file cannot be read";
          return 0;
        }
      }
      const std::string previous = tunnel_dns_;
      tunnel_dns_ = dns;
      if (!WriteDns(false, why)) {
        tunnel_dns_ = previous;
        // The write may have cut the file before failing; before the first
        // type 3 no journal entry would take that back.
        if (!resolv_saved_) system_->WriteResolvConf(resolv_original_);
        return 0;
      }
      // Only the first success adds a journal entry. Later rewrites need none, because that one
      // entry puts back the original whatever was written since.
      if (!resolv_saved_) {
        resolv_saved_ = true;
        journal_.push_back({Kind::kResolvConf, TYPE_SET_TUNNEL_DNS, {}, {}, 0});
      }
      return 1;
    }
    case TYPE_SET_OTHER_NET_DNS_TO_LOCAL: {
      size_t off = 0;
      std::string guid;
      if (!ReadText(p, length, &off, &guid) || off != length || !IsOwnDeviceName(guid)) {
        *why = "not one text naming a device of this service";
        return 0;
      }
      // WriteDns needs the saved file and the tunnel's server, and both exist only after a
      // successful type 3.
      if (!resolv_saved_) {
        *why = "no tunnel DNS set";
        return 0;
      }
      return WriteDns(true, why);
    }
    case TYPE_RESTORE_OTHER_NET_DNS:
      if (length != 0) break;
      // Brings the original servers back behind the tunnel's one; the tunnel DNS itself stays
      // until the session's changes are all taken back. With nothing saved there is nothing to do,
      // which counts as success.
      return resolv_saved_ ? WriteDns(false, why) : 1;
    case TYPE_RESTORE_DEFAULT_ROUTE:
    case TYPE_RESTORE_LOCAL_SUBNET_ROUTE:
    case TYPE_RESTORE_BYPASS_APP_SERVER_IP:
      if (length != 0) break;
      // Journal entries carry the type that set them, so each restore type is mapped to its
      // counterpart. Restoring when no entry matches still answers 1.
      TakeBack(type == TYPE_RESTORE_DEFAULT_ROUTE ? TYPE_SET_DEFAULT_ROUTE
               : type == TYPE_RESTORE_LOCAL_SUBNET_ROUTE ? TYPE_SET_LOCAL_SUBNET_ROUTE
                                                         : TYPE_SET_BYPASS_APP_SERVER_IP);
      return 1;
    case TYPE_SET_DEFAULT_ROUTE: {
      if (length != 2 * kRouteRecordSize) break;
      const RouteRecord a = ReadRouteRecord(p), b = ReadRouteRecord(p + kRouteRecordSize);
      const int32_t i = static_cast<int32_t>(a.interface_index);
      const uint32_t half = Net("128.0.0.0");
      const uint32_t peer = PeerOf(i);
      if (!IsOwnDevice(i) || peer == 0 || a.destination != 0 || a.netmask != half || b.destination != half ||
          b.netmask != half || a.next_hop != peer || b.next_hop != peer || b.interface_index != a.interface_index) {
        *why = "not the two half routes through a tunnel of this service";
        return 0;
      }
      return ApplyRoutes(TYPE_SET_DEFAULT_ROUTE, {{0, 1, peer, i}, {half, 1, peer, i}}, why);
    }
    case TYPE_SET_LOCAL_SUBNET_ROUTE: {
      if (length % kRouteRecordSize != 0 || length / kRouteRecordSize > kMaxRouteRecords) break;
      // Links and addresses are read once, so all records are judged against the same lists
      // without a dump for each.
      const std::vector<LinkRow> links = system_->Links();
      const std::vector<AddressRow> addresses = system_->Addresses();
      std::vector<ServiceRoute> routes;
      for (size_t off = 0; off < length; off += kRouteRecordSize) {
        const RouteRecord r = ReadRouteRecord(p + off);
        const int32_t i = static_cast<int32_t>(r.interface_index);
        const int prefix = PrefixOf(r.netmask);
        if (IsOwnDevice(links, i)) {
          const uint32_t peer = PeerOf(i);
          if (prefix < 1 || (r.destination & ~r.netmask) != 0 || peer == 0 || r.next_hop != peer) {
            *why = "half route " + FormatIpv4(r.destination) + " malformed";
            return 0;
          }
        } else {
          const LinkRow* link = FindLink(links, i);
          bool reachable = false;
          for (const AddressRow& a : addresses) {
            const uint32_t m = PrefixToNetmask(a.prefix_length);
            reachable |= a.interface_index == i && a.prefix_length > 0 && (a.address & m) == (r.destination & m);
          }
          // On other devices only a /32 host route that names the destination as its own next hop
          // is accepted, and never on a TUN device.
          if (prefix != 32 || r.next_hop != r.destination || link == nullptr || link->is_tun || !reachable) {
            *why = "host route " + FormatIpv4(r.destination) + " malformed";
            return 0;
          }
        }
        routes.push_back({r.destination, static_cast<uint8_t>(prefix), r.next_hop, i});
      }
      // Nothing is applied until every record has passed, so one malformed record leaves the
      // routing table as it was.
      return ApplyRoutes(TYPE_SET_LOCAL_SUBNET_ROUTE, routes, why);
    }
    case TYPE_FLUSH_ARP:
      // A TUN device has no neighbour cache: nothing to flush.
      if (length != 4 || !IsOwnDevice(static_cast<int32_t>(ReadU32Le(p)))) break;
      return 1;
    case TYPE_SET_BYPASS_APP_SERVER_IP: {
      if (length % kRouteRecordSize != 0 || length / kRouteRecordSize > kMaxRouteRecords) break;
      uint32_t gateway = 0;
      int32_t index = 0;
      // Each record must name the gateway and device of the current default route. As /32 routes
      // they are longer than the two half routes, so these destinations keep going through that
      // gateway while the half routes are set.
      if (!system_->DefaultRoute(&gateway, &index)) {
        *why = "no default route";
        return 0;
      }
      std::vector<ServiceRoute> routes;
      for (size_t off = 0; off < length; off += kRouteRecordSize) {
        const RouteRecord r = ReadRouteRecord(p + off);
        if (r.netmask != 0xffffffffu || r.next_hop != gateway || static_cast<int32_t>(r.interface_index) != index ||
            (ntohl(r.destination) >> 24) == 127 || r.destination == 0) {
          *why = "bypass route " + FormatIpv4(r.destination) + " malformed";
          return 0;
        }
        routes.push_back({r.destination, 32, gateway, index});
      }
      return ApplyRoutes(TYPE_SET_BYPASS_APP_SERVER_IP, routes, why);
    }
    case TYPE_SET_TUNNEL_ADDRESS: {
      if (length != kTunnelAddressSize) break;
      const TunnelAddress t = ReadTunnelAddress(p);
      const int32_t i = static_cast<int32_t>(t.interface_index);
      const bool pair = std::any_of(std::begin(kTunnelPairs), std::end(kTunnelPairs),
                                    [&](const TunnelPair& k) { return k.local == t.local && k.peer == t.peer; });
      if (!IsOwnDevice(i) || !pair || t.netmask != Net("255.255.255.252")) {
        *why = "not a tunnel address of this service's device";
        return 0;
      }
      const ServiceAddress a{i, t.local, t.peer, 30};
      const int error = system_->AddAddress(a);
      if (error != 0) {
        *why = std::string("address: ") + std::strerror(error);
        return 0;
      }
      // Journalled before the link is set up, so a failure there can undo the address through the
      // same path. The order also means that taking everything back sets the device down before it
      // removes the address.
      journal_.push_back({Kind::kAddress, TYPE_SET_TUNNEL_ADDRESS, {}, a, i});
      const int up = system_->SetLinkUp(i, true);
      if (up != 0) {
        *why = std::string("link up: ") + std::strerror(up);
        TakeBackOne(journal_.back());
        journal_.pop_back();
        return 0;
      }
      journal_.push_back({Kind::kLinkUp, TYPE_SET_TUNNEL_ADDRESS, {}, {}, i});
      return 1;
    }
    default:
      *why = "type not accepted";
      return 0;
  }
  *why = "malformed payload";
  return 0;
}

// Undoes the change but leaves the journal alone; the caller removes the entry afterwards, as |c|
// refers into it. A failed undo is not tried again.
void RouteServiceSession::TakeBackOne(const Change& c) {
  switch (c.kind) {
    case Kind::kRoute: {
      const int error = system_->DeleteRoute(c.route);
      // A route the kernel removed with its device counts as taken back.
      log_("restored: route " + Describe(c.route) +
           (error == 0 ? " removed" : std::string(" already gone: ") + std::strerror(error)));
      break;
    }
    case Kind::kAddress:
      system_->DeleteAddress(c.address);
      log_("restored: address " + FormatIpv4(c.address.local) + " removed from device " +
           std::to_string(c.address.interface_index));
      break;
    case Kind::kLinkUp:
      system_->SetLinkUp(c.index, false);
      log_("restored: device " + std::to_string(c.index) + " down");
      break;
    case Kind::kResolvConf:
      system_->WriteResolvConf(resolv_original_);
      // Clearing this makes the next type 3 read the file anew instead of reusing an old copy.
      resolv_saved_ = false;
      tunnel_dns_.clear();
      log_("restored: resolver file written back");
      break;
  }
}

void RouteServiceSession::TakeBack(uint8_t group) {
  // Runs from newest to oldest, so erasing entry i moves only entries already visited. Changes of
  // other groups keep their places and their order.
  for (size_t i = journal_.size(); i-- > 0;) {
    if (journal_[i].group != group) continue;
    TakeBackOne(journal_[i]);
    journal_.erase(journal_.begin() + static_cast<std::ptrdiff_t>(i));
  }
}

// Each entry is dropped once it has been undone, so a second call, such as the destructor's after
// an explicit one, finds an empty journal and does nothing.
void RouteServiceSession::TakeBackAll() {
  while (!journal_.empty()) {
    TakeBackOne(journal_.back());
    journal_.pop_back();
  }
}

}  // namespace platform
