#include "preview/login.h"

#include <array>

#include <boost/json.hpp>

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "util/notifier.h"

namespace rovedizi::preview {
namespace asio = boost::asio;
using asio::ip::tcp;

std::string to_string(const TunnelError& error) {
  using Case = TunnelError::Case;
  switch (error.which) {
    case Case::Unavailable:
      return "Direct connections to other devices aren't available yet — try again in a moment.";
    case Case::PortInUse:
      return "Port " + std::to_string(error.port) +
             " is already in use on this device, so the sign-in can't finish here. Quit whatever "
             "is using it and try again.";
    case Case::ListenFailed:
      return "Could not listen on port " + std::to_string(error.port) +
             " for the sign-in: " + error.io.message();
    case Case::NoBoundPort:
      return error.io.message();
    case Case::UnexpectedPort:
      return std::string(kUnexpectedSignInPort);
  }
  return {};
}

namespace {

constexpr std::size_t kCopyBuffer = 8192;

// Copies `from` to `to` until the end of input, then shuts down `to`'s writing side.
template <class From, class To>
asio::awaitable<void> copy_one_way(From& from, To& to) {
  std::array<char, kCopyBuffer> buffer;
  for (;;) {
    auto [read_error, size] =
        co_await from.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
    if (size > 0) {
      auto [write_error, written] = co_await asio::async_write(
          to, asio::buffer(buffer.data(), size), asio::as_tuple(asio::use_awaitable));
      if (write_error) co_return;
    }
    if (read_error) break;
  }
  boost::system::error_code ignored;
  to.shutdown(asio::socket_base::shutdown_send, ignored);
}

}  // namespace

// One tunnel: its listeners, the connections they forward, and the permits they share. Its
// tasks live in its own tracker, so closing the tunnel cancels exactly them.
struct SignInTunnels::Tunnel {
  explicit Tunnel(asio::any_io_executor executor) : tasks(executor) {}
  std::uint16_t port = 0;
  // Closed with the tunnel at once, so its port is free again when close() returns.
  std::vector<std::shared_ptr<tcp::acceptor>> acceptors;
  util::TaskTracker tasks;

