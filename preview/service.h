#pragma once

// The preview services of one engine: the catalog, shared by every preview task and the
// WatchPreviews streams, and the preview tasks themselves, started once with the core and
// stopped at shutdown.
//
// Engine-thread object, created when the stores open and kept by the core until shutdown. Its
// task tracker is the preview shutdown signal: cancelling it ends every preview task.

#include <atomic>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "preview/catalog.h"
#include "preview/connector.h"
#include "preview/coordinator.h"
#include "preview/discovery.h"
#include "preview/listener.h"
#include "preview/login.h"
#include "preview/peer.h"
#include "util/task_tracker.h"

namespace rovedizi::preview {

// What the peer side is built from.
struct PeerOptions {
  HubSettings hub;
  // The waiting sign-ins whose callbacks other devices' streams may reach; none: none may.
  std::shared_ptr<LoginRelayRegistry> logins;
};

class PreviewServices {
 public:
  PreviewServices(boost::asio::any_io_executor executor, std::shared_ptr<PreviewCatalog> catalog);

  const std::shared_ptr<PreviewCatalog>& catalog() const { return catalog_; }

  // Makes the service connector and the peer hub, then starts the preview tasks the first
  // time, in order: the local proxy listener, discovery and, with coordinator settings, the
  // coordinator task (and the sign-in tunnels' direct stream opener); without them the signal
  // outbox is closed at once. Later calls start nothing and return false.
  bool start(DiscoveryOptions discovery, ListenerOptions listener = {},
             std::optional<CoordinatorSettings> coordinator = std::nullopt, PeerOptions peers = {});
  bool started() const { return started_.load(); }

  // The sign-in callback tunnels of this device (for sign-ins running on other devices).
  SignInTunnels& sign_in_tunnels() { return tunnels_; }

  // Cancels every preview task and sign-in tunnel, clears the catalog's other devices, waits
  // for the tasks, ends the local pair and with it the proxy's relays, closes every peer and
  // stops the WebRTC stack, and ends the snapshot channel, so WatchPreviews streams end.
  // Running it again does nothing.
  boost::asio::awaitable<void> shutdown();

 private:
  boost::asio::any_io_executor executor_;
  std::shared_ptr<PreviewCatalog> catalog_;
  std::atomic<bool> started_{false};
  util::TaskTracker tasks_;
  SignInTunnels tunnels_;
  std::shared_ptr<PeerHub> hub_;
  // Ends this device's own pair of multiplexers (the proxy's road to its own services).
  StopToken local_pair_;
  // The proxy's WebSocket and CONNECT relays; they end with the local pair.
  std::shared_ptr<util::TaskTracker> relays_;
};

}  // namespace rovedizi::preview
