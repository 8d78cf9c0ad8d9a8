/*
 * Opens the listening sockets and turns each accepted connection into a task of its own. Binding
 * prepares all the sockets before it starts an accept loop, so a failed bind leaves no loop
 * running. The accept loops belong to the listener's tracker and the connection tasks to the
 * host's, which is why stopping the listener leaves live sessions alone.
 */
#include "remote/link_host/listener.h"

#include <fcntl.h>
#include <spdlog/fmt/ranges.h>
#include <spdlog/spdlog.h>
#include <boost/asio.hpp>

#include "remote/link_host/connection.h"

namespace rovedizi::link_host {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

asio::awaitable<void> accept_loop(RemoteHostPtr host, std::shared_ptr<tcp::acceptor> acceptor) {
  for (;;) {
    auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) {
      if (ec == asio::error::operation_aborted) co_return;
      spdlog::warn("remote: accept failed error={}", ec.message());
      // Other errors, such as running out of file descriptors, can last a while; the pause keeps
      // the loop from spinning on them.
      asio::steady_timer pause(host->executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    boost::system::error_code peer_ec;
    const auto peer = socket.remote_endpoint(peer_ec);
    // A peer that has already gone may leave no address to check; the socket closes as this pass
    // ends.
    if (peer_ec) continue;
    const AddressKey key = address_key(peer.address());
    // Checked before a slot is requested, so a blocked address never takes one.
    if (host->tracker.is_blocked(key)) {
      spdlog::debug("remote: refusing a rate-limited address peer={}", endpoint_text(peer));
      continue;  // the socket closes as it leaves scope
    }
    auto slot = host->slots->admit(key);
    if (!slot) {
      spdlog::warn("remote: refusing a connection peer={} full={}", endpoint_text(peer),
                   slot_error_text(slot.error()));
      continue;
    }
    // Handshake messages and answers are small writes, each waited for by the other side:
    // none may sit waiting for the acknowledgement of the one before.
    boost::system::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    host->tasks.spawn(run_connection(host, std::move(socket), peer, std::move(*slot)),
                      "remote connection");
  }
}

}  // namespace

DirectLinkListener::DirectLinkListener(RemoteHostPtr host)
    : host_(std::move(host)), accepting_(host_->executor) {}

std::string to_string(const ListenError& error) {
  switch (error.which) {
    case ListenError::Case::NoInterface:
      return "no network interface matches the bind mode";
    case ListenError::Case::NotBound:
    case ListenError::Case::NoLocalAddress:
      return error.code.message();
  }
  return error.code.message();
}

std::expected<std::unique_ptr<DirectLinkListener>, ListenError> DirectLinkListener::bind(
    RemoteHostPtr host, const std::vector<address>& addresses, std::uint16_t port) {
  if (addresses.empty()) return std::unexpected(ListenError{ListenError::Case::NoInterface, {}});
  auto listener = std::make_unique<DirectLinkListener>(host);
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  boost::system::error_code last_error;
  // An address that fails is logged and skipped: with three addresses and one in use, the listener
  // starts on the other two.
  for (const auto& a : addresses) {
    auto acceptor = std::make_shared<tcp::acceptor>(host->executor);
    boost::system::error_code ec;
    const tcp::endpoint at(a, port);
    acceptor->open(at.protocol(), ec);
    // Each step runs only while ec is clear, so the first error is the one reported.
    if (!ec) {
      ::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
      acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    }
    // One IPv6 socket per address: "all" binds 0.0.0.0 and :: side by side on one port.
    if (!ec && a.is_v6()) acceptor->set_option(asio::ip::v6_only(true), ec);
    if (!ec) acceptor->bind(at, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
      spdlog::warn("remote: bind failed ip={} port={} error={}", a.to_string(), port, ec.message());
      last_error = ec;
      continue;
    }
    // With port 0 the first successful bind gets a port from the system, say 50123, and the
    // remaining addresses are then bound to 50123 as well.
    if (port == 0) port = acceptor->local_endpoint().port();
    acceptors.push_back(std::move(acceptor));
  }
  if (acceptors.empty())
    return std::unexpected(ListenError{ListenError::Case::NotBound, last_error});
  // An early return here drops the acceptors, which closes their sockets.
  for (const auto& acceptor : acceptors) {
    boost::system::error_code ec;
    const auto local = acceptor->local_endpoint(ec);
    if (ec) return std::unexpected(ListenError{ListenError::Case::NoLocalAddress, ec});
    listener->bound_.push_back(local);
  }
  spdlog::info("remote: Direct Link listening addrs={}",
               fmt::join(address_strings(listener->bound_), ","));
  // Each loop shares ownership of its acceptor, which keeps the socket open after this function
  // returns.
  for (auto& acceptor : acceptors) {
    listener->accepting_.spawn(accept_loop(host, acceptor), "remote accept");
  }
  return listener;
}

asio::awaitable<void> DirectLinkListener::stop() {
  accepting_.close();
  accepting_.cancel();
  // Once the loops have ended, their acceptors are released and the listening sockets close.
  co_await accepting_.wait();
}

}  // namespace rovedizi::link_host