  void stop() {
    boost::system::error_code ignored;
    for (auto& acceptor : acceptors) acceptor->close(ignored);
    tasks.close();
    tasks.cancel();
  }
};

// An open in progress; a second open of the same sign-in waits for its result.
struct SignInTunnels::Opening {
  explicit Opening(asio::any_io_executor executor) : done(std::move(executor)) {}
  std::optional<std::expected<void, TunnelError>> result;
  util::Notifier done;
};

SignInTunnels::SignInTunnels(asio::any_io_executor executor) : executor_(std::move(executor)) {}

SignInTunnels::~SignInTunnels() {
  for (auto& [id, tunnel] : tunnels_) tunnel->stop();
}

std::optional<std::uint16_t> SignInTunnels::port(const std::string& login_id) const {
  auto found = tunnels_.find(login_id);
  if (found == tunnels_.end()) return std::nullopt;
  return found->second->port;
}

void SignInTunnels::close(const std::string& login_id) {
  auto found = tunnels_.find(login_id);
  if (found == tunnels_.end()) return;
  found->second->stop();
  tunnels_.erase(found);
}

asio::awaitable<void> SignInTunnels::shutdown() {
  stopped_ = true;
  auto tunnels = std::move(tunnels_);
  tunnels_.clear();
  for (auto& [id, tunnel] : tunnels) tunnel->stop();
  for (auto& [id, tunnel] : tunnels) co_await tunnel->tasks.wait();
}

namespace {

// Forwards one accepted connection; `in_use` counts it until it ends.
asio::awaitable<void> forward_callback(tcp::socket connection, DeviceStreamOpener opener,
                                       std::string device, std::string service,
                                       std::shared_ptr<std::size_t> in_use) {
  struct Permit {
    std::shared_ptr<std::size_t> count;
    ~Permit() { --*count; }
  } permit{std::move(in_use)};
  // Named first: the call's by-value arguments must not live inside the co_await (g++ 12).
  auto opening = opener(std::move(device), std::move(service));
  auto opened = co_await std::move(opening);
  if (!opened) {
    spdlog::debug("preview: sign-in callback forward refused: error={}", to_string(opened.error()));
    co_return;
  }
  DeviceStream& stream = *opened;
  using namespace asio::experimental::awaitable_operators;
  co_await (copy_one_way(connection, stream) && copy_one_way(stream, connection));
}

asio::awaitable<void> accept_loop(std::shared_ptr<tcp::acceptor> acceptor, util::TaskTracker* tasks,
                                  std::shared_ptr<std::size_t> in_use, DeviceStreamOpener opener,
                                  std::string device, std::string service) {
  for (;;) {
    auto [error, connection] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
    if (error) co_return;
    if (*in_use >= kTunnelConnections) continue;  // the connection is closed at once
    ++*in_use;
    tasks->spawn(forward_callback(std::move(connection), opener, device, service, in_use),
                 "sign-in callback forward");
  }
}

// One listener: accepts until the tunnel is closed or its lifetime has passed. `tasks` is the
// tunnel's tracker, which runs this task and so outlives it.
asio::awaitable<void> listen(std::shared_ptr<tcp::acceptor> acceptor, util::TaskTracker* tasks,
                             std::shared_ptr<std::size_t> in_use, DeviceStreamOpener opener,
                             std::string device, std::string service,
                             std::chrono::milliseconds lifetime) {
  asio::steady_timer timer(acceptor->get_executor(), lifetime);
  using namespace asio::experimental::awaitable_operators;
  co_await (accept_loop(acceptor, tasks, std::move(in_use), std::move(opener), std::move(device),
                        std::move(service)) ||
            timer.async_wait(asio::as_tuple(asio::use_awaitable)));
  // Past its lifetime the port is let go at once: a late browser is refused, not left waiting.
  boost::system::error_code ignored;
  acceptor->close(ignored);
}

}  // namespace

asio::awaitable<std::expected<void, TunnelError>> SignInTunnels::open(
    std::string login_id, std::string device, std::uint16_t port,
    std::chrono::milliseconds lifetime) {
  using Result = std::expected<void, TunnelError>;
  using Case = TunnelError::Case;
  if (tunnels_.contains(login_id)) co_return Result{};
  if (auto found = opening_.find(login_id); found != opening_.end()) {
    auto opening = found->second;
    while (!opening->result) co_await opening->done.wait();
    co_return *opening->result;
  }
  if (stopped_ || !opener_) co_return std::unexpected(TunnelError{Case::Unavailable});
  auto opening = std::make_shared<Opening>(executor_);
  opening_[login_id] = opening;
  auto finish = [&](Result result) {
    opening->result = result;
    opening_.erase(login_id);
    opening->done.notify_all();
    return result;
  };

  auto bind = [&](const asio::ip::address& address, std::uint16_t at,
                  boost::system::error_code& error) {
    tcp::acceptor acceptor(executor_);
    tcp::endpoint endpoint(address, at);
    acceptor.open(endpoint.protocol(), error);
    if (error) return acceptor;
    boost::system::error_code ignored;
    if (address.is_v6()) acceptor.set_option(asio::ip::v6_only(true), ignored);
    // Connections of an earlier tunnel may linger in TIME_WAIT on this port; a listener of
    // another program still makes the bind fail.
    acceptor.set_option(tcp::acceptor::reuse_address(true), ignored);
    acceptor.bind(endpoint, error);
    if (error) return acceptor;
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    return acceptor;
  };
  boost::system::error_code error;
  tcp::acceptor v4 = bind(asio::ip::address_v4::loopback(), port, error);
  if (error == asio::error::address_in_use)
    co_return finish(std::unexpected(TunnelError{Case::PortInUse, port}));
  if (error) co_return finish(std::unexpected(TunnelError{Case::ListenFailed, port, error}));
  std::uint16_t bound = v4.local_endpoint(error).port();
  if (error) co_return finish(std::unexpected(TunnelError{Case::NoBoundPort, port, error}));
  std::optional<tcp::acceptor> v6;
  {
    boost::system::error_code v6_error;
    tcp::acceptor acceptor = bind(asio::ip::address_v6::loopback(), bound, v6_error);
    if (v6_error == asio::error::address_in_use) {
      co_return finish(std::unexpected(TunnelError{Case::PortInUse, port}));
    }
    if (!v6_error) v6.emplace(std::move(acceptor));
  }

  auto tunnel = std::make_shared<Tunnel>(executor_);
  tunnel->port = bound;
  // The permits in use, shared by both listeners of the tunnel.
  auto counter = std::make_shared<std::size_t>(0);
  std::string service = std::string(kSignInServicePrefix) + login_id;
  util::TaskTracker* tasks = &tunnel->tasks;
  tunnel->acceptors.push_back(std::make_shared<tcp::acceptor>(std::move(v4)));
  if (v6) tunnel->acceptors.push_back(std::make_shared<tcp::acceptor>(std::move(*v6)));
  for (const auto& acceptor : tunnel->acceptors) {
    tunnel->tasks.spawn(listen(acceptor, tasks, counter, opener_, device, service, lifetime),
                        "sign-in callback listener");
  }
  if (auto replaced = tunnels_.find(login_id); replaced != tunnels_.end()) {
    replaced->second->stop();
  }
  tunnels_[login_id] = tunnel;
  co_return finish(Result{});
}

namespace {

namespace json = boost::json;

std::optional<std::uint16_t> port_value(const json::value& value) {
  if (value.is_int64() && value.get_int64() >= 0 && value.get_int64() <= 65535) {
    return static_cast<std::uint16_t>(value.get_int64());
  }
  if (value.is_uint64() && value.get_uint64() <= 65535) {
    return static_cast<std::uint16_t>(value.get_uint64());
  }
  return std::nullopt;
}

// An optional text field: absent is nothing, a non-text value a malformed reply.
bool read_text(const json::object& object, std::string_view key, std::optional<std::string>& out) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr || value->is_null()) return true;
  if (!value->is_string()) return false;
  out = std::string(value->get_string());
  return true;
}

