// The built-in socket test behind StartTest: a proxy-domain stream socket
// through the service's proxy to the test target (the run-time parameter
// test:socket_test_target, port 10089), then a number of 1024-byte send and
// receive turns. Runs on the caller's thread; reports on standard output and
// in the log.
#ifndef ENGINE_APP_SOCKET_TEST_H_
#define ENGINE_APP_SOCKET_TEST_H_

#include <cstdint>
#include <vector>

namespace oxa {

constexpr uint16_t kSocketTestTargetPort = 10089;
constexpr int kSocketTestBufferSize = 1024;

// Takes the device's host id and application servers from the default
// device endpoint.
void StartSocketTest(int32_t turn_count);

// The test itself, with what StartSocketTest gathered: the device's host id,
// its application servers (the first is the proxy) and the target's IPv4
// address as a host-order number (0: not set).
void RunSocketTest(int32_t turn_count, uint32_t device_host_id,
                   const std::vector<uint32_t>& application_servers, int64_t target);

}  // namespace oxa

#endif  // ENGINE_APP_SOCKET_TEST_H_
