#include "client/korvane_stun_client_factory.h"

#include <mutex>

#include "base/logging.h"
#include "base/thread.h"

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
  for (int32_t i = 0; i < thread_number; ++i) {
    auto thread = std::make_shared<base::Thread>("stunclient" + std::to_string(i));
    base::Thread::Options options(base::MessageLoop::TYPE_DEFAULT, kStunThreadStackSize);
    if (!thread->StartWithOptions(options)) {
      LOG(ERROR) << "KorvaneSTUNClientFactory: cannot start " << thread->thread_name();
      continue;
    }
    threads_.push_back(std::move(thread));
  }
}

KorvaneSTUNClientFactory::~KorvaneSTUNClientFactory() {
  for (auto& thread : threads_) thread->Stop();
}

std::vector<std::string> KorvaneSTUNClientFactory::GetServerList() { return server_addr_list_; }

void SetSTUNClientFactory(std::shared_ptr<KorvaneSTUNClientFactory> factory) {
  std::shared_ptr<KorvaneSTUNClientFactory> previous;
  {
    std::lock_guard<std::mutex> guard(Slot().mutex);
    previous = std::move(Slot().factory);
    Slot().factory = std::move(factory);
  }
  // |previous| goes (and joins its threads) outside the lock.
}

std::shared_ptr<KorvaneSTUNClientFactory> GetSTUNClientFactory() {
  std::lock_guard<std::mutex> guard(Slot().mutex);
  return Slot().factory;
}
