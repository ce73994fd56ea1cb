// Module threads: each long-lived component of the engine runs on the message
// loop of its module, named by a small integer id. InitEngine starts the ten
// threads once; they live until the process exits (they are never joined:
// nothing may join threads while the process exits).
//
// The same file sets the process up for a work mode and carries the epoll
// module's start-up wrapper.
#ifndef ENGINE_MODULE_THREAD_MANAGER_H_
#define ENGINE_MODULE_THREAD_MANAGER_H_

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/message_loop.h"
#include "base/thread.h"

namespace oxa {

enum ModuleId : int32_t {
  MODULE_EPOLL = 0,  // the epoll loops: not a module thread
  MODULE_REAL_THREAD = 1,
  MODULE_IO_THREAD = 2,  // shares its loop with MODULE_IO
  MODULE_IO = 3,
  MODULE_OXAD_ENDPOINT = 4,
  MODULE_OXAD_PROV = 5,
  MODULE_OXAD_POLICY_HANDLER = 6,
  MODULE_OXAD_POLICY_SYNCHOR_SEND = 7,
  MODULE_OXAD_POLICY_SYNCHOR_RECV = 8,
  MODULE_OXAS_ENDPOINT = 9,
  MODULE_OXAS_PROV = 10,
  MODULE_OXAS_STATUS_REPORTER = 11,
  MODULE_MAX = 12,
};

// Stack of every module thread.
constexpr size_t kModuleThreadStackSize = 128 * 1024;

class ModuleThreadManager {
 public:
  // Built on first use, never destroyed (its threads run until exit).
  static ModuleThreadManager* GetInstance();

  // Creates and starts the seven client threads, then the three server
  // threads. A repeated call replaces (stops and joins) the old threads.
  void StartThreads();
  void StartServerThreads();

  // Null before StartThreads. |module| must be 1..11.
  base::MessageLoop* GetLoop(int32_t module) const;
  std::shared_ptr<base::SingleThreadTaskRunner> GetTaskRunner(int32_t module) const;

 private:
  ModuleThreadManager() = default;
  friend ModuleThreadManager* CreateModuleThreadManager();

  struct Slot {
    const char* name;
    int32_t modules[2];  // second entry 0 when one module only
  };
  void StartSlot(size_t index, const Slot& slot);

  static constexpr size_t kThreadCount = 10;
  std::unique_ptr<base::Thread> threads_[kThreadCount];
  std::atomic<base::MessageLoop*> loops_[MODULE_MAX] = {};
  std::shared_ptr<base::SingleThreadTaskRunner> runners_[MODULE_MAX];
};

void StartModuleThreads();
// Invariant: |module| is neither MODULE_EPOLL nor MODULE_MAX (nor outside).
base::MessageLoop* GetModuleLoop(int32_t module);
// The posting end of the module's loop; it stays valid for the process.
std::shared_ptr<base::SingleThreadTaskRunner> GetModuleTaskRunner(int32_t module);
bool IsOnModuleThread(int32_t module);

// Work modes of the socket system.
enum WorkMode : int32_t { UE_MODE = 0, APP_MODE = 1, RYL_FGW = 2, RYL_BGW = 3, WORK_MODE_MAX = 4 };

// Byte flags that gate verbose lines of the socket system, the QUIC engine,
// the two client engines and the gateway systems; InitQuicModule sets them.
struct ModuleTraceSwitches {
  std::atomic<uint8_t> socket_system{0};
  std::atomic<uint8_t> quic_engine{0};
  std::atomic<uint8_t> layer_one_client{0};
  std::atomic<uint8_t> layer_two_client{0};
  std::atomic<uint8_t> gateway_system{0};
};
ModuleTraceSwitches& GetModuleTraceSwitches();

// The start-up of the gateway systems for modes 2 and 3, set by the program
// that carries them (this library does not link the transport).
using GatewaySystemInitHook = bool (*)(int32_t mode);
void SetGatewaySystemInitHook(GatewaySystemInitHook hook);

// Sets the process up for |mode|. Modes 0 and 1 need nothing more; the
// gateway modes run the gateway systems' start-up through the hook, and
// without one log and return false. Any other mode is an invariant failure.
bool InitQuicModule(int32_t mode);

// The hex and text dump of the first min(length, 64) bytes while
// system:memory_dump is on, else " NULL ".
std::string DumpMemoryForLog(const void* buffer, size_t length);

// StartEpollModule and the other loop-pool wrappers: epoll/epoll_module.h.

// Abstract base of a module object (the network engine implements it).
class ModuleInterface {
 public:
  virtual ~ModuleInterface() = default;
  virtual void Start() {}
  virtual void Initialize() = 0;
};

}  // namespace oxa

#endif  // ENGINE_MODULE_THREAD_MANAGER_H_
