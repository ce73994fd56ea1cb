// The DNS messages (RFC 1035 section 4.1) of the VPN's DNS responder: the
// reader of the device's queries, within their bounds, and the answers the
// responder sends back.
#ifndef VPN_DNS_DNS_MESSAGE_H_
#define VPN_DNS_DNS_MESSAGE_H_

#include <cstddef>
#include <cstdint>
#include <string>

namespace net {

constexpr size_t kDnsHeaderSize = 12;
constexpr uint16_t kDnsTypeA = 1;
constexpr uint16_t kDnsClassIn = 1;
constexpr uint32_t kDnsAnswerTtl = 30;

struct DnsQuery {
  uint16_t id = 0;
  std::string name;  // dotted; "." for the root
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  size_t question_end = 0;  // offset one past the question's class
};

enum class DnsQueryResult {
  kOk,
  // 12 bytes or more breaking a bound: answer FORMERR.
  kFormErr,
  // Shorter than a header, or QR set: dropped.
  kDrop,
};

// Requires exactly one question, labels of 1 to 63 bytes, no compression
// pointer, the name's zero byte inside the message, at most 255 characters
// decoded, and the question's type and class present.
DnsQueryResult ReadDnsQuery(const uint8_t* data, size_t length, DnsQuery* query);
// The first question of any message (a query or an answer), with the same
// name bounds; false when they break.
bool ReadDnsQueryName(const uint8_t* data, size_t length, DnsQuery* query);

// The A answer: flags 0x8000, counts 1/1/0/0, the question rebuilt as A/IN
// from |name|, a pointer 0xC00C, TTL 30 and the address (network order).
std::string BuildDnsAnswer(uint16_t id, const std::string& name, uint32_t address);
// Header only: the id, QR set, RCODE 1 (format error).
std::string BuildDnsFormErr(uint16_t id);
// NOERROR without an answer, the asker's question copied.
std::string BuildDnsEmptyAnswer(const uint8_t* query, const DnsQuery& parsed);
// The name as labels with its zero byte; empty when a label is empty or
// longer than 63 bytes.
std::string EncodeDnsName(const std::string& name);

}  // namespace net

#endif  // VPN_DNS_DNS_MESSAGE_H_
