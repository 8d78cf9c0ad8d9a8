#include "preview/listener.h"

#include <sys/socket.h>

#include <cerrno>

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "preview/connector.h"
#include "preview/registry_file.h"
#include "rpc/cloexec_socket.h"
#include "util/task_tracker.h"

namespace rovedizi::preview {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr int kBacklog = 128;

// A listener opened close-on-exec with address reuse, bound and listening.
std::expected<tcp::acceptor, boost::system::error_code> open_listener(
    const asio::any_io_executor& executor, const tcp::endpoint& endpoint) {
  boost::system::error_code ec;
  int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0)
    return std::unexpected(boost::system::error_code(errno, boost::system::system_category()));
  tcp::acceptor acceptor(executor);
  acceptor.assign(endpoint.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return std::unexpected(ec);
  }
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(kBacklog, ec);
  if (ec) return std::unexpected(ec);
  return acceptor;
}

struct Gate {
  std::size_t open = 0;
  std::size_t limit = 0;
};

asio::awaitable<void> connection_task(tcp::socket socket, std::shared_ptr<ProxyContext> context,
                                      std::shared_ptr<Gate> gate) {
  struct Release {
    std::shared_ptr<Gate> gate;
    ~Release() { --gate->open; }
  } release{gate};
  co_await serve_connection(std::move(socket), std::move(context));
}

// Accepts until the listener fails or the task is cancelled; connections past the gate's
// limit are closed unanswered.
asio::awaitable<void> accept_loop(tcp::acceptor& acceptor, std::shared_ptr<ProxyContext> context,
                                  std::shared_ptr<Gate> gate, util::TaskTracker& connections) {
  for (;;) {
    auto accepted = co_await rpc::accept_cloexec(acceptor);
    if (!accepted) {
      if (accepted.error() == asio::error::would_block ||
          accepted.error() == asio::error::try_again)
        continue;
      boost::system::error_code ignored;
      acceptor.close(ignored);
      co_return;
    }
    if (gate->open >= gate->limit) {
      boost::system::error_code ignored;
      accepted->close(ignored);
      continue;
    }
    ++gate->open;
    connections.spawn(connection_task(std::move(*accepted), context, gate),
                      "preview proxy connection");
  }
}

bool ipv6_missing(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         (ec.value() == EPROTONOSUPPORT || ec.value() == EAFNOSUPPORT ||
          ec.value() == EADDRNOTAVAIL);
}

}  // namespace

asio::awaitable<void> serve_local(std::shared_ptr<PreviewCatalog> catalog, ListenerOptions options,
                                  std::shared_ptr<PeerStreams> peers,
                                  std::shared_ptr<MuxConnection> own,
                                  std::shared_ptr<util::TaskTracker> relays) {
  using asio::experimental::awaitable_operators::operator&&;
  auto executor = co_await asio::this_coro::executor;
  StopToken own_pair;
  struct EndPair {
    StopToken token;
    ~EndPair() { token.stop(); }
  } end_pair{own_pair};
  if (!own) {
    auto made =
        new_local_pair(executor, std::make_shared<EngineConnector>(catalog, nullptr), own_pair);
    if (!made) {
      catalog->set_proxy_status(options.port, "Local previews could not listen on port " +
                                                  std::to_string(options.port) + ": " +
                                                  to_string(made.error()));
      co_return;
    }
    own = std::move(*made);
  }
  auto context = std::make_shared<ProxyContext>();
  context->catalog = catalog;
  context->own = std::move(own);
  context->peers = std::move(peers);
  context->head_limit = options.head_limit;
  context->relays = relays ? std::move(relays) : std::make_shared<util::TaskTracker>(executor);
  // A port another program holds is said once in the log; the status shows every attempt.
  bool warned = false;
  for (;;) {
    auto v4 = open_listener(executor, {asio::ip::make_address_v4("127.0.0.1"), options.port});
    boost::system::error_code failure;
    std::uint16_t port = 0;
    std::optional<tcp::acceptor> v6;
    if (!v4) {
      failure = v4.error();
    } else {
      port = v4->local_endpoint(failure).port();
      if (!failure) {
        auto opened = open_listener(executor, {asio::ip::make_address_v6("::1"), port});
        if (opened)
          v6.emplace(std::move(*opened));
        else if (!ipv6_missing(opened.error()))
          failure = opened.error();
      }
    }
    if (failure) {
      v4 = std::unexpected(failure);  // closes the IPv4 listener too
      std::string problem = "Local previews could not listen on port " +
                            std::to_string(options.port) + ": " + os_error_text(failure.value());
      if (!warned) {
        spdlog::warn("previews: {}; trying again every {} ms", problem, options.retry.count());
        warned = true;
      }
      catalog->set_proxy_status(options.port, std::move(problem));
      asio::steady_timer pause(executor, options.retry);
      co_await pause.async_wait(asio::use_awaitable);
      continue;
    }
    catalog->set_proxy_status(port, std::nullopt);
    auto gate = std::make_shared<Gate>();
    gate->limit = options.connections;
    util::TaskTracker connections(executor);
    try {
      if (v6)
        co_await (accept_loop(*v4, context, gate, connections) &&
                  accept_loop(*v6, context, gate, connections));
      else
        co_await accept_loop(*v4, context, gate, connections);
    } catch (...) {
      connections.close();
      connections.cancel();
      throw;
    }
    connections.close();
    co_await connections.wait();
    co_return;
  }
}

}  // namespace rovedizi::preview
