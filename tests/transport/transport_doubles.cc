/*
 * Implements the scripted client endpoint, the journal's waiting read, the set of makers and the
 * loop helpers. Calls from the engine are journalled on the thread that makes them and answered
 * from a locked map of connection id to pseudo descriptor. Test commands go the other way: they
 * look up the descriptor, post to the pool loop it selects, and there call the engine's observer
 * or remove the client. A client therefore has to be created before a command names it, and
 * StartLoops brings up the pool those loops come from.
 */
#include "transport/transport_doubles.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "base/bind.h"
#include "base/waitable_event.h"
#include "engine/module_thread_manager.h"
#include "epoll/epoll_module.h"
#include "transport/connection_params.h"

namespace transport_test {

// Each round reads the matching calls afresh and then waits for the log to grow. When the deadline
// passes it returns what there is, which may be fewer than count, so the caller has to check the
// size.
std::vector<Call> Journal::WaitNamed(const std::string& name, size_t count,
                                     std::chrono::milliseconds deadline) {
  const auto until = std::chrono::steady_clock::now() + deadline;
  size_t seen = 0;
  for (;;) {
    std::vector<Call> named = Named(name);
    if (named.size() >= count || std::chrono::steady_clock::now() >= until) return named;
    // Wake on the next recorded call (or the deadline).
    seen = calls.size();
    calls.WaitFor(seen + 1, std::chrono::duration_cast<std::chrono::milliseconds>(
                                until - std::chrono::steady_clock::now()));
  }
}

std::string Journal::Names() {
  std::string out;
  for (const Call& c : All()) out += (out.empty() ? "" : " ") + c.name;
  return out;
}

uint64_t ScriptedClientEndpoint::createEndpoint(uint64_t connection_id,
                                                const net::IPEndPoint& local,
                                                const net::IPEndPoint& peer, int32_t direction,
                                                int32_t index) {
  Call call("createEndpoint");
  call.id = connection_id;
  call.local = local;
  call.remote = peer;
  call.a = direction;
  call.b = index;
  // Recorded before the refusals below, so a refused create is still visible in the journal.
  journal_->Add(call);
  if (journal_->refuse_create) return 0;
  if (engine_->layer() == 2 && journal_->refuse_layer_two_create) return 0;
  std::lock_guard<std::mutex> lock(lock_);
  // Creating the same id again replaces its descriptor, and with it possibly the loop its tasks
  // run on.
  clients_[connection_id] = next_fd_++;
  return connection_id;
}

int32_t ScriptedClientEndpoint::connect(uint64_t connection_id,
                                        const net::ClientConnectRequest& request) {
  Call call("connect");
  call.id = connection_id;
  call.request = request;
  journal_->Add(call);
  std::lock_guard<std::mutex> lock(lock_);
  // 0 means only that the request was taken. The outcome reaches the observer later, when the test
  // calls Result.
  return clients_.count(connection_id) != 0 ? 0 : net::kClientNotFound;
}

bool ScriptedClientEndpoint::FindClient(uint64_t connection_id, net::IPEndPoint* local) {
  std::lock_guard<std::mutex> lock(lock_);
  if (clients_.count(connection_id) == 0) return false;
  if (local != nullptr) *local = net::IPEndPoint();
  return true;
}

base::MessageLoop* ScriptedClientEndpoint::GetMessageLoopByConnectionId(uint64_t connection_id) {
  std::lock_guard<std::mutex> lock(lock_);
  auto it = clients_.find(connection_id);
  // This is the loop OnClientLoop posts to, so a caller can Drain it to wait for test commands.
  return it == clients_.end() ? nullptr : oxa::QuicThreadPoolGetMessageLoop(it->second);
}

bool ScriptedClientEndpoint::Reset(const char* name, uint64_t connection_id,
                                   const net::IPEndPoint& local, const net::IPEndPoint& remote) {
  Call call(name);
  call.id = connection_id;
  call.local = local;
  call.remote = remote;
  journal_->Add(call);
  // FindClient takes lock_ itself, and a std::mutex cannot be locked twice by one thread, so Reset
  // must not hold it here. An unknown client is refused whatever accept_resets says.
  if (!FindClient(connection_id, nullptr)) return false;
  return journal_->accept_resets.load();
}

void ScriptedClientEndpoint::SendProbeKeepAliveRequest(uint64_t connection_id) {
  Call call("SendProbeKeepAliveRequest");
  call.id = connection_id;
  journal_->Add(call);
}

void ScriptedClientEndpoint::RestartLayerOneByPassMode(uint64_t connection_id) {
  Call call("RestartLayerOneByPassMode");
  call.id = connection_id;
  journal_->Add(call);
}

void ScriptedClientEndpoint::SendDeleteClientRequest(uint64_t connection_id, int32_t cause) {
  Call call("SendDeleteClientRequest");
  call.id = connection_id;
  call.a = cause;
  journal_->Add(call);
  Remove(connection_id, cause);
}

void ScriptedClientEndpoint::Remove(uint64_t connection_id, int32_t cause) {
  {
    std::lock_guard<std::mutex> lock(lock_);
    // Removing an unknown or already removed client ends here, so the stop event is raised once at
    // most per client. The lock is released before the event goes out, which lets its receiver
    // call back into this endpoint.
    if (clients_.erase(connection_id) == 0) return;
  }
  if (cause == net::kCauseStoppedByUser) {
    // The host number is the upper half of the connection id: 0x0000000500000000 gives 5. The
    // event carries the address of this local, valid only during the call.
    int32_t host = static_cast<int32_t>(connection_id >> 32);
    engine_->observer()->GetSocketSystem()->CoordinateEngineEvent(
        engine_->layer(), engine_->layer(), net::IF_STOPPED_BY_USER, &host);
  }
}

void ScriptedClientEndpoint::OnClientLoop(uint64_t connection_id,
                                          std::function<void(int32_t fd)> task) {
  int32_t fd = 0;
  {
    std::lock_guard<std::mutex> lock(lock_);
    auto it = clients_.find(connection_id);
    // A failed assertion returns from this function only: nothing is posted, and the test command
    // that called it goes on.
    ASSERT_NE(it, clients_.end()) << "no client " << connection_id;
    fd = it->second;
  }
  // Like every cross-thread task, it does nothing once the socket system
  // (and this double with it) is gone.
  std::weak_ptr<net::RylQuicSocketSystem> life = engine_->container()->weak_from_this();
  oxa::QuicThreadPoolGetMessageLoop(fd)->PostTask(
      FROM_HERE, base::BindOnce(
                     [](const std::weak_ptr<net::RylQuicSocketSystem>& alive,
                        const std::function<void(int32_t)>& t, int32_t d) {
                       // The locked pointer is held while the task runs, so the system, its engine
                       // and this endpoint cannot be destroyed midway. That is what makes the raw
                       // pointers captured by the tasks usable.
                       if (auto keep = alive.lock()) t(d);
                     },
                     std::move(life), std::move(task), fd));
}

void ScriptedClientEndpoint::Result(uint64_t connection_id, bool success, int32_t error) {
  net::QuicEngine* engine = engine_;
  OnClientLoop(connection_id, [engine, connection_id, success, error](int32_t fd) {
    net::QuicEngineObserver* o = engine->observer();
    // The ue id is looked up when the task runs, not when the test gives the command, so it
    // reflects the observer's state at that moment.
    o->OnConnectionResultNotify(o->GetUeIdByConnectionID(engine->layer(), connection_id), 0, fd,
                                success, error);
  });
}

void ScriptedClientEndpoint::Timeout(uint64_t connection_id) {
  net::QuicEngine* engine = engine_;
  OnClientLoop(connection_id, [engine, connection_id](int32_t) {
    net::QuicEngineObserver* o = engine->observer();
    o->OnConnectionTimeoutNotify(o->GetUeIdByConnectionID(engine->layer(), connection_id));
  });
}

void ScriptedClientEndpoint::Close(uint64_t connection_id, int32_t reason) {
  net::QuicEngine* engine = engine_;
  OnClientLoop(connection_id, [this, engine, connection_id, reason](int32_t) {
    // The choice is made on the client's loop. For example, 79 notifies the observer and 80
    // removes the client.
    if (reason >= 80) {
      Remove(connection_id, reason);
      return;
    }
    net::QuicEngineObserver* o = engine->observer();
    // The observer is told, but the client stays in the map; it goes only through Remove.
    o->OnConnectionClosedNotify(o->GetUeIdByConnectionID(engine->layer(), connection_id), reason);
  });
}

void ScriptedClientEndpoint::ClosedSlot(uint64_t connection_id, int32_t reason) {
  net::QuicEngine* engine = engine_;
  OnClientLoop(connection_id, [engine, connection_id, reason](int32_t) {
    net::QuicEngineObserver* o = engine->observer();
    o->OnConnectionClosedNotify(o->GetUeIdByConnectionID(engine->layer(), connection_id), reason);
  });
}

void ScriptedClientEndpoint::SaveFailure(uint64_t connection_id) {
  net::QuicEngine* engine = engine_;
  OnClientLoop(connection_id, [engine, connection_id](int32_t) {
    net::QuicEngineObserver* o = engine->observer();
    o->OnSaveDBError(o->GetUeIdByConnectionID(engine->layer(), connection_id));
  });
}

// Every lambda shares ownership of the journal and passes it on to the doubles, so their
// destructors can still count after the test has let go of its own pointer.
net::TransportMakers DoubleMakers(std::shared_ptr<Journal> journal) {
  net::TransportMakers makers;
  makers.client_endpoint = [journal](net::QuicEngine* engine) {
    return std::make_unique<ScriptedClientEndpoint>(engine, journal);
  };
  makers.relay = [journal](net::QuicEngine*) {
    return net::MadeRelay{std::make_unique<ScriptedRelay>(journal), nullptr};
  };
  makers.tolm_low_port = [journal](net::RylQuicSocketSystem*) {
    return std::make_unique<RecordingLowPort>(journal);
  };
  makers.server_endpoint = [journal](net::QuicEngine*) {
    return std::make_unique<RecordingServerEndpoint>(journal);
  };
  makers.node_base = [journal](int32_t) {
    return net::MadeNodeBase{std::make_unique<RecordingNodeBase>(journal), nullptr};
  };
  makers.socket_manager = [journal](const char* name, net::tolmSocketBase*) {
    return std::make_unique<RecordingManager>(name, journal);
  };
  // Unlike the other doubles, the agent is made once and only lent out as a raw pointer. It lives
  // inside the lambda, so the pointer is good as long as some copy of these makers exists.
  auto agent = std::make_shared<RecordingAgent>(journal);
  makers.socket_agent = [agent] { return agent.get(); };
  return makers;
}

void StartLoops() {
  static std::once_flag once;
  // Later calls do nothing, and a caller arriving during the first one waits until the threads are
  // up.
  std::call_once(once, [] {
    oxa::StartModuleThreads();
    oxa::StartEpollModule({0, 0, 2});
  });
}

void Drain(base::MessageLoop* loop) {
  // GetMessageLoopByConnectionId gives null for a removed client, so its result can be passed on
  // unchecked.
  if (loop == nullptr) return;
  base::WaitableEvent done;
  // The event lives on this stack, which is fine because the function stays here until the task
  // has signalled it. Calling Drain from the loop itself would block for good, as the task could
  // never run.
  loop->PostTask(FROM_HERE, base::BindOnce([](base::WaitableEvent* e) { e->Signal(); }, &done));
  done.Wait();
}

}  // namespace transport_test
