/*
 * Passes connections to one process-wide function pointer, stored with release and loaded once
 * with acquire so a push sees what the installer wrote before it; while it is null, the reference
 * passed in is simply dropped.
 */
#include "transport/korvane_layer_one_direct_connection_if.h"

#include <atomic>
#include <utility>

namespace net {
namespace {

std::atomic<PendingDeleteDirectConnectionHook> g_pending_delete_hook{nullptr};

}  // namespace

void SetPushPendingDeleteDirectConnectionHook(PendingDeleteDirectConnectionHook hook) {
  g_pending_delete_hook.store(hook, std::memory_order_release);
}

void PushPendingDeleteDirectConnection(
    std::shared_ptr<KorvaneLayerOneDirectConnectionIf> connection) {
  PendingDeleteDirectConnectionHook hook = g_pending_delete_hook.load(std::memory_order_acquire);
  if (hook != nullptr) hook(std::move(connection));
}

}  // namespace net
