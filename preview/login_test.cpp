#include "preview/login.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "preview/testing/run_scenario.h"
#include "util/testing/reserved_port.h"

namespace rovedizi::preview {
namespace {
namespace asio = boost::asio;
using asio::ip::tcp;

using testing::run_scenario;

// Whether a socket of this process listens on 127.0.0.1:`port`. Asked of the process's own
// descriptors, not by binding the port: another program may take a free port at any moment.
bool listening_here_on_v4(std::uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        address.sin_family != AF_INET)
      continue;
    int accepting = 0;
    socklen_t size = sizeof accepting;
    if (::getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &accepting, &size) != 0 || !accepting) continue;
    if (ntohs(address.sin_port) == port && ntohl(address.sin_addr.s_addr) == INADDR_LOOPBACK)
      return true;
  }
  return false;
}

// The host device's side, played here: a server that answers each connection's first line
// with "reached <service>" and then echoes, and an opener that connects to it, refusing when
// `refuse` is set. Services asked for are recorded.
struct Host {
  tcp::acceptor acceptor;
  std::vector<std::string> services;
  bool refuse = false;

  explicit Host(asio::any_io_executor executor)
      : acceptor(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0)) {}

  static asio::awaitable<void> serve(std::shared_ptr<Host> host) {
    for (;;) {
      auto [error, socket] =
          co_await host->acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (error) co_return;
      asio::co_spawn(
          host->acceptor.get_executor(),
          [](tcp::socket socket) -> asio::awaitable<void> {
            std::array<char, 4096> buffer;
            for (;;) {
              auto [read_error, size] = co_await socket.async_read_some(
                  asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
              if (read_error) co_return;
              co_await asio::async_write(socket, asio::buffer(buffer.data(), size),
                                         asio::as_tuple(asio::use_awaitable));
            }
          }(std::move(socket)),
          asio::detached);
    }
  }

  DeviceStreamOpener opener(std::shared_ptr<Host> self) {
    return
        [self](std::string device,
               std::string service) -> asio::awaitable<std::expected<DeviceStream, StreamError>> {
          self->services.push_back(device + " " + service);
          if (self->refuse) co_return std::unexpected(StreamError{StreamError::Case::Unavailable});
          tcp::socket socket(self->acceptor.get_executor());
          co_await socket.async_connect(self->acceptor.local_endpoint(), asio::use_awaitable);
          auto protocol = socket.local_endpoint().protocol();
          co_return DeviceStream(asio::generic::stream_protocol::socket(
              self->acceptor.get_executor(),
              asio::generic::stream_protocol(protocol.family(), protocol.protocol()),
              socket.release()));
        };
  }
};

