/*
 * Writes and reads the small type-length-payload records exchanged with the DNS side. Writers
 * check the room first and return 0 without touching the buffer when a record does not fit.
 * Readers do not rely on the length byte to find the name's end: they search for the zero byte
 * within the bytes received, then check what surrounds it. Addresses are copied byte for byte,
 * while transaction ids go through the little-endian helpers.
 */
#include "vpn/dns/dns_proxy_record.h"

#include <cstring>

#include "base/logging.h"
#include "engine/registered_parameters.h"

namespace net {

namespace {

void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
uint16_t Get16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

}  // namespace

size_t WriteDnsNameRecord(uint8_t* buffer, size_t size, const std::string& name) {
  const size_t whole = name.size() + 3;
  // The length byte counts the zero byte too, so the longest name is 254 characters.
  if (size < 2 || size < whole || name.size() + 1 > 255) return 0;
  buffer[0] = kDnsName;
  buffer[1] = static_cast<uint8_t>(name.size() + 1);
  memcpy(buffer + 2, name.c_str(), name.size() + 1);
  return whole;
}

size_t WriteDnsAddressRecord(uint8_t* buffer, size_t size, uint32_t address) {
  if (size < 6) return 0;
  buffer[0] = kDnsAddress;
  buffer[1] = 4;
  memcpy(buffer + 2, &address, 4);
  return 6;
}

// For the name "a.b" the length byte is 6 and the record 8 bytes: the name at 2, its zero byte at
// 5 and the id at 6. Names stop at 252 characters, where the length byte reaches 255.
size_t WriteDnsRequestRecord(uint8_t* buffer, size_t size, const std::string& name,
                             uint16_t transaction) {
  const size_t whole = name.size() + 5;
  if (size < 2 || size < whole || name.size() + 3 > 255) return 0;
  buffer[0] = kDnsRequest_v2;
  buffer[1] = static_cast<uint8_t>(name.size() + 3);
  memcpy(buffer + 2, name.c_str(), name.size() + 1);
  Put16(buffer + name.size() + 3, transaction);
  return whole;
}

// Address and id come before the name, so they sit at fixed offsets 2 and 6. A name of 250
// characters gives 258, stored as 2.
size_t WriteDnsResultRecord(uint8_t* buffer, size_t size, uint32_t address, uint16_t transaction,
                            const std::string& name) {
  const size_t whole = name.size() + 9;
  if (size < whole) return 0;
  buffer[0] = kDnsResult_v2;
  // The byte keeps the low 8 bits for names of 248 characters or more; the
  // reader compares it the same way.
  buffer[1] = static_cast<uint8_t>(name.size() + 8);
  memcpy(buffer + 2, &address, 4);
  Put16(buffer + 6, transaction);
  memcpy(buffer + 8, name.c_str(), name.size() + 1);
  return whole;
}

uint32_t ReadDnsAddressRecord(const uint8_t* buffer, size_t length) {
  if (length < 6 || buffer[0] != kDnsAddress || buffer[1] != 4) return 0;
  uint32_t address;
  memcpy(&address, buffer + 2, 4);
  return address;
}

bool ReadDnsResultRecord(const uint8_t* buffer, size_t length, DnsResultRecord* record) {
  if (length < 9) {
    LOG(INFO) << "ReadDnsResultRecord: " << length << " bytes are no result record";
    return false;
  }
  if (buffer[0] != kDnsResult_v2) {
    LOG(INFO) << "ReadDnsResultRecord: type " << static_cast<int>(buffer[0])
              << " is no result record";
    return false;
  }
  const uint8_t* name = buffer + 8;
  // At least one byte is searched, since shorter input was refused above. Bytes after the zero
  // byte are ignored.
  const void* end = memchr(name, 0, length - 8);
  if (!end) {
    LOG(INFO) << "ReadDnsResultRecord: the name does not end within the record";
    return false;
  }
  const size_t name_length = static_cast<const uint8_t*>(end) - name;
  if (buffer[1] != static_cast<uint8_t>(name_length + 8)) {
    LOG(INFO) << "ReadDnsResultRecord: length byte " << static_cast<int>(buffer[1])
              << " does not match the name";
    return false;
  }
  // |record| is filled only after the last check, so a refused record leaves it as it was.
  memcpy(&record->address, buffer + 2, 4);
  record->transaction = Get16(buffer + 6);
  record->name.assign(reinterpret_cast<const char*>(name), name_length);
  return true;
}

DnsRequest::DnsRequest() = default;

DnsRequest::DnsRequest(const uint8_t* buffer, size_t size, const sockaddr_in& requester)
    : requester_(requester) {
  // The result is not kept; a failed read shows through IsValid(), because name_ is then still
  // empty.
  FromBuffer(buffer, size);
  VLOG(1) << "DnsRequest Constructor: " << ntohl(requester_.sin_addr.s_addr)
          << " type:" << static_cast<int>(type_) << "  :query:" << name_;
}

bool DnsRequest::FromBuffer(const uint8_t* buffer, size_t size) {
  if (!buffer || size < 2) return false;
  const uint8_t type = buffer[0];
  if (type != kDnsName && type != kDnsRequest_v2) {
    LOG(INFO) << "DnsRequest::FromBuffer type check error ,type is  " << static_cast<int>(type);
    return false;
  }
  // The length byte is unsigned: the writers give names up to 252 characters
  // a head above 127.
  const uint8_t head = buffer[1];
  // Stored before the length checks, so a record refused further down still changes the type.
  type_ = type;
  if (static_cast<size_t>(head) > size) {
    LOG(INFO) << "DnsRequest::FromBuffer head len check overflow ,head len="
              << static_cast<int>(head) << " buf size=" << size;
    return false;
  }
  const uint8_t* name = buffer + 2;
  // The zero byte must lie within the first 512 bytes, which keeps names to 511 characters and
  // leaves name_ its own end. With |size| 2 the room is 0 and the search finds nothing.
  const size_t room = std::min(size - 2, kNameSize);
  const void* end = memchr(name, 0, room);
  if (!end) {
    LOG(INFO) << "DnsRequest::FromBuffer name without its end within " << room << " bytes";
    return false;
  }
  const size_t name_length = static_cast<const uint8_t*>(end) - name;
  // Type, length, zero byte and two id bytes make the 5 beside the name.
  if (type == kDnsRequest_v2 && name_length + 5 > size) {
    LOG(INFO) << "DnsRequest::FromBuffer transaction id cut off";
    return false;
  }
  // Clearing the whole array ends the new name and removes the tail of a longer earlier one.
  memset(name_, 0, sizeof(name_));
  memcpy(name_, name, name_length);
  // A type-1 record has no id, so transaction_ keeps its former value.
  if (type == kDnsRequest_v2) transaction_ = Get16(name + name_length + 1);
  return true;
}

}  // namespace net
