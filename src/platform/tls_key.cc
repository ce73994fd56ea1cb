/*
 * Keeps one pthread key per record, with the index doubling as its state: the sentinel means no
 * slot, and get, set and delete test for it before calling pthread.
 */
#include "platform/tls_key.h"

#include <pthread.h>

#include <cerrno>

namespace net {

namespace {

bool HasSlot(const TlsKey* key) { return key->index != TLS_OUT_OF_INDEXES; }

}  // namespace

int tls_key_create(TlsKey* key, TlsDestructor destructor) {
  pthread_key_t slot;
  const int rc = pthread_key_create(&slot, destructor);
  // Folds every failure other than EAGAIN into ENOMEM, so callers meet two error codes.
  if (rc != 0) return rc == EAGAIN ? EAGAIN : ENOMEM;
  key->index = static_cast<uint32_t>(slot);
  key->destructor = destructor;
  return 0;
}

void* tls_get_value(const TlsKey* key) {
  if (!HasSlot(key)) return nullptr;
  return pthread_getspecific(static_cast<pthread_key_t>(key->index));
}

int tls_set_value(const TlsKey* key, void* value) {
  if (!HasSlot(key)) return EINVAL;
  return pthread_setspecific(static_cast<pthread_key_t>(key->index), value);
}

int tls_key_delete(TlsKey* key) {
  if (!HasSlot(key)) return EINVAL;
  // Has to come before the free, because a deleted key can no longer be read.
  void* value = tls_get_value(key);
  const int rc = pthread_key_delete(static_cast<pthread_key_t>(key->index));
  if (rc != 0) return rc;
  const TlsDestructor destructor = key->destructor;
  // A freed slot may be handed to the next creator; this key must not read it.
  key->index = TLS_OUT_OF_INDEXES;
  key->destructor = nullptr;
  // pthread_key_delete runs no destructors itself, so values held by other threads are not
  // destroyed here.
  if (destructor != nullptr && value != nullptr) destructor(value);
  return 0;
}

std::ostream& operator<<(std::ostream& out, const TlsKey& key) {
  return out << key.index;
}

int CloseRealSocket(SOCKET s) { return closesocket(s); }

}  // namespace net