bool read_port(const json::object& object, std::optional<std::uint16_t>& out) {
  const json::value* value = object.if_contains("callbackPort");
  if (value == nullptr || value->is_null()) return true;
  out = port_value(*value);
  return out.has_value();
}

bool port_checks(const std::optional<std::uint16_t>& port, const std::optional<std::string>& url,
                 const RedirectPort& redirect_port) {
  if (!port || *port <= 1023 || !url) return false;
  std::optional<std::uint16_t> redirect = redirect_port(*url);
  return redirect && *redirect == *port;
}

}  // namespace

std::optional<CallbackInfo> read_callback_info(const rpc::RpcReply& reply) {
  if (!reply.is_value()) return std::nullopt;
  const json::object* object = std::get<json::value>(reply.outcome).if_object();
  if (object == nullptr) return std::nullopt;
  CallbackInfo info;
  std::optional<std::string> status;
  if (!read_text(*object, "status", status) || !status) return std::nullopt;
  info.status = std::move(*status);
  if (!read_text(*object, "message", info.message) || !read_text(*object, "url", info.url) ||
      !read_port(*object, info.callback_port)) {
    return std::nullopt;
  }
  return info;
}

asio::awaitable<rpc::RpcReply> relay_sign_in_reply(SignInTunnels& tunnels, SignInRelayCall call,
                                                   rpc::RpcReply reply, RedirectPort redirect_port,
                                                   CancelRemote cancel_remote) {
  if (call.method == "PollAgentLogin" && call.login_id) {
    std::optional<CallbackInfo> info = read_callback_info(reply);
    if (!info || info->status != "pending") {
      tunnels.close(*call.login_id);
      co_return reply;
    }
    if (!info->callback_port) co_return reply;
    std::expected<void, TunnelError> opened =
        std::unexpected(TunnelError{TunnelError::Case::UnexpectedPort});
    if (port_checks(info->callback_port, info->url, redirect_port)) {
      opened = co_await tunnels.open(*call.login_id, call.target, *info->callback_port);
    }
    if (opened) co_return reply;
    co_await cancel_remote(call.target, *call.login_id);
    json::object failed;
    failed["status"] = "error";
    failed["message"] = to_string(opened.error());
    co_return rpc::RpcReply::value(std::move(failed));
  }
  if (call.method == "StartAgentLogin") {
    if (!reply.is_value()) co_return reply;
    const json::object* object = std::get<json::value>(reply.outcome).if_object();
    if (object == nullptr) co_return reply;
    // Only a reply that reads as a sign-in start, with a port, opens a tunnel.
    std::optional<std::string> login_id, url, mode;
    std::optional<std::uint16_t> port;
    if (!read_text(*object, "loginId", login_id) || !login_id || !read_text(*object, "url", url) ||
        !url || !read_text(*object, "mode", mode) || (mode != "paste-code" && mode != "browser") ||
        !read_port(*object, port) || !port) {
      co_return reply;
    }
    std::expected<void, TunnelError> opened =
        std::unexpected(TunnelError{TunnelError::Case::UnexpectedPort});
    if (port_checks(port, url, redirect_port)) {
      opened = co_await tunnels.open(*login_id, call.target, *port);
    }
    if (opened) co_return reply;
    co_await cancel_remote(call.target, *login_id);
    co_return rpc::RpcReply::error(rpc::RpcClientError::message(to_string(opened.error())));
  }
  if ((call.method == "CancelAgentLogin" || call.method == "CompleteAgentLogin") && call.login_id) {
    tunnels.close(*call.login_id);
  }
  co_return reply;
}

}  // namespace rovedizi::preview