// A free loopback port (on both addresses, as far as a probe can tell).
// Connects to the tunnel, writes `text` and reads the echo; nothing when the tunnel closes the
// connection instead.
asio::awaitable<std::optional<std::string>> round_trip(asio::ip::address address,
                                                       std::uint16_t port, std::string text) {
  tcp::socket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(tcp::endpoint(address, port), asio::use_awaitable);
  co_await asio::async_write(socket, asio::buffer(text), asio::use_awaitable);
  std::string got(text.size(), '\0');
  auto [error, size] =
      co_await asio::async_read(socket, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
  if (error) co_return std::nullopt;
  co_return got;
}

// Waits until this process no longer listens on 127.0.0.1:`port` (the tunnel let it go);
// false when it still does. Another program may take the freed port, so a connection to it
// says nothing.
asio::awaitable<bool> released_soon(std::uint16_t port) {
  co_return co_await testing::once([port] { return !listening_here_on_v4(port); });
}

TEST(SignInTunnels, ForwardsBothLoopbackAddressesToTheSignInService) {
  run_scenario([](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto host = std::make_shared<Host>(executor);
    asio::co_spawn(executor, Host::serve(host), asio::detached);
    SignInTunnels tunnels(executor);
    std::uint16_t port = util::testing::reserved_port();
    auto without = co_await tunnels.open("L1", "dev-b", port);
    EXPECT_EQ(without.error().which, TunnelError::Case::Unavailable);
    EXPECT_EQ(to_string(without.error()),
              "Direct connections to other devices aren't available yet — try again in a moment.");
    tunnels.set_opener(host->opener(host));

    auto opened = co_await tunnels.open("L1", "dev-b", port);
    if (!opened) throw std::runtime_error(to_string(opened.error()));
    EXPECT_EQ(tunnels.port("L1"), port);
    auto v4 = co_await round_trip(asio::ip::address_v4::loopback(), port, "GET /callback");
    EXPECT_EQ(v4, "GET /callback");
    auto v6 = co_await round_trip(asio::ip::address_v6::loopback(), port, "GET /again");
    EXPECT_EQ(v6, "GET /again");
    EXPECT_EQ(host->services.size(), 2u);
    EXPECT_EQ(host->services.at(0), "dev-b agent-login:L1");

    // Opening again, as every pending poll does, changes nothing.
    auto again = co_await tunnels.open("L1", "dev-b", port);
    EXPECT_TRUE(again.has_value());

    // A connection that cannot be forwarded is closed without a word; the tunnel stays.
    host->refuse = true;
    auto refused = co_await round_trip(asio::ip::address_v4::loopback(), port, "x");
    EXPECT_FALSE(refused);
    host->refuse = false;

    // Closing cuts the tunnel: nobody listens any more.
    tunnels.close("L1");
    EXPECT_FALSE(tunnels.port("L1"));
    // The listeners go as their tasks unwind: wait until a connection is refused.
    EXPECT_TRUE(co_await released_soon(port)) << "the port still accepts after close";
    co_await tunnels.shutdown();
    host->acceptor.close();
  });
}

TEST(SignInTunnels, OverlappingOpensShareOneTunnel) {
  run_scenario([](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto host = std::make_shared<Host>(executor);
    asio::co_spawn(executor, Host::serve(host), asio::detached);
    SignInTunnels tunnels(executor);
    tunnels.set_opener(host->opener(host));
    std::uint16_t port = util::testing::reserved_port();
    // The application's poll and a routed poll of the same sign-in, at once: both succeed, and
    // neither sees the other's listener as a port in use.
    std::vector<std::expected<void, TunnelError>> results;
    auto open_one = [&]() -> asio::awaitable<void> {
      results.push_back(co_await tunnels.open("L2", "dev-b", port));
    };
    using namespace std::chrono_literals;
    asio::co_spawn(executor, open_one(), asio::detached);
    asio::co_spawn(executor, open_one(), asio::detached);
    while (results.size() < 2) {
      asio::steady_timer tick(executor, 1ms);
      co_await tick.async_wait(asio::use_awaitable);
    }
    for (const auto& result : results) EXPECT_TRUE(result.has_value()) << to_string(result.error());
    EXPECT_EQ(tunnels.port("L2"), port);
    co_await tunnels.shutdown();
    host->acceptor.close();
  });
}

TEST(SignInTunnels, PortHeldByAnotherProgram) {
  run_scenario([](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto host = std::make_shared<Host>(executor);
    SignInTunnels tunnels(executor);
    tunnels.set_opener(host->opener(host));
    std::string in_use_suffix =
        " is already in use on this device, so the sign-in can't finish here. Quit whatever is "
        "using it and try again.";
    // Held on 127.0.0.1.
    tcp::acceptor v4(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::uint16_t port = v4.local_endpoint().port();
    EXPECT_TRUE(listening_here_on_v4(port));  // the check below sees a listener that is there
    auto held = co_await tunnels.open("L3", "dev-b", port);
    EXPECT_EQ(held.error().which, TunnelError::Case::PortInUse);
    EXPECT_EQ(to_string(held.error()), "Port " + std::to_string(port) + in_use_suffix);
    EXPECT_FALSE(tunnels.port("L3"));
    // Held on [::1] only.
    tcp::acceptor v6(executor);
    v6.open(tcp::v6());
    v6.set_option(asio::ip::v6_only(true));
    v6.bind(tcp::endpoint(asio::ip::address_v6::loopback(), 0));
    v6.listen();
    std::uint16_t port6 = v6.local_endpoint().port();
    auto held6 = co_await tunnels.open("L4", "dev-b", port6);
    EXPECT_EQ(held6.error().which, TunnelError::Case::PortInUse);
    EXPECT_EQ(to_string(held6.error()), "Port " + std::to_string(port6) + in_use_suffix);
    EXPECT_FALSE(tunnels.port("L4"));
    // And the IPv4 listener of the failed attempt was let go.
    EXPECT_FALSE(listening_here_on_v4(port6));
    co_await tunnels.shutdown();
  });
}

// Each case's text as the user reads it; a socket's error is kept whole and shown as it reads.
TEST(SignInTunnels, EachRefusalReadsAsItsText) {
  using Case = TunnelError::Case;
  const boost::system::error_code denied(EACCES, boost::system::system_category());
  const boost::system::error_code bad(EBADF, boost::system::system_category());
  struct Row {
    TunnelError error;
    std::string text;
  } rows[] = {
      {{Case::Unavailable},
       "Direct connections to other devices aren't available yet — try again in a moment."},
      {{Case::PortInUse, 8123},
       "Port 8123 is already in use on this device, so the sign-in can't finish here. Quit "
       "whatever is using it and try again."},
      {{Case::ListenFailed, 80, denied},
       "Could not listen on port 80 for the sign-in: " + denied.message()},
      {{Case::NoBoundPort, 80, bad}, bad.message()},
      {{Case::UnexpectedPort}, "The other device reported an unexpected sign-in port."},
  };
  for (const Row& row : rows) EXPECT_EQ(to_string(row.error), row.text);
}

// A listener whose lifetime has passed closes its port, though the tunnel was never closed.
TEST(SignInTunnels, AListenerPastItsLifetimeLetsItsPortGo) {
  run_scenario([](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto host = std::make_shared<Host>(executor);
    asio::co_spawn(executor, Host::serve(host), asio::detached);
    SignInTunnels tunnels(executor);
    tunnels.set_opener(host->opener(host));
    std::uint16_t port = util::testing::reserved_port();
    EXPECT_TRUE(
        (co_await tunnels.open("L6", "dev-b", port, std::chrono::milliseconds(20))).has_value());
    EXPECT_TRUE(co_await released_soon(port));
    co_await tunnels.shutdown();
    host->acceptor.close();
  });
}

TEST(SignInTunnels, AtMostEightConnectionsAtOnce) {
  run_scenario([](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto host = std::make_shared<Host>(executor);
    asio::co_spawn(executor, Host::serve(host), asio::detached);
    SignInTunnels tunnels(executor);
    tunnels.set_opener(host->opener(host));
    std::uint16_t port = util::testing::reserved_port();
    EXPECT_TRUE((co_await tunnels.open("L5", "dev-b", port)).has_value());
    std::vector<tcp::socket> held;
    for (int i = 0; i < 8; ++i) {
      tcp::socket socket(executor);
      co_await socket.async_connect(tcp::endpoint(asio::ip::address_v4::loopback(), port),
                                    asio::use_awaitable);
      co_await asio::async_write(socket, asio::buffer("hi", 2), asio::use_awaitable);
      std::array<char, 2> echo;
      co_await asio::async_read(socket, asio::buffer(echo), asio::use_awaitable);
      held.push_back(std::move(socket));
    }
    // The ninth is closed at once.
    auto ninth = co_await round_trip(asio::ip::address_v4::loopback(), port, "x");
    EXPECT_FALSE(ninth);
    // One ends; a new one is forwarded again.
    held.front().close();
    held.erase(held.begin());
    std::optional<std::string> later;
    for (int attempt = 0; attempt < 200 && !later; ++attempt) {
      later = co_await round_trip(asio::ip::address_v4::loopback(), port, "y");
    }
    EXPECT_EQ(later, "y");
    co_await tunnels.shutdown();
    host->acceptor.close();
  });
}

// The router's side of the relay steps, scripted: the replies the other device "sent", the
// cancels the relay sent back.
struct Script {
  std::vector<std::string> cancels;
  CancelRemote cancel() {
    return [this](std::string target, std::string login_id) -> asio::awaitable<void> {
      cancels.push_back(target + " " + login_id);
      co_return;
    };
  }
};

// A redirect URL's port as the agent-accounts reader gives it: here the number after
// "localhost:" and before "/callback".
std::optional<std::uint16_t> redirect_of(std::string_view url) {
  auto at = url.find("localhost:");
  if (at == std::string_view::npos) return std::nullopt;
  std::string digits(url.substr(at + 10, url.find('/', at + 10) - at - 10));
  return static_cast<std::uint16_t>(std::stoi(digits));
}

std::string url_for(std::uint16_t port) {
  return "https://auth.example/authorize?redirect_uri=http://localhost:" + std::to_string(port) +
         "/callback";
}

rpc::RpcReply value(std::string text) {
  return rpc::RpcReply::value(boost::json::parse(text));
}

std::string text_of(const rpc::RpcReply& reply) {
  if (reply.is_error()) return "error: " + std::get<rpc::RpcClientError>(reply.outcome).text();
  return boost::json::serialize(std::get<boost::json::value>(reply.outcome));
}

// Builds the call outside the awaiting coroutine: GCC 12 destroys temporaries made inside a
// co_await expression twice.
// Every argument is trivially destructible (or named by the caller) for the same reason.
asio::awaitable<rpc::RpcReply> relay(SignInTunnels& tunnels, std::string_view method,
                                     std::optional<std::string_view> login_id,
                                     std::string_view reply, Script& script) {
  std::optional<std::string> login;
  if (login_id) login = std::string(*login_id);
  rpc::RpcReply forwarded =
      reply.starts_with("error: ")
          ? rpc::RpcReply::error(rpc::RpcClientError::message(std::string(reply.substr(7))))
          : value(std::string(reply));
  return relay_sign_in_reply(tunnels, SignInRelayCall{"dev-b", std::string(method), login},
                             std::move(forwarded), redirect_of, script.cancel());
}

TEST(SignInRelay, StartAndPollOpenTheTunnelAndTheEndClosesIt) {
  run_scenario([](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto host = std::make_shared<Host>(executor);
    asio::co_spawn(executor, Host::serve(host), asio::detached);
    SignInTunnels tunnels(executor);
    tunnels.set_opener(host->opener(host));
    Script script;
    std::uint16_t port = util::testing::reserved_port();
    std::string start = R"({"loginId":"L7","url":")" + url_for(port) +
                        R"(","mode":"browser","callbackPort":)" + std::to_string(port) + "}";
    auto started = co_await relay(tunnels, "StartAgentLogin", std::nullopt, start, script);
    EXPECT_EQ(text_of(started), text_of(value(start)));
    EXPECT_EQ(tunnels.port("L7"), port);
    EXPECT_EQ(co_await round_trip(asio::ip::address_v4::loopback(), port, "GET /callback?code=1"),
              "GET /callback?code=1");

    // Pending polls keep it; "done" closes it.
    std::string pending = R"({"status":"pending","url":")" + url_for(port) +
                          R"(","callbackPort":)" + std::to_string(port) + "}";
    for (int i = 0; i < 3; ++i) {
      auto polled = co_await relay(tunnels, "PollAgentLogin", "L7", pending, script);
      EXPECT_EQ(text_of(polled), text_of(value(pending)));
    }
    EXPECT_EQ(tunnels.port("L7"), port);
    auto done = co_await relay(tunnels, "PollAgentLogin", "L7", R"({"status":"done"})", script);
    EXPECT_EQ(text_of(done), R"({"status":"done"})");
    EXPECT_FALSE(tunnels.port("L7"));

    // A poll that reports a port opens it too; a cancel closes it; a failed poll closes.
    auto reopened = co_await relay(tunnels, "PollAgentLogin", "L8", pending, script);
    EXPECT_EQ(text_of(reopened), text_of(value(pending)));
    EXPECT_EQ(tunnels.port("L8"), port);
    co_await relay(tunnels, "CancelAgentLogin", "L8", "null", script);
    EXPECT_FALSE(tunnels.port("L8"));
    EXPECT_TRUE(script.cancels.empty());
    co_await tunnels.shutdown();
    host->acceptor.close();
  });
}

