/*
 * Reads one DNS question out of a raw message and builds the replies as byte strings. ReadDnsQuery
 * sorts out what to drop or refuse and leaves the name to ReadDnsQueryName, which bounds each read
 * by the message length. The builders share Header, whose last two counts are always zero, and
 * write numbers in big-endian order.
 */
#include "vpn/dns/dns_message.h"

namespace net {

namespace {

uint16_t Read16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

void Put16(std::string* out, uint16_t v) {
  out->push_back(static_cast<char>(v >> 8));
  out->push_back(static_cast<char>(v & 0xFF));
}

std::string Header(uint16_t id, uint8_t flags1, uint8_t flags2, uint16_t qd, uint16_t an) {
  std::string out;
  Put16(&out, id);
  out.push_back(static_cast<char>(flags1));
  out.push_back(static_cast<char>(flags2));
  Put16(&out, qd);
  Put16(&out, an);
  Put16(&out, 0);
  Put16(&out, 0);
  return out;
}

}  // namespace

// For a name "www" the label length sits at 12, the letters at 13 to 15 and the zero byte at 16;
// type and class follow at 17 and 19, so question_end is 21.
bool ReadDnsQueryName(const uint8_t* data, size_t length, DnsQuery* query) {
  if (!data || length < kDnsHeaderSize) return false;
  query->id = Read16(data);
  std::string name;
  size_t at = kDnsHeaderSize;
  for (;;) {
    if (at >= length) return false;
    const uint8_t label = data[at];
    if (label == 0) {
      ++at;
      break;
    }
    if (label > 63) return false;  // compression pointers included
    if (at + 1 + label > length) return false;
    if (!name.empty()) name.push_back('.');
    name.append(reinterpret_cast<const char*>(data + at + 1), label);
    if (name.size() > 255) return false;
    at += 1 + label;
  }
  if (at + 4 > length) return false;
  query->name = name.empty() ? "." : name;
  query->qtype = Read16(data + at);
  query->qclass = Read16(data + at + 2);
  query->question_end = at + 4;
  return true;
}

DnsQueryResult ReadDnsQuery(const uint8_t* data, size_t length, DnsQuery* query) {
  if (!data || length < kDnsHeaderSize || (data[2] & 0x80)) return DnsQueryResult::kDrop;
  // Set before the remaining checks so that a FORMERR reply can carry the asker's id.
  query->id = Read16(data);
  if (Read16(data + 4) != 1) return DnsQueryResult::kFormErr;
  return ReadDnsQueryName(data, length, query) ? DnsQueryResult::kOk : DnsQueryResult::kFormErr;
}

std::string EncodeDnsName(const std::string& name) {
  std::string out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    const size_t label = dot - start;
    // An empty label, as in "a..b", fails. One trailing dot is accepted, since the loop ends after
    // it, and "." alone becomes just the zero byte.
    if (label == 0 && !(start == 0 && name == ".")) return std::string();
    if (label > 63) return std::string();
    if (label > 0) {
      out.push_back(static_cast<char>(label));
      out.append(name, start, label);
    }
    start = dot + 1;
  }
  out.push_back('\0');
  return out;
}

std::string BuildDnsAnswer(uint16_t id, const std::string& name, uint32_t address) {
  std::string out = Header(id, 0x80, 0x00, 1, 1);
  out += EncodeDnsName(name);
  Put16(&out, kDnsTypeA);
  Put16(&out, kDnsClassIn);
  // A compression pointer: the two top bits set, plus offset 12, where the question's name begins
  // right after the header.
  Put16(&out, 0xC00C);
  Put16(&out, kDnsTypeA);
  Put16(&out, kDnsClassIn);
  Put16(&out, static_cast<uint16_t>(kDnsAnswerTtl >> 16));
  Put16(&out, static_cast<uint16_t>(kDnsAnswerTtl & 0xFFFF));
  Put16(&out, 4);
  // Already in network order, so its bytes are copied unswapped.
  out.append(reinterpret_cast<const char*>(&address), 4);
  return out;
}

std::string BuildDnsFormErr(uint16_t id) { return Header(id, 0x80, 0x01, 0, 0); }

std::string BuildDnsEmptyAnswer(const uint8_t* query, const DnsQuery& parsed) {
  std::string out = Header(parsed.id, 0x80, 0x00, 1, 0);
  // Copies only the question; anything the query carried after it is left out, in line with the
  // zero counts.
  out.append(reinterpret_cast<const char*>(query + kDnsHeaderSize),
             parsed.question_end - kDnsHeaderSize);
  return out;
}

}  // namespace net
