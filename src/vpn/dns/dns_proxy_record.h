// The DNS proxy records exchanged with the service's DNS side: one byte
// type, one byte length, then the payload; numbers little-endian; names
// ASCII and ended by a zero byte.
//   1: name                        length strlen + 1, record strlen + 3
//   2: u32 IPv4 address            length 4,          record 6
//   3: name, u16 transaction id    length strlen + 3, record strlen + 5
//   4: u32 address, u16 id, name   length strlen + 8, record strlen + 9
// The address of type 4 is in network order (its octets in order).
#ifndef VPN_DNS_DNS_PROXY_RECORD_H_
#define VPN_DNS_DNS_PROXY_RECORD_H_

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace net {

constexpr uint8_t kDnsName = 1;
constexpr uint8_t kDnsAddress = 2;
constexpr uint8_t kDnsRequest_v2 = 3;
constexpr uint8_t kDnsResult_v2 = 4;

// Each returns the bytes written, 0 when the record does not fit |size|.
size_t WriteDnsNameRecord(uint8_t* buffer, size_t size, const std::string& name);
size_t WriteDnsAddressRecord(uint8_t* buffer, size_t size, uint32_t address);
size_t WriteDnsRequestRecord(uint8_t* buffer, size_t size, const std::string& name,
                             uint16_t transaction);
size_t WriteDnsResultRecord(uint8_t* buffer, size_t size, uint32_t address, uint16_t transaction,
                            const std::string& name);

// The address of a type-2 record, 0 for anything else.
uint32_t ReadDnsAddressRecord(const uint8_t* buffer, size_t length);

struct DnsResultRecord {
  uint32_t address = 0;  // network order
  uint16_t transaction = 0;
  std::string name;
};
// A type-4 record of |length| received bytes: at least 9, the name's zero
// byte within them and the length byte (unsigned) equal to strlen + 8.
// False (with a line) otherwise.
bool ReadDnsResultRecord(const uint8_t* buffer, size_t length, DnsResultRecord* record);

// A question record as the service side reads it.
class DnsRequest {
 public:
  static constexpr size_t kNameSize = 512;

  DnsRequest();
  DnsRequest(const uint8_t* buffer, size_t size, const sockaddr_in& requester);
  virtual ~DnsRequest() = default;

  // Reads a type-1 or type-3 record. A wrong type leaves the request as it
  // was; a bad length keeps only the type; a name of 512 characters or
  // more, one without its zero byte inside the buffer, or a type-3 record
  // without both id bytes keeps only the type. False in each case.
  bool FromBuffer(const uint8_t* buffer, size_t size);
  // A non-empty ASCII name.
  virtual bool IsValid() const { return static_cast<int8_t>(name_[0]) > 0; }

  uint8_t type() const { return type_; }
  uint16_t transaction() const { return transaction_; }
  const char* name() const { return name_; }
  const sockaddr_in& requester() const { return requester_; }

 private:
  sockaddr_in requester_{};
  uint8_t type_ = kDnsName;
  uint16_t transaction_ = 0;
  char name_[kNameSize] = {};
};

}  // namespace net

#endif  // VPN_DNS_DNS_PROXY_RECORD_H_
