#include "client/korvane_stun_client_factory.h"

#include <algorithm>
#include <mutex>

#include "base/logging.h"
#include "base/thread.h"
#include "client/korvane_stun_client.h"

namespace {

constexpr size_t kStunThreadStackSize = 128 * 1024;

struct FactorySlot {
  std::mutex mutex;
  std::shared_ptr<KorvaneSTUNClientFactory> factory;
};

// Never destroyed: a factory's threads must not be joined by a static
// destructor at process exit.
FactorySlot& Slot() {
  static FactorySlot* slot = new FactorySlot;
  return *slot;
}

struct StunThreads {
  std::mutex mutex;
  std::vector<std::shared_ptr<base::Thread>> threads;
};

// The process-wide "stunclient" threads, made on first need; never stopped
// or destroyed (the exit rule).
StunThreads& Threads() {
  static StunThreads* threads = new StunThreads;
  return *threads;
}

// The first |count| threads, started where missing; fewer when the system
// refuses one.
std::vector<std::shared_ptr<base::Thread>> TakeThreads(size_t count) {
  StunThreads& pool = Threads();
  std::lock_guard<std::mutex> guard(pool.mutex);
  while (pool.threads.size() < count) {
    auto thread = std::make_shared<base::Thread>("stunclient" + std::to_string(pool.threads.size()));
    base::Thread::Options options(base::MessageLoop::TYPE_DEFAULT, kStunThreadStackSize);
    if (!thread->StartWithOptions(options)) {
      LOG(ERROR) << "KorvaneSTUNClientFactory: cannot start " << thread->thread_name();
      break;
    }
    pool.threads.push_back(std::move(thread));
  }
  return {pool.threads.begin(), pool.threads.begin() + std::min(count, pool.threads.size())};
}

}  // namespace

KorvaneSTUNClientFactory::KorvaneSTUNClientFactory(int32_t thread_number,
                                                   const std::vector<std::string>& server_list,
                                                   uint16_t server_port)
    : server_addr_list_(server_list), server_port_(server_port) {
  LOG(INFO) << "KorvaneSTUNClientFactory::KorvaneSTUNClientFactory"
            << ", server_addr_list_ has " << server_addr_list_.size() << " addrs";
  for (size_t i = 0; i < server_addr_list_.size(); ++i)
    LOG(INFO) << "server_addr_list_[" << i << "]: " << server_addr_list_[i];
  CHECK(thread_number > 0);
  threads_ = TakeThreads(static_cast<size_t>(thread_number));
}

KorvaneSTUNClientFactory::~KorvaneSTUNClientFactory() = default;

std::shared_ptr<KorvaneSTUNClient> KorvaneSTUNClientFactory::CreateClient(const std::string& host) {
  if (threads_.empty()) {
    // Only when the system refused every thread: a resource fault, not a
    // broken caller.
    LOG(ERROR) << "KorvaneSTUNClientFactory::CreateClient: no stunclient thread";
    return nullptr;
  }
  const uint32_t index = (next_thread_.fetch_add(1) + 1) % threads_.size();
  return std::make_shared<KorvaneSTUNClient>(threads_[index], host, server_port_);
}

std::vector<std::string> KorvaneSTUNClientFactory::GetServerList() { return server_addr_list_; }

void SetSTUNClientFactory(std::shared_ptr<KorvaneSTUNClientFactory> factory) {
  std::shared_ptr<KorvaneSTUNClientFactory> previous;
  {
    std::lock_guard<std::mutex> guard(Slot().mutex);
    previous = std::move(Slot().factory);
    Slot().factory = std::move(factory);
  }
  // |previous| goes outside the lock.
}

std::shared_ptr<KorvaneSTUNClientFactory> GetSTUNClientFactory() {
  std::lock_guard<std::mutex> guard(Slot().mutex);
  return Slot().factory;
}
