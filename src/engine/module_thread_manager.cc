/*
 * Runs each module slot on a message-loop thread of its own and lets other code reach a module by
 * its id. StartThreads goes through the slots and publishes each thread's loop and task runner
 * under the ids the slot lists. The free lookup functions check an id and then read those tables
 * from the one shared manager, so the threads must be started before a lookup gives anything
 * useful. InitQuicModule is a separate start-up step: it turns on the trace switches and, in the
 * gateway modes, hands over to a hook that has to be set beforehand.
 */
#include "engine/module_thread_manager.h"

#include <algorithm>
#include <mutex>

#include "base/lazy_instance.h"
#include "base/logging.h"
#include "engine/registered_parameters.h"
#include "quic/core/quic_utils.h"
#include "quic/core/winsock_init.h"

namespace oxa {

ModuleThreadManager* CreateModuleThreadManager() { return new ModuleThreadManager(); }

namespace {

// Owns threads, so it is leaked on purpose: nothing joins them at exit.
std::atomic<uintptr_t> g_manager_state{0};

}  // namespace

ModuleThreadManager* ModuleThreadManager::GetInstance() {
  return base::internal::GetOrCreateLazyPointer<ModuleThreadManager>(
      &g_manager_state, [] { return CreateModuleThreadManager(); }, [] {});
}

void ModuleThreadManager::StartSlot(size_t index, const Slot& slot) {
  // Replacing the object stops and joins the thread that stood here.
  threads_[index] = std::make_unique<base::Thread>(slot.name);
  base::Thread::Options options(base::MessageLoop::TYPE_IO, kModuleThreadStackSize);
  if (!threads_[index]->StartWithOptions(options)) {
    // Without its module thread the engine cannot work at all.
    LOG(FATAL) << "module thread " << slot.name << " could not be started";
  }
  // A 0 is filler, which works because id 0 is MODULE_EPOLL and has no module thread. The first
  // client slot lists ids 2 and 3, so both get the same loop and runner.
  for (int32_t module : slot.modules) {
    if (module == 0) continue;
    runners_[module] = threads_[index]->task_runner();
    // Pairs with the acquire load in GetLoop: a thread that sees the new pointer also sees what
    // was written before this store.
    loops_[module].store(threads_[index]->message_loop(), std::memory_order_release);
  }
}

void ModuleThreadManager::StartThreads() {
  static constexpr Slot kClientSlots[] = {
      {"io_thread", {MODULE_IO_THREAD, MODULE_IO}},
      {"real_thread", {MODULE_REAL_THREAD, 0}},
      {"oxad_endpoint_thread", {MODULE_OXAD_ENDPOINT, 0}},
      {"oxad_prov_thread", {MODULE_OXAD_PROV, 0}},
      {"oxad_policy_handler_thread", {MODULE_OXAD_POLICY_HANDLER, 0}},
      {"oxad_policy_synchor_send_thread", {MODULE_OXAD_POLICY_SYNCHOR_SEND, 0}},
      {"oxad_policy_synchor_recv_thread", {MODULE_OXAD_POLICY_SYNCHOR_RECV, 0}},
  };
  for (size_t i = 0; i < std::size(kClientSlots); ++i) StartSlot(i, kClientSlots[i]);
  StartServerThreads();
}

void ModuleThreadManager::StartServerThreads() {
  static constexpr Slot kServerSlots[] = {
      {"oxas_endpoint_thread", {MODULE_OXAS_ENDPOINT, 0}},
      {"oxas_prov_thread", {MODULE_OXAS_PROV, 0}},
      {"oxas_status_reporter_thread", {MODULE_OXAS_STATUS_REPORTER, 0}},
  };
  // Continues after the seven client slots: i = 0..2 gives indexes 7, 8 and 9, the last of the
  // ten-entry table. A new client slot means changing this 7 and kThreadCount too.
  for (size_t i = 0; i < std::size(kServerSlots); ++i) StartSlot(7 + i, kServerSlots[i]);
}

base::MessageLoop* ModuleThreadManager::GetLoop(int32_t module) const {
  return loops_[module].load(std::memory_order_acquire);
}

std::shared_ptr<base::SingleThreadTaskRunner> ModuleThreadManager::GetTaskRunner(
    int32_t module) const {
  return runners_[module];
}

void StartModuleThreads() { ModuleThreadManager::GetInstance()->StartThreads(); }

namespace {
// The lookups use the id as a bare array index, so anything outside 1..11 must stop here.
void CheckModule(int32_t module) {
  CHECK(module != MODULE_EPOLL);
  CHECK(module != MODULE_MAX);
  CHECK(module > MODULE_EPOLL && module < MODULE_MAX) << "module id " << module;
}
}  // namespace

base::MessageLoop* GetModuleLoop(int32_t module) {
  CheckModule(module);
  return ModuleThreadManager::GetInstance()->GetLoop(module);
}

std::shared_ptr<base::SingleThreadTaskRunner> GetModuleTaskRunner(int32_t module) {
  CheckModule(module);
  return ModuleThreadManager::GetInstance()->GetTaskRunner(module);
}

bool IsOnModuleThread(int32_t module) {
  base::MessageLoop* loop = GetModuleLoop(module);
  // Before the threads start the loop is null, and the null test keeps that from matching a caller
  // that has no current loop either.
  return loop != nullptr && base::MessageLoop::current() == loop;
}

ModuleTraceSwitches& GetModuleTraceSwitches() {
  static ModuleTraceSwitches* const switches = new ModuleTraceSwitches;
  return *switches;
}

namespace {
std::atomic<GatewaySystemInitHook> g_gateway_init_hook{nullptr};
}  // namespace

void SetGatewaySystemInitHook(GatewaySystemInitHook hook) { g_gateway_init_hook.store(hook); }

bool InitQuicModule(int32_t mode) {
  static std::once_flag winsock_once;
  std::call_once(winsock_once, [] { net::EnsureWinsockInit(); });
  ModuleTraceSwitches& switches = GetModuleTraceSwitches();
  // The switches go on before the mode is looked at, so they stay on even when a gateway mode
  // returns false.
  switches.socket_system = 1;
  switches.quic_engine = 1;
  switches.layer_one_client = 1;
  switches.layer_two_client = 1;
  switches.gateway_system = 1;
  switch (mode) {
    case UE_MODE:
    case APP_MODE:
      return true;
    case RYL_FGW:
    case RYL_BGW:
      // Loaded once into a local, so the pointer tested is also the one called.
      if (GatewaySystemInitHook hook = g_gateway_init_hook.load()) return hook(mode);
      LOG(ERROR) << "InitQuicModule: " << (mode == RYL_FGW ? "front" : "back")
                 << " gateway system not available in this build";
      return false;
    default:
      CHECK(0 && "Work mode not supported");
      return false;
  }
}

std::string DumpMemoryForLog(const void* buffer, size_t length) {
  if (param::system_memory_dump().value() <= 0 || buffer == nullptr) return " NULL ";
  // A 200-byte buffer is cut to its first 64 bytes, while a 10-byte one is dumped whole.
  return net::QuicUtils::StringToHexASCIIDump(
      std::string_view(static_cast<const char*>(buffer), std::min<size_t>(length, 64)));
}

}  // namespace oxa
