// The local import methods (LocalImportStatus, ImportLocalWorkspace) and the connectivity
// stream (WatchConnectivity). The import runs on the blocking pool; its progress items reach
// the stream as the run sends them, and a reader that stops reading only drops them.
#include <spdlog/spdlog.h>

#include <boost/asio/post.hpp>

#include <deque>
#include <memory>
#include <mutex>

#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/sync_status.h"
#include "engine/registry_replica/connectivity.h"
#include "engine/registry_replica/local_import.h"
#include "engine/registry_replica/registry_replica.h"
#include "util/blocking.h"
#include "util/notifier.h"

namespace rovedizi::dispatch {

namespace asio = boost::asio;
namespace json = boost::json;
using rpc::RpcClientError;
using rpc::RpcReply;

namespace {

RpcReply no_context() {
  return error_reply(EngineError::from(registry_replica::local_import::NoContext{}));
}

// Without an import service the reply is the NoContext error. Otherwise the status is read on the
// blocking pool, and the job holds its own shared pointer to the service for as long as it runs
// there.
asio::awaitable<RpcReply> local_import_status(Call call) {
  auto service = call.rpc->core().local_import;
  if (!service) co_return no_context();
  auto job = [service] { return registry_replica::local_import::status(*service); };
  auto result = co_await util::run_blocking(job);
  co_return record_reply(result);
}

// The items of one import on their way from the pool thread to the stream. The pool thread
// appends under the mutex and posts the wake-up; the stream reads on the engine thread.
struct ImportItems : std::enable_shared_from_this<ImportItems> {
  explicit ImportItems(asio::any_io_executor executor) : executor(executor), ready(executor) {}
  asio::any_io_executor executor;
  util::Notifier ready;  // engine thread only
  std::mutex mutex;
  std::deque<json::value> items;  // guarded by mutex
  bool done = false;              // guarded by mutex
  bool reader_gone = false;       // guarded by mutex

  // Once the stream is gone the item is dropped under the lock, so the queue does not grow with
  // nobody to read it. The import itself is not told and runs on.
  void push(json::value item) {
    {
      std::lock_guard lock(mutex);
      if (reader_gone) return;
      items.push_back(std::move(item));
    }
    wake();
  }
  // Sets only the flag: items still queued are delivered first, since next() looks at the queue
  // before it looks at `done`.
  void finish() {
    {
      std::lock_guard lock(mutex);
      done = true;
    }
    wake();
  }
  void wake() {
    // `ready` may be touched on the engine thread only, so the pool thread posts the notify
    // instead of calling it. The weak pointer lets a late wake-up find the items destroyed and do
    // nothing.
    asio::post(executor, [self = weak_from_this()] {
      if (auto items = self.lock()) items->ready.notify_all();
    });
  }
};

class ImportStream final : public rpc::RpcStream {
 public:
  ImportStream(EngineRpcPtr rpc, std::shared_ptr<ImportItems> items)
      : rpc_(std::move(rpc)), items_(std::move(items)) {}
  ~ImportStream() override {
    // Flag and queue change under one hold of the mutex, so no push can land between them and
    // leave an item behind. The running import shares the items, so they may outlive this stream.
    std::lock_guard lock(items_->mutex);
    items_->reader_gone = true;
    items_->items.clear();
  }
  asio::awaitable<std::optional<json::value>> next() override {
    // A wake-up carries no item, so the queue is looked at again after each one. Two pushes may
    // both be read without waiting; a wake-up left over then finds an empty queue and the loop
    // waits again.
    for (;;) {
      {
        std::lock_guard lock(items_->mutex);
        if (!items_->items.empty()) {
          json::value item = std::move(items_->items.front());
          items_->items.pop_front();
          co_return item;
        }
        if (items_->done) co_return std::nullopt;
      }
      // The lock's scope has closed before this wait. Held across it, the mutex would block the
      // pool thread's next push, the very thing waited for.
      co_await items_->ready.wait();
    }
  }

 private:
  // Not read in this class; it keeps the call's rpc handle for the life of the stream.
  EngineRpcPtr rpc_;
  std::shared_ptr<ImportItems> items_;
};

asio::awaitable<void> run_import(std::shared_ptr<registry_replica::LocalImportService> service,
                                 std::shared_ptr<ImportItems> items) {
  auto job = [service, items] {
    auto ran = registry_replica::local_import::run(
        *service, [&](json::value item) { items->push(std::move(item)); });
    if (!ran) {
      spdlog::error("local import failed error={}", engine::to_string(ran.error()));
      // A failure reaches the reader as a last ordinary item, the summary, and not as a stream
      // error.
      items->push(registry_replica::local_import::failed_summary(ran.error()));
    }
    // Needed after success and failure alike: without it a reader that has drained the queue would
    // wait forever.
    items->finish();
  };
  co_await util::run_blocking(job);
}

asio::awaitable<RpcReply> import_local_workspace(Call call) {
  auto& core = call.rpc->core();
  auto service = core.local_import;
  if (!service) co_return no_context();
  auto items = std::make_shared<ImportItems>(core.executor);
  // The run starts before its stream exists; items pushed meanwhile wait in the queue. A result of
  // 0 means the task was not taken on, so no stream is handed out.
  if (core.tasks.spawn(run_import(service, items), "local import") == 0) {
    co_return error_reply(EngineError::unavailable("engine is shutting down"));
  }
  co_return RpcReply::stream(std::make_unique<ImportStream>(std::move(call.rpc), items));
}

class ConnectivityRpcStream final : public rpc::RpcStream {
 public:
  ConnectivityRpcStream(EngineRpcPtr rpc, ConnectivityStream stream)
      : rpc_(std::move(rpc)), stream_(std::move(stream)) {}
  asio::awaitable<std::optional<json::value>> next() override { return stream_.next(); }

 private:
  EngineRpcPtr rpc_;
  ConnectivityStream stream_;
};

asio::awaitable<RpcReply> watch_connectivity(Call call) {
  auto& core = call.rpc->core();
  // Whether chat rooms exist is read once, as the stream opens.
  auto stream = ConnectivityStream::open(
      *core.chats, registry_replica::connectivity_inputs(core.chat_rooms != nullptr, core.host));
  co_return RpcReply::stream(
      std::make_unique<ConnectivityRpcStream>(std::move(call.rpc), std::move(stream)));
}

}  // namespace

void add_import_handlers(HandlerMap& map) {
  map.emplace("LocalImportStatus", local_import_status);
  map.emplace("ImportLocalWorkspace", import_local_workspace);
  map.emplace("WatchConnectivity", watch_connectivity);
}

}  // namespace rovedizi::dispatch
