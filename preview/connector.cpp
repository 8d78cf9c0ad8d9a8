#include "preview/connector.h"

#include <boost/asio.hpp>

#include "platform/listening_ports/listening_ports.h"
#include "preview/endpoint.h"
#include "preview/login_relay/login_relay.h"
#include "preview/registry_file.h"
#include "rpc/cloexec_socket.h"
#include "util/as_tuple.h"
#include "util/blocking.h"

namespace rovedizi::preview {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

std::string to_string(const ConnectError& error) {
  switch (error.which) {
    case ConnectError::Case::ServiceStopped:
      return "preview service stopped";
    case ConnectError::Case::ProcessChanged:
      return "preview process changed; waiting for rediscovery";
    case ConnectError::Case::Dial:
      return os_error_text(error.dial.value());
    case ConnectError::Case::SignIn:
      return error.sign_in ? to_string(*error.sign_in) : std::string();
  }
  return {};
}

namespace {

using util::kTuple;

asio::awaitable<std::expected<tcp::socket, boost::system::error_code>> dial(
    tcp::endpoint endpoint) {
  auto executor = co_await asio::this_coro::executor;
  auto socket = rpc::open_cloexec(executor, endpoint.protocol());
  if (!socket) co_return std::unexpected(socket.error());
  auto [error] = co_await socket->async_connect(endpoint, kTuple);
  if (error) co_return std::unexpected(error);
  co_return std::move(*socket);
}

// The first check of a service's process: a handle on it when one could be opened.
struct ProcessCheck {
  std::shared_ptr<const platform::listening_ports::ProcessWatch> watch;
  bool same = false;
};

}  // namespace

asio::awaitable<std::expected<tcp::socket, ConnectError>> connect_local_service(
    std::shared_ptr<PreviewCatalog> catalog, std::string id) {
  using Result = std::expected<tcp::socket, ConnectError>;
  const LocalService* local = catalog->find_local(id);
  if (!local) co_return std::unexpected(ConnectError{ConnectError::Case::ServiceStopped});
  const SocketAddress address = local->address;
  bool same = local->process && local->process->running();
  if (!local->process) {
    const std::uint32_t pid = local->pid;
    const std::uint64_t started_at = local->started_at;
    auto check = [pid, started_at] {
      ProcessCheck out;
      if (auto opened = platform::listening_ports::ProcessWatch::open(pid, started_at)) {
        out.watch =
            std::make_shared<const platform::listening_ports::ProcessWatch>(std::move(*opened));
        out.same = true;
      } else {
        out.same = platform::listening_ports::process_start_time(pid) == started_at;
      }
      return out;
    };
    auto checked = co_await util::run_blocking(check);
    same = checked.same;
    if (checked.watch) catalog->keep_process_watch(id, std::move(checked.watch));
  }
  if (!same) co_return std::unexpected(ConnectError{ConnectError::Case::ProcessChanged});
  auto dialling = dial(endpoint_of(address));
  auto dialled = co_await std::move(dialling);
  if (!dialled) co_return std::unexpected(ConnectError{ConnectError::Case::Dial, dialled.error()});
  co_return Result(std::move(*dialled));
}

EngineConnector::EngineConnector(std::shared_ptr<PreviewCatalog> catalog,
                                 std::shared_ptr<LoginRelayRegistry> logins)
    : catalog_(std::move(catalog)), logins_(std::move(logins)) {}

asio::awaitable<std::expected<tcp::socket, util::KeptError>> EngineConnector::connect_for_device(
    std::optional<std::string> device, std::string service) {
  using Result = std::expected<tcp::socket, util::KeptError>;
  auto failed = [](ConnectError error) {
    return std::unexpected(util::KeptError(std::move(error)));
  };
  std::optional<std::uint16_t> port;
  if (logins_) {
    auto resolved = logins_->handle_callback(device, service);
    if (auto* error = std::get_if<LoginRelayError>(&resolved))
      co_return failed(ConnectError{ConnectError::Case::SignIn, {}, *error});
    if (auto* found = std::get_if<std::uint16_t>(&resolved)) port = *found;
  } else if (service.starts_with(kLoginKeyPrefix)) {
    co_return failed(ConnectError{
        ConnectError::Case::SignIn, {}, LoginRelayError{LoginRelayError::Case::NoSignInWaiting}});
  }
  if (port) {
    auto v4 = dial(tcp::endpoint(asio::ip::address_v4::loopback(), *port));
    auto first = co_await std::move(v4);
    if (first) co_return Result(std::move(*first));
    auto v6 = dial(tcp::endpoint(asio::ip::address_v6::loopback(), *port));
    auto second = co_await std::move(v6);
    if (second) co_return Result(std::move(*second));
    co_return failed(ConnectError{ConnectError::Case::Dial, first.error()});
  }
  auto connecting = connect_local_service(catalog_, std::move(service));
  auto connected = co_await std::move(connecting);
  if (!connected) co_return failed(std::move(connected.error()));
  co_return Result(std::move(*connected));
}

}  // namespace rovedizi::preview
