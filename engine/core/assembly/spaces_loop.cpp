/*
 * Runs the space service on a channel of its own, which a feed task fills from the registry
 * replica's list. Starting spawns the feed, then the service on the receiving end; stopping closes
 * the channel before it stops the service.
 */
#include "engine/core/assembly/spaces_loop.h"

#include <utility>
#include <vector>

#include "engine/checkouts/spaces/space_service.h"
#include "engine/registry_replica/registry_replica.h"

namespace rovedizi::engine {

namespace asio = boost::asio;

struct SpacesLoop {
  util::Watch<std::vector<registry::Space>> list;
  std::shared_ptr<spaces::SpaceService> service;
};

namespace {

// Copies each new spaces list of the host into the service's channel; closes it at the end.
asio::awaitable<void> feed_spaces(util::WatchReceiver<registry_replica::SpacesView> source,
                                  util::WatchSender<std::vector<registry::Space>> sink) {
  // Closes the channel however the coroutine ends, also when its frame is destroyed while it
  // waits.
  struct Closer {
    util::WatchSender<std::vector<registry::Space>>& sink;
    ~Closer() { sink.close(); }
  } closer{sink};
  for (;;) {
    // The current list is sent before the first wait, so the service need not wait for a change to
    // get it. A null view is skipped.
    if (const auto& view = source.borrow()) sink.send(*view);
    if (!co_await source.changed()) co_return;
  }
}

}  // namespace

void start_spaces_loop(const EngineCorePtr& core) {
  if (!core || core->spaces || !core->host) return;
  auto loop = std::make_shared<SpacesLoop>(
      SpacesLoop{util::make_watch(core->executor, std::vector<registry::Space>{}), nullptr});
  spaces::SpaceServiceConfig config;
  config.device_id = core->device_id();
  config.registry.shared = core->host->shared_registry();
  config.registry.notify_changed =
      [weak = std::weak_ptr<registry_replica::RegistryReplica>(core->host)] {
        if (auto host = weak.lock()) host->notify_changed();
      };
  core->tasks.spawn(feed_spaces(core->host->spaces(), loop->list.sender), "spaces feed");
  loop->service =
      spaces::SpaceService::start_service(core->executor, std::move(config), loop->list.receiver);
  core->spaces = std::move(loop);
}

asio::awaitable<void> stop_spaces_loop(EngineCorePtr core) {
  if (!core || !core->spaces) co_return;
  // Taken out of the core before the first wait, so a second stop finds nothing to do.
  auto loop = std::move(core->spaces);
  loop->list.sender.close();
  if (loop->service) co_await loop->service->stop();
}

}  // namespace rovedizi::engine
