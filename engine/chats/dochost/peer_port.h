#pragma once

// How the document host reaches another device of the account directly: over a peer link (a
// device-room link through the edge). The engine core
// implements the port over its device room and wires it into the host once the room exists;
// the relay delivery (relay_delivery.h) is its user. Tests give the host a fake.
//
// Engine-thread interfaces: every member is called on the host's executor.

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "engine/error/kept_error.h"

namespace rovedizi::dochost {

// How a call over a peer link ended without a reply.
struct PeerCallError {
  enum class Kind {
    TimedOut,  // no reply within the call's deadline
    Refused,   // the other engine's handler answered with an error (its text)
    Failed,    // the link failed (transport error or closed connection; its text)
  };
  Kind kind = Kind::Failed;
  std::string text;
};

// Why no link to a device was handed out: the links are stopping ("the engine is stopping"), or
// the device could not be reached (the link layer's own error, kept whole, is the text).
struct PeerLinkError {
  enum class Case { Stopping, Unreachable };
  Case which = Case::Unreachable;
  std::optional<engine::KeptError> cause;  // Unreachable: the dial's error
};

std::string to_string(const PeerLinkError& error);

// One link to one device.
class PeerChannel {
 public:
  virtual ~PeerChannel() = default;
  // One engine RPC call; its result JSON, or how it failed. A call with no reply within
  // `deadline` fails TimedOut (the call is abandoned).
  virtual boost::asio::awaitable<std::expected<boost::json::value, PeerCallError>> call(
      std::string method, boost::json::value params, std::chrono::seconds deadline) = 0;
};

// This engine's peer links.
class PeerPort {
 public:
  virtual ~PeerPort() = default;
  // Whether the links have been shut down (the engine is stopping): no link is handed out.
  virtual bool shut_down() const = 0;
  // The link to the device, an existing one or one dialled now; why not, otherwise.
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<PeerChannel>, PeerLinkError>> link(
      std::string device_id) = 0;
  // Drops the cached link to the device, so that the next link() dials afresh.
  virtual void evict(const std::string& device_id) = 0;
};

}  // namespace rovedizi::dochost
