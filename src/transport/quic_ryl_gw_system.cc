/*
 * Keeps one front and one back gateway system for the process and opens listening endpoints on
 * them. A C-style entry parses the address, fetches the instance and reaches CreateEndPoint, which
 * asks the layer-one engine to listen, records the answer under a new number and, while relaying
 * is on, blocks until the relay connects or a stop is requested. InitGatewaySystem should come
 * first: without a layer-one engine CreateEndPoint logs an error and records a count of 0. The
 * endpoint table and its counter are shared under lock_.
 */
#include "transport/quic_ryl_gw_system.h"

#include <atomic>
#include <memory>
#include <vector>

#include "base/logging.h"
#include "engine/module_thread_manager.h"
#include "engine/registered_parameters.h"
#include "quic/core/ip_address_number.h"
#include "transport/quic_engine.h"

namespace net {

namespace {

std::atomic<QuicRylFrontGWSystem*> g_front{nullptr};
std::atomic<QuicRylBackGWSystem*> g_back{nullptr};
std::mutex& InstanceLock() {
  static auto* lock = new std::mutex;
  return *lock;
}

// Never destroyed: a loop thread may still use a gateway system at exit.
// Held by a shared reference that is never dropped, so posted work can hold
// it by weak reference like any socket system.
template <typename T>
T* Instance(std::atomic<T*>* slot, T* (*make)()) {
  // The common case takes no lock. The load is repeated under the lock because another thread may
  // have made the instance in between, so make() runs once for each slot.
  if (T* existing = slot->load()) return existing;
  std::lock_guard<std::mutex> lock(InstanceLock());
  if (T* existing = slot->load()) return existing;
  static auto* keep = new std::vector<std::shared_ptr<RylQuicSocketSystem>>;
  std::shared_ptr<T> made(make());
  keep->push_back(made);
  slot->store(made.get());
  return made.get();
}

bool ParseEndPoint(const char* address, uint16_t port, const char* entry, IPEndPoint* out) {
  IPAddressNumber number;
  // The null test comes first, so the parser sees only real strings. The output is written only on
  // success.
  if (address == nullptr || !ParseIPLiteralToNumber(address, &number)) {
    LOG(ERROR) << entry << ": \"" << (address != nullptr ? address : "")
               << "\" is not an IPv4 address";
    return false;
  }
  *out = IPEndPoint(number, port);
  return true;
}

}  // namespace

uint32_t QuicRylGWSystem::CreateEndPoint(const IPEndPoint& local, const char* trace_name) {
  if (oxa::GetModuleTraceSwitches().gateway_system.load() != 0) {
    VLOG(1) << trace_name << GetModeName();
  }
  int32_t count = 0;
  if (QuicEngine* engine = L1QuicEngine()) {
    count = engine->createServerEndPoint(local);
  } else {
    LOG(ERROR) << trace_name << ": gateway system not initialised";
  }
  uint32_t number;
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Counting up from 1 gives the first endpoint 2, then 3, and leaves 0 free as the failure
    // value of the address entries. An entry is stored even when nothing listens;
    // ServerEndPointCount then answers 0 for it.
    number = ++endpoint_counter_;
    endpoints_[number] = EndPointEntry{0, count};
  }
  // The wait has no upper bound, so it runs after lock_ is released; otherwise ServerEndPointCount
  // would block with it.
  if (oxa::param::system_relay_enabled().value() != 0) WaitForRelay();
  return number;
}

void QuicRylGWSystem::WaitForRelay() {
  QuicEngine* engine = L1QuicEngine();
  RylRelayIf* relay = engine != nullptr ? engine->relay_if() : nullptr;
  if (relay == nullptr) {
    LogNotBuilt("relay", "QuicRylGWSystem::CreateEndPoint");
    return;
  }
  // A negative answer means not connected yet. The timed wait doubles as the pause between tries
  // and ends early, with true, on RequestStop. Connect is tried before the stop is looked at, so
  // one try is made even after a stop.
  while (relay->Connect() < 0) {
    if (stop_.TimedWait(retry_interval_)) {
      LOG(ERROR) << "QuicRylGWSystem::CreateEndPoint: relay not connected";
      return;
    }
  }
}

void QuicRylGWSystem::RequestStop() { stop_.Signal(); }

int32_t QuicRylGWSystem::ServerEndPointCount(uint32_t number) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = endpoints_.find(number);
  return it == endpoints_.end() ? 0 : it->second.server_endpoint_count;
}

QuicRylFrontGWSystem* QuicRylFrontGWSystem::GetInstance() {
  return Instance<QuicRylFrontGWSystem>(&g_front, [] { return new QuicRylFrontGWSystem(); });
}

void QuicRylFrontGWSystem::init() {
  // The base class must be named here, because the static init() hides its init(mode).
  GetInstance()->RylQuicSocketSystem::init(RYL_FGW);
  oxa::channel::global_interface().PrintfFromTo(__FILE__, __LINE__, "main", "fgw",
                                                "QuicRylFrontGWSystem::init ok");
}

uint32_t QuicRylFrontGWSystem::createFgwEndPoint(const IPEndPoint& local) {
  return CreateEndPoint(local, "QuicRylFrontGWSystem::createFgwEndPoint");
}

bool QuicRylFrontGWSystem::HasInstanceForTest() { return g_front.load() != nullptr; }

QuicRylBackGWSystem* QuicRylBackGWSystem::GetInstance() {
  return Instance<QuicRylBackGWSystem>(&g_back, [] { return new QuicRylBackGWSystem(); });
}

void QuicRylBackGWSystem::init() {
  GetInstance()->RylQuicSocketSystem::init(RYL_BGW);
  LOG(INFO) << "QuicRylBackGWSystem::init ok";
}

uint32_t QuicRylBackGWSystem::createBgwEndPoint(const IPEndPoint& local) {
  return CreateEndPoint(local, "QuicRylFrontGWSystem::createFgwEndPoint");
}

bool QuicRylBackGWSystem::HasInstanceForTest() { return g_back.load() != nullptr; }

bool InitGatewaySystem(int32_t mode) {
  switch (mode) {
    case RYL_FGW:
      QuicRylFrontGWSystem::init();
      return true;
    case RYL_BGW:
      QuicRylBackGWSystem::init();
      return true;
    default:
      return false;
  }
}

uint32_t CreateFgwServerEndPoint(const char* address, uint16_t port) {
  IPEndPoint local;
  if (!ParseEndPoint(address, port, "CreateFgwServerEndPoint", &local)) return 0;
  return QuicRylFrontGWSystem::GetInstance()->createFgwEndPoint(local);
}

uint32_t CreateBgwServerEndPoint(const char* address, uint16_t port) {
  IPEndPoint local;
  if (!ParseEndPoint(address, port, "CreateBgwServerEndPoint", &local)) return 0;
  return QuicRylBackGWSystem::GetInstance()->createBgwEndPoint(local);
}

}  // namespace net
