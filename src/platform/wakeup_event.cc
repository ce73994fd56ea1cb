/*
 * Carries wake-ups between threads in the counter of a non-blocking eventfd: Signal adds one, and
 * one read in Reset takes the whole sum and returns it to zero.
 */
#include "platform/wakeup_event.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace platform {

WakeupEvent::WakeupEvent() : fd_(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC)) {}

WakeupEvent::~WakeupEvent() {
  if (fd_ >= 0) ::close(fd_);
}

bool WakeupEvent::Signal() {
  const uint64_t one = 1;
  for (;;) {
    if (::write(fd_, &one, sizeof(one)) == sizeof(one)) return true;
    if (errno == EINTR) continue;
    // A full counter is still readable: the wake-up is pending already.
    return errno == EAGAIN;
  }
}

bool WakeupEvent::Reset() {
  uint64_t value = 0;
  for (;;) {
    if (::read(fd_, &value, sizeof(value)) == sizeof(value)) return true;
    // EAGAIN ends here too: nothing was pending.
    if (errno != EINTR) return false;
  }
}

}  // namespace platform
