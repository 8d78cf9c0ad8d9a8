#include "preview/service.h"

namespace rovedizi::preview {

namespace asio = boost::asio;

PreviewServices::PreviewServices(asio::any_io_executor executor,
                                 std::shared_ptr<PreviewCatalog> catalog)
    : executor_(executor), catalog_(std::move(catalog)), tasks_(executor), tunnels_(executor) {}

bool PreviewServices::start(DiscoveryOptions discovery, ListenerOptions listener,
                            std::optional<CoordinatorSettings> coordinator) {
  if (started_.exchange(true)) return false;
  auto outbox = make_signal_outbox(executor_);
  hub_ = std::make_shared<PeerHub>(catalog_->device_id(), outbox);
  tasks_.spawn(serve_local(catalog_, listener), "preview proxy listener");
  tasks_.spawn(scan(std::move(discovery), catalog_), "preview discovery");
  if (coordinator) {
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
  catalog_->clear();
  co_await tunnels_.shutdown();
  co_await tasks_.wait();
  catalog_->close();
}

}  // namespace rovedizi::preview
