// Per-thread keys: POSIX-style create/get/set/delete on a key record that its
// owner holds by value and creates once for every thread.
#ifndef PLATFORM_TLS_KEY_H_
#define PLATFORM_TLS_KEY_H_

#include <cstdint>
#include <ostream>

#include "platform/sockets.h"

namespace net {

// Index of a key that has no slot yet; owners test for it before creating.
inline constexpr uint32_t TLS_OUT_OF_INDEXES = 0xFFFFFFFF;

using TlsDestructor = void (*)(void* value);

struct TlsKey {
  uint32_t index = TLS_OUT_OF_INDEXES;
  // Run by tls_key_delete on the deleting thread's value, and when a thread
  // that holds a value ends.
  TlsDestructor destructor = nullptr;
};

// 0 on success (key then holds the slot and the destructor); EAGAIN (11) when
// the system has no free slot, ENOMEM (12) when it has no memory. On failure
// the key is left unchanged.
int tls_key_create(TlsKey* key, TlsDestructor destructor);
// The calling thread's value; null for a key without a slot or a thread that
// stored nothing.
void* tls_get_value(const TlsKey* key);
// 0, or the system error of the failed store (EINVAL for a key without slot).
int tls_set_value(const TlsKey* key, void* value);
// Frees the slot and then runs the destructor on the calling thread's value
// when both are present; the key reads as without slot afterwards. 0, or the
// system error of the failed free.
int tls_key_delete(TlsKey* key);

// Writes the slot index as a decimal number.
std::ostream& operator<<(std::ostream& out, const TlsKey& key);

// Closes a real (system) socket, as opposed to a pseudo descriptor of the low
// ports: closesocket's result, unchanged.
int CloseRealSocket(SOCKET s);

}  // namespace net

#endif  // PLATFORM_TLS_KEY_H_