TEST(SignInRelay, RefusedPortsCancelTheSignInOnTheOtherDevice) {
  run_scenario([](asio::any_io_executor executor) -> asio::awaitable<void> {
    auto host = std::make_shared<Host>(executor);
    SignInTunnels tunnels(executor);
    tunnels.set_opener(host->opener(host));
    std::uint16_t port = util::testing::reserved_port();
    tcp::acceptor holder(executor, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    std::uint16_t held = holder.local_endpoint().port();
    struct Case {
      std::string reply;
      std::string error;
    } cases[] = {
        // Below 1024.
        {R"({"loginId":"S1","mode":"browser","url":")" + url_for(1023) +
             R"(","callbackPort":1023})",
         std::string(kUnexpectedSignInPort)},
        // Not the URL's redirect port.
        {R"({"loginId":"S2","mode":"browser","url":")" + url_for(port) + R"(","callbackPort":)" +
             std::to_string(port == 65535 ? 65534 : port + 1) + "}",
         std::string(kUnexpectedSignInPort)},
        // Held by another program here.
        {R"({"loginId":"S4","mode":"browser","url":")" + url_for(held) + R"(","callbackPort":)" +
             std::to_string(held) + "}",
         "Port " + std::to_string(held) +
             " is already in use on this device, so the sign-in "
             "can't finish here. Quit whatever is using it and try "
             "again."},
    };
    Script script;
    for (const Case& c : cases) {
      auto started = co_await relay(tunnels, "StartAgentLogin", std::nullopt, c.reply, script);
      EXPECT_EQ(text_of(started), "error: " + c.error) << c.reply;
    }
    std::vector<std::string> expected{"dev-b S1", "dev-b S2", "dev-b S4"};
    EXPECT_EQ(script.cancels, expected);

    // The same refusal on a poll answers an error status instead.
    std::string pending = R"({"status":"pending","url":")" + url_for(held) +
                          R"(","callbackPort":)" + std::to_string(held) + "}";
    auto polled = co_await relay(tunnels, "PollAgentLogin", "S5", pending, script);
    EXPECT_EQ(text_of(polled), R"({"status":"error","message":"Port )" + std::to_string(held) +
                                   R"( is already in use on this device, so the sign-in can't )"
                                   R"(finish here. Quit whatever is using it and try again."})");
    EXPECT_EQ(script.cancels.back(), "dev-b S5");

    // Replies that name no port, and failed calls, go back unchanged and cancel nothing.
    std::size_t cancels = script.cancels.size();
    auto paste =
        co_await relay(tunnels, "StartAgentLogin", std::nullopt,
                       R"({"loginId":"S6","url":"https://x","mode":"paste-code"})", script);
    EXPECT_EQ(text_of(paste), R"({"loginId":"S6","url":"https://x","mode":"paste-code"})");
    // So do replies that do not read as a sign-in start (no URL, no known mode).
    for (const std::string& odd :
         {R"({"loginId":"S7","mode":"browser","callbackPort":)" + std::to_string(port) + "}",
          R"({"loginId":"S8","url":")" + url_for(port) + R"(","callbackPort":)" +
              std::to_string(port) + "}"}) {
      auto unread = co_await relay(tunnels, "StartAgentLogin", std::nullopt, odd, script);
      EXPECT_EQ(text_of(unread), odd);
    }
    auto failed =
        co_await relay(tunnels, "StartAgentLogin", std::nullopt, "error: no such harness", script);
    EXPECT_EQ(text_of(failed), "error: no such harness");
    EXPECT_EQ(script.cancels.size(), cancels);
    EXPECT_FALSE(tunnels.port("S6"));
    co_await tunnels.shutdown();
  });
}

TEST(SignInRelay, CallbackInfo) {
  EXPECT_FALSE(read_callback_info(value(R"({"message":"x"})")));
  EXPECT_FALSE(read_callback_info(value(R"({"status":1})")));
  EXPECT_FALSE(read_callback_info(value(R"({"status":"pending","callbackPort":70000})")));
  EXPECT_FALSE(read_callback_info(rpc::RpcReply::error(rpc::RpcClientError::message("x"))));
  auto info = read_callback_info(value(R"({"status":"pending","extra":1,"callbackPort":8080})"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->status, "pending");
  EXPECT_EQ(info->callback_port, std::optional<std::uint16_t>(8080));
}

}  // namespace
}  // namespace rovedizi::preview
