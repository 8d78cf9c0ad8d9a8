// Links of an `mcp` process to the stand-in engine for the tools' tests: straight to its port, or
// through a relay in front of it that cuts the connection as a dropped network link would.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "mcp/engine/engine_link.h"
#include "mcp/tools/testing/stand_in_engine.h"
#include "rpc/cloexec_socket.h"
#include "util/task_tracker.h"

namespace rovedizi::mcp::tools::testing {

// A TCP relay in front of the engine. AtFirstFrame: it cuts its first connection when the client
// sends its first frame after the WebSocket upgrade, before the engine sees it; later
// connections pass. WhenTold: every connection passes until cut_now().
class CuttingRelay {
 public:
  enum class Cut { AtFirstFrame, WhenTold };

  CuttingRelay(boost::asio::io_context& io, std::uint16_t upstream, Cut cut = Cut::AtFirstFrame)
      : tasks_(io.get_executor()), upstream_(upstream), cut_(cut) {
    auto acceptor = rpc::listen_loopback(io.get_executor(), 0);
    if (!acceptor) return;
    port_ = acceptor->local_endpoint().port();
    tasks_.spawn(accept_loop(std::move(*acceptor)), "cutting relay");
  }
  std::uint16_t port() const { return port_; }

  // Ends every connection relayed so far, as a dropped network link would.
  void cut_now() {
    for (const auto& socket : sockets_) {
      boost::system::error_code ignored;
      socket->shutdown(Socket::shutdown_both, ignored);
      socket->close(ignored);
    }
  }

 private:
  using Socket = boost::asio::ip::tcp::socket;

  boost::asio::awaitable<void> accept_loop(boost::asio::ip::tcp::acceptor acceptor) {
    for (bool first = true;; first = false) {
      auto [accept_error, client] =
          co_await acceptor.async_accept(boost::asio::as_tuple(boost::asio::use_awaitable));
      if (accept_error) co_return;
      auto server = std::make_shared<Socket>(client.get_executor());
      const boost::asio::ip::tcp::endpoint engine(boost::asio::ip::address_v4::loopback(),
                                                  upstream_);
      auto [connect_error] =
          co_await server->async_connect(engine, boost::asio::as_tuple(boost::asio::use_awaitable));
      if (connect_error) co_return;
      auto near = std::make_shared<Socket>(std::move(client));
      sockets_.push_back(near);
      sockets_.push_back(server);
      tasks_.spawn(pump(near, server, first && cut_ == Cut::AtFirstFrame), "relay to the engine");
      tasks_.spawn(pump(server, near, false), "relay to the client");
    }
  }

  // Copies `from` to `to`; with `cut`, closes both at the first bytes after the upgrade request.
  static boost::asio::awaitable<void> pump(std::shared_ptr<Socket> from, std::shared_ptr<Socket> to,
                                           bool cut) {
    std::string seen;
    std::array<char, 4096> buffer;
    for (;;) {
      auto [read_error, n] = co_await from->async_read_some(
          boost::asio::buffer(buffer), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (read_error) break;
      if (cut && seen.find("\r\n\r\n") != std::string::npos) break;
      if (cut) seen.append(buffer.data(), n);
      auto [write_error, written] =
          co_await boost::asio::async_write(*to, boost::asio::buffer(buffer.data(), n),
                                            boost::asio::as_tuple(boost::asio::use_awaitable));
      if (write_error) break;
    }
    boost::system::error_code ignored;
    from->close(ignored);
    to->close(ignored);
  }

  util::TaskTracker tasks_;
  std::uint16_t upstream_;
  Cut cut_;
  std::vector<std::shared_ptr<Socket>> sockets_;
  std::uint16_t port_ = 0;
};

// A link of an `mcp` process on `io` with `token` (the stand-in engine's unless told), to `port`
// (the engine's or a relay's in front of it).
inline std::shared_ptr<engine::EngineLink> link_to(boost::asio::io_context& io, std::uint16_t port,
                                                   std::string token = StandInEngine::token()) {
  engine::LinkConfig config;
  config.port = port;
  config.data_dir = "/nonexistent";
  config.env = [token = std::move(token)](const std::string& name) -> std::optional<std::string> {
    if (name == "ROVEDIZI_IPC_TOKEN") return token;
    return std::nullopt;
  };
  return std::make_shared<engine::EngineLink>(io.get_executor(), std::move(config));
}

}  // namespace rovedizi::mcp::tools::testing
