/*
 * Sends and receives test data over a proxied socket and reports each turn. StartSocketTest
 * collects the host id, servers and target, and RunSocketTest checks them, connects through the
 * first server and runs the turns on one descriptor. The turns stop early at the first error other
 * than "would block", and the descriptor is closed either way.
 */
#include "engine/app/socket_test.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "appsocket/korvane_socket5_proxy_client.h"
#include "base/logging.h"
#include "device/tolm_device_endpoint_imp.h"
#include "engine/registered_parameters.h"
#include "engine/util/tolm_socket_calls.h"

namespace oxa {

namespace {

// The proxy client takes host ids as dotted IPv4 texts.
std::string Dotted(uint32_t host_id) {
  in_addr address{htonl(host_id)};
  char text[INET_ADDRSTRLEN] = {};
  inet_ntop(AF_INET, &address, text, sizeof(text));
  return text;
}

bool WouldBlock(int error) { return error == EAGAIN || error == EWOULDBLOCK; }

}  // namespace

void StartSocketTest(int32_t turn_count) {
  // When the device lookup fails, |servers| stays empty and RunSocketTest logs that and returns.
  uint32_t host_id = 0;
  std::vector<L2TargetHost> targets;
  std::vector<uint32_t> servers;
  if (get_default_tolm_device_info(&host_id, &targets)) {
    for (const L2TargetHost& target : targets) servers.push_back(target.host_id);
  }
  RunSocketTest(turn_count, host_id, servers, param::test_socket_test_target().value());
}

void RunSocketTest(int32_t turn_count, uint32_t device_host_id,
                   const std::vector<uint32_t>& application_servers, int64_t target) {
  if (application_servers.empty()) {
    LOG(INFO) << "StartTest: no application server, the socket test is not run";
    return;
  }
  // The upper bound keeps the later cast to uint32_t from cutting the number; 2130706433
  // (0x7F000001) passes and means 127.0.0.1.
  if (target <= 0 || target > static_cast<int64_t>(UINT32_MAX)) {
    LOG(INFO) << "StartTest: test:socket_test_target not set, the socket test is not run";
    return;
  }
  net::KorvaneSocket5ProxyClient client(Dotted(device_host_id), Dotted(application_servers[0]));
  const int fd = client.CreateSocket(true);
  std::printf("fd = %d\n\n", fd);
  std::fflush(stdout);

  // The proxy server's record, readdressed to the target.
  sockaddr_in address{};
  int length = sizeof(address);
  // Fills |address| first; the lines below then overwrite family, address and port, so calling it
  // later would undo the readdressing.
  tolm_get_socket_proxy_server(fd, reinterpret_cast<sockaddr*>(&address), &length);
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(static_cast<uint32_t>(target));
  address.sin_port = htons(kSocketTestTargetPort);
  // A failed connect shows as failing turns.
  tolm_connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));

  char send_buffer[kSocketTestBufferSize];
  std::memset(send_buffer, 'a', sizeof(send_buffer));
  send_buffer[0] = 'x';
  send_buffer[sizeof(send_buffer) - 1] = 'y';
  char receive_buffer[kSocketTestBufferSize];
  int turns = 0;
  for (int turn = 1; turn <= turn_count; ++turn) {
    ++turns;
    std::memset(receive_buffer, 0, sizeof(receive_buffer));
    errno = 0;
    const int sent = tolm_send(fd, send_buffer, sizeof(send_buffer), 0);
    // Saved at once, because the printing below may change errno.
    int error = errno;
    std::printf("%d bytes Sent\n\n", sent);
    std::fflush(stdout);
    int received = -1;
    // A send that would block still gets its receive; any other send error skips it and leaves
    // |received| at -1.
    if (sent != -1 || WouldBlock(error)) {
      errno = 0;
      received = tolm_recv(fd, receive_buffer, sizeof(receive_buffer), 0);
      if (received == -1) error = errno;
    }
    LOG(INFO) << "StartTest turn " << turn << ": sent " << sent << " received " << received;
    // |error| holds the receive's errno if that failed, otherwise the send's. A send with EAGAIN
    // followed by a good receive goes on to the next turn, while a receive failing with ECONNRESET
    // ends the test. A receive of 0 bytes is not an error here.
    if ((sent == -1 || received == -1) && !WouldBlock(error)) {
      LOG(INFO) << "Test Error, nsent=" << sent << ", nrecv=" << received << ", errno=" << error;
      break;
    }
  }
  tolm_close(fd);
  LOG(INFO) << "StartTest done: " << turns << " turns";
}

}  // namespace oxa
