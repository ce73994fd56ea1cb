/*
 * Holds bytes either allocated here or borrowed, one flag deciding whether the destructor frees
 * them.
 */
#include "vpn/vpn_data.h"

#include <cstring>

namespace net {

VpnData::VpnData(uint32_t length)
    : data_(length ? new uint8_t[length] : nullptr), length_(length), owns_data_(true) {}

VpnData::VpnData(const void* data, uint32_t length, bool copy)
    : data_(nullptr), length_(length), owns_data_(copy) {
  if (copy) {
    data_ = length ? new uint8_t[length] : nullptr;
    // memcpy is skipped at length 0, where |data| may be null.
    if (length) std::memcpy(data_, data, length);
  } else {
    data_ = static_cast<uint8_t*>(const_cast<void*>(data));
  }
}

VpnData::~VpnData() {
  if (owns_data_) delete[] data_;
}

}  // namespace net
