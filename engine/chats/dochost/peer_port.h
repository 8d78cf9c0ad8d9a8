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
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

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
  // The link to the device, an existing one or one dialled now; the link error's text when the
  // device cannot be reached.
  virtual boost::asio::awaitable<std::expected<std::shared_ptr<PeerChannel>, std::string>> link(
      std::string device_id) = 0;
  // Drops the cached link to the device, so that the next link() dials afresh.
  virtual void evict(const std::string& device_id) = 0;
};

}  // namespace rovedizi::dochost
