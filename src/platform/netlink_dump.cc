/*
 * Runs one netlink dump to its end on a socket opened for that call alone: it sends the request,
 * then reads datagrams and hands the messages to the callback until NLMSG_DONE arrives. An error
 * answer or a failed read ends the dump early, and every return after the socket is opened closes
 * it first.
 */
#include "platform/netlink_dump.h"

#include <errno.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace platform {

bool NetlinkDump(uint16_t type, unsigned char family,
                 const std::function<void(nlmsghdr*)>& on_message, int* error) {
  int fd = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_ROUTE);
  if (fd < 0) {
    *error = errno;
    return false;
  }
  struct {
    nlmsghdr header;
    rtgenmsg body;
  } request{};
  request.header.nlmsg_len = sizeof(request);
  request.header.nlmsg_type = type;
  request.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  request.header.nlmsg_seq = 1;
  request.body.rtgen_family = family;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(fd, &request, sizeof(request), 0, reinterpret_cast<sockaddr*>(&kernel),
             sizeof(kernel)) < 0) {
    *error = errno;
    close(fd);
    return false;
  }
  // The headers handed to the callback point into this buffer, which the next recv overwrites, so
  // a callback must copy whatever it wants to keep.
  std::vector<char> buffer(32768);
  for (;;) {
    ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A dump ends with NLMSG_DONE; an empty read before it would spin for ever.
      *error = n < 0 ? errno : ENODATA;
      close(fd);
      return false;
    }
    int remaining = static_cast<int>(n);
    for (auto* header = reinterpret_cast<nlmsghdr*>(buffer.data()); NLMSG_OK(header, remaining);
         header = NLMSG_NEXT(header, remaining)) {
      if (header->nlmsg_type == NLMSG_DONE) {
        close(fd);
        return true;
      }
      if (header->nlmsg_type == NLMSG_ERROR) {
        // The kernel reports a negated errno, for example -1 for EPERM, so the sign is turned to
        // give the caller a plain errno value.
        auto* answer = static_cast<nlmsgerr*>(NLMSG_DATA(header));
        *error = -answer->error;
        close(fd);
        return false;
      }
      on_message(header);
    }
  }
}


}  // namespace platform
