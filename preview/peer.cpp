#include "preview/peer.h"

namespace rovedizi::preview {

std::expected<void, std::string> check_signal(std::string_view own, std::string_view from,
                                              const Signal& signal) {
  if (from == own || signal.session.empty() || signal.session.size() > 128)
    return std::unexpected("invalid preview pairing");
  if (signal.kind == "offer") {
    if (!(from < own)) return std::unexpected("invalid preview offer sender");
  } else if (signal.kind == "answer") {
    if (!(from > own)) return std::unexpected("invalid preview answer sender");
  } else if (signal.kind == "connect") {
    if (!(own < from) || signal.sdp) return std::unexpected("invalid preview initiator");
  } else {
    return std::unexpected("unknown preview signaling message");
  }
  return {};
}

PeerHub::PeerHub(std::string device_id, std::shared_ptr<SignalOutbox> outbox)
    : device_id_(std::move(device_id)), outbox_(std::move(outbox)) {}

boost::asio::awaitable<std::expected<void, std::string>> PeerHub::handle_signal(std::string from,
                                                                                Signal signal) {
  if (auto checked = check_signal(device_id_, from, signal); !checked)
    co_return std::unexpected(checked.error());
  // No peer is ever made, so no answer is awaited.
  if (signal.kind == "answer") co_return std::unexpected("unexpected preview answer");
  co_return std::unexpected("preview peer connections are not available");
}

boost::asio::awaitable<void> PeerHub::forget_device(std::string) { co_return; }

boost::asio::awaitable<void> PeerHub::close_all_peers() { co_return; }

}  // namespace rovedizi::preview
