#pragma once

// The Direct Link listener: one listening socket per selected address on one port, one accept
// task per socket; an accepted connection is admitted (not blocked, within the slots) and
// handed to its connection task. Engine-thread object.

#include <boost/asio/awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "remote/link_host/addresses.h"
#include "remote/link_host/host.h"
#include "util/task_tracker.h"

namespace rovedizi::link_host {

// Why the listener did not start: nothing to bind, or the socket's error of the last address
// that failed to bind or of a bound socket whose address could not be read.
struct ListenError {
  enum class Case {
    NoInterface,     // "no network interface matches the bind mode"
    NotBound,        // the last bind error's text
    NoLocalAddress,  // the socket's error text
  };
  Case which = Case::NoInterface;
  boost::system::error_code code;  // NotBound, NoLocalAddress
};

std::string to_string(const ListenError& error);

class DirectLinkListener {
 public:
  // Binds every address at `port` (0: the first bind picks one, the rest share it) and starts
  // the accept tasks.
  static std::expected<std::unique_ptr<DirectLinkListener>, ListenError> bind(
      RemoteHostPtr host, const std::vector<address>& addresses, std::uint16_t port);

  const std::vector<Endpoint>& bound() const { return bound_; }
  // Aborts the accept tasks and waits for them; live connections are the host's business.
  boost::asio::awaitable<void> stop();

  explicit DirectLinkListener(RemoteHostPtr host);

 private:
  RemoteHostPtr host_;
  std::vector<Endpoint> bound_;
  util::TaskTracker accepting_;
};

}  // namespace rovedizi::link_host
