#pragma once

// The peer hub: this device's side of the negotiations that other devices start through the
// coordinator, and the one place the coordinator's outbox is written from.
//
// Negotiation rules (device ids compared byte-wise): the smaller id offers, so an "offer" is
// taken only from a smaller id, an "answer" only from a larger one, and "connect" (a request
// to start the offer) only from a larger one and without a description. A signal from this
// device's own id or with a session id outside 1 to 128 bytes is refused. Refusals are
// returned to the coordinator, which logs them at debug level; nothing is answered.
//
// Data-channel peers are not made yet: a signal that passes these checks is refused with
// "preview peer connections are not available".
//
// Engine-thread object.

#include <expected>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "preview/coordinator.h"

namespace rovedizi::preview {

// The refusal of a signal from `from` to `own`, or nothing when it may be acted on. Pure.
std::expected<void, std::string> check_signal(std::string_view own, std::string_view from,
                                              const Signal& signal);

class PeerHub : public SignalPeers {
 public:
  PeerHub(std::string device_id, std::shared_ptr<SignalOutbox> outbox);

  boost::asio::awaitable<std::expected<void, std::string>> handle_signal(std::string from,
                                                                         Signal signal) override;
  boost::asio::awaitable<void> forget_device(std::string device) override;
  boost::asio::awaitable<void> close_all_peers() override;

  const std::string& device_id() const { return device_id_; }
  const std::shared_ptr<SignalOutbox>& outbox() const { return outbox_; }

 private:
  const std::string device_id_;
  std::shared_ptr<SignalOutbox> outbox_;
};

}  // namespace rovedizi::preview
