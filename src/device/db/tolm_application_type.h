// The kind of an endpoint; it picks the database file prefix.
#ifndef DEVICE_DB_TOLM_APPLICATION_TYPE_H_
#define DEVICE_DB_TOLM_APPLICATION_TYPE_H_

#include <cstdint>

namespace oxa {

enum class TolmApplicationType : int32_t {
  Device = 0,
  AppServer = 1,
};

}  // namespace oxa

#endif  // DEVICE_DB_TOLM_APPLICATION_TYPE_H_
