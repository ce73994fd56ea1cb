// VpnData: a block of bytes always held by shared reference; every VPN
// component that passes packet or stream bytes uses it.
#ifndef VPN_VPN_DATA_H_
#define VPN_VPN_DATA_H_

#include <cstdint>

namespace net {

class VpnData {
 public:
  // Allocates |length| bytes (contents undefined) and owns them.
  explicit VpnData(uint32_t length);
  // With |copy| set, allocates, copies and owns; otherwise refers to the
  // caller's bytes, which must outlive this object.
  VpnData(const void* data, uint32_t length, bool copy);
  virtual ~VpnData();
  VpnData(const VpnData&) = delete;
  VpnData& operator=(const VpnData&) = delete;

  uint8_t* data() const { return data_; }
  uint32_t length() const { return length_; }
  bool owns_data() const { return owns_data_; }

 private:
  uint8_t* data_;
  uint32_t length_;
  bool owns_data_;
};

}  // namespace net

#endif  // VPN_VPN_DATA_H_
