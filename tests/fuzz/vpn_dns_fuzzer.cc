// Arbitrary bytes into the VPN's DNS readers: the proxy record readers, the
// service side's question reader, the query reader, and a responder (with
// no socket and no "io_thread") taking them as a question and as an
// answer. Every record a reader accepts is written again by its writer and
// read back equal.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "fuzz/quiet_logging.h"
#include "vpn/dns/dns_message.h"
#include "vpn/dns/dns_proxy_record.h"
#include "vpn/dns/vpn_dns_server.h"
#include "vpn/vpn_data.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  oxa_fuzz::QuietLogging();
  std::vector<uint8_t> exact(data, data + size);  // no slack past the input
  const uint8_t* in = exact.data();

  if (const uint32_t address = net::ReadDnsAddressRecord(in, size)) {
    uint8_t again[6];
    if (net::WriteDnsAddressRecord(again, sizeof(again), address) != 6 ||
        net::ReadDnsAddressRecord(again, 6) != address) {
      abort();
    }
  }
  net::DnsResultRecord result;
  if (net::ReadDnsResultRecord(in, size, &result)) {
    std::vector<uint8_t> again(result.name.size() + 9);
    const size_t n = net::WriteDnsResultRecord(again.data(), again.size(), result.address,
                                               result.transaction, result.name);
    net::DnsResultRecord read;
    if (n != again.size() || !net::ReadDnsResultRecord(again.data(), n, &read) ||
        read.name != result.name || read.address != result.address ||
        read.transaction != result.transaction) {
      abort();
    }
  }
  net::DnsRequest request;
  if (request.FromBuffer(in, size)) {
    std::vector<uint8_t> again(net::DnsRequest::kNameSize + 8);
    const std::string name = request.name();
    const size_t n = request.type() == net::kDnsName
                         ? net::WriteDnsNameRecord(again.data(), again.size(), name)
                         : net::WriteDnsRequestRecord(again.data(), again.size(), name,
                                                      request.transaction());
    net::DnsRequest read;
    // Names too long for the length byte are not written again.
    if (n > 0 && (!read.FromBuffer(again.data(), n) || name != read.name() ||
                  read.transaction() != request.transaction())) {
      abort();
    }
  }
  net::DnsQuery query;
  if (net::ReadDnsQuery(in, size, &query) == net::DnsQueryResult::kOk) {
    (void)net::BuildDnsEmptyAnswer(in, query);
    (void)net::BuildDnsAnswer(query.id, query.name, 0);
  }

  static auto* responder = new net::VpnDnsServer;
  auto datagram = std::make_shared<net::VpnData>(in, static_cast<uint32_t>(size), true);
  responder->HandleDnsRequestPacket(datagram, "10.8.1.6", 50000);
  responder->HandleDnsResult(datagram);
  return 0;
}
