#include "preview/service.h"

#include "preview/direct.h"

namespace rovedizi::preview {

namespace asio = boost::asio;

PreviewServices::PreviewServices(asio::any_io_executor executor,
                                 std::shared_ptr<PreviewCatalog> catalog)
    : executor_(executor),
      catalog_(std::move(catalog)),
      tasks_(executor),
      tunnels_(executor),
      relays_(std::make_shared<util::TaskTracker>(executor)) {}

bool PreviewServices::start(DiscoveryOptions discovery, ListenerOptions listener,
                            std::optional<CoordinatorSettings> coordinator, PeerOptions peers) {
  if (started_.exchange(true)) return false;
  auto outbox = make_signal_outbox(executor_);
  auto connector = std::make_shared<EngineConnector>(catalog_, std::move(peers.logins));
  hub_ = std::make_shared<PeerHub>(executor_, catalog_->device_id(), outbox, connector,
                                   std::move(peers.hub));
  // Both ends of the local pair serve through the same connector as the other devices' links.
  auto own = new_local_pair(executor_, std::move(connector), local_pair_);
  tasks_.spawn(serve_local(catalog_, listener, hub_, own ? std::move(*own) : nullptr, relays_),
               "preview proxy listener");
  tasks_.spawn(scan(std::move(discovery), catalog_), "preview discovery");
  if (coordinator) {
    // Other devices are reachable only through the coordinator's signals.
    tunnels_.set_opener(direct_stream_opener(hub_));
    tasks_.spawn(run_coordinator_task(std::move(*coordinator), catalog_, hub_, std::move(outbox)),
                 "preview coordinator");
  } else {
    outbox->close();
  }
  return true;
}

asio::awaitable<void> PreviewServices::shutdown() {
  tasks_.close();
  tasks_.cancel();
  relays_->close();
  catalog_->clear();
  if (hub_) hub_->stop();
  co_await tunnels_.shutdown();
  co_await tasks_.wait();
  // The relays outlive the listener and end with this device's own multiplexer; any still
  // running once it has ended are cancelled.
  local_pair_.stop();
  relays_->cancel();
  co_await relays_->wait();
  if (hub_) co_await hub_->shutdown();
  catalog_->close();
}

}  // namespace rovedizi::preview
