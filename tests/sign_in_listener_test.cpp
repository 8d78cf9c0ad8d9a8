// The product sign-in's loopback listener against a crowd of connections that each send a byte
// of a request head now and then and never finish it, and against browsers whose reads fail:
// what the engine holds, what it logs, and that the calls and the redirect are answered after.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include "tests/testing/account_engine.h"
#include "util/http/callback_server.h"

namespace rovedizi::tests {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using tcp = asio::ip::tcp;

// Connections that each write one byte of a head that never ends, `every` apart, driven on a
// thread of their own; each counts itself closed once the server ends it.
class Tricklers {
 public:
  Tricklers(std::uint16_t port, std::size_t count, std::chrono::milliseconds every) {
    const tcp::endpoint at(asio::ip::make_address("127.0.0.1"), port);
    for (std::size_t i = 0; i < count; ++i) asio::co_spawn(io_, trickle(at, every), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
  }
  ~Tricklers() {
    io_.stop();
    thread_.join();
  }
  std::size_t connected() const { return connected_; }
  std::size_t failed() const { return failed_; }
  std::size_t closed() const { return closed_; }

 private:
  asio::awaitable<void> trickle(tcp::endpoint at, std::chrono::milliseconds every) {
    using asio::experimental::awaitable_operators::operator||;
    tcp::socket socket(co_await asio::this_coro::executor);
    auto [connect_ec] = co_await socket.async_connect(at, asio::as_tuple(asio::use_awaitable));
    if (connect_ec) {
      ++failed_;
      co_return;
    }
    ++connected_;
    co_await (watch(socket) || write(socket, every));
    ++closed_;
  }
  static asio::awaitable<void> watch(tcp::socket& socket) {
    char piece[256];
    for (;;) {
      auto [ec, n] =
          co_await socket.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
    }
  }
  static asio::awaitable<void> write(tcp::socket& socket, std::chrono::milliseconds every) {
    const std::string head = "GET /callback?state=s HTTP/1.1\r\nX-Pad: ";
    asio::steady_timer pause(socket.get_executor());
    for (std::size_t i = 0;; ++i) {
      const char byte = i < head.size() ? head[i] : 'a';
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(&byte, 1),
                                                asio::as_tuple(asio::use_awaitable));
      (void)n;
      if (ec) co_return;
      pause.expires_after(every);
      co_await pause.async_wait(asio::as_tuple(asio::use_awaitable));
    }
  }

  asio::io_context io_;
  std::thread thread_;
  std::atomic<std::size_t> connected_{0};
  std::atomic<std::size_t> failed_{0};
  std::atomic<std::size_t> closed_{0};
};

std::size_t open_descriptors(pid_t pid) {
  std::size_t count = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++count;
  return count;
}

// The crowd needs a descriptor per connection on this side: `wanted` of them, or as many as
// the hard limit leaves room for beside `spare` others. Returns the crowd's size.
std::size_t raise_descriptor_limit(std::size_t wanted, std::size_t spare) {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  const rlim_t room = limit.rlim_max > spare ? limit.rlim_max - spare : 0;
  const std::size_t crowd = std::min<std::size_t>(wanted, room);
  if (limit.rlim_cur < crowd + spare) {
    limit.rlim_cur = crowd + spare;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  }
  return crowd;
}

std::uint16_t sign_in_port(const std::string& reply) {
  const std::string url(json::parse(reply).as_object()["url"].as_string());
  std::smatch match;
  if (!std::regex_search(url, match,
                         std::regex("redirect_uri=http%3A%2F%2F127\\.0\\.0\\.1%3A([0-9]+)")))
    return 0;
  return static_cast<std::uint16_t>(std::stoi(match[1]));
}

TEST_F(AccountTest, TheSignInListenerHoldsAFewTricklingHeadsAndCutsEachAtItsLimitInAll) {
  // Ten thousand where the hard limit allows, and always far past the listener's bound.
  const std::size_t crowd_size = raise_descriptor_limit(10'000, 1024);
  ASSERT_GE(crowd_size, 100 * util::http::kCallbackConnectionsAtOnce);
  start_engine();
  const std::uint16_t port = sign_in_port(call("SignIn"));
  ASSERT_NE(port, 0);
  const pid_t engine = engine_->child().pid();
  const std::size_t before = open_descriptors(engine);

  // A byte a second each: every read is well within its time, the head never is.
  Tricklers crowd(port, crowd_size, std::chrono::seconds(1));
  // All but the few the listener holds are closed as soon as they are accepted.
  ASSERT_TRUE(app::testing::eventually(
      [&] {
        return crowd.connected() + crowd.failed() == crowd_size &&
               crowd.closed() + util::http::kCallbackConnectionsAtOnce >= crowd.connected();
      },
      std::chrono::seconds(180)))
      << "connected " << crowd.connected() << " failed " << crowd.failed() << " closed "
      << crowd.closed();
  EXPECT_EQ(crowd.failed(), 0u);
  // The engine holds those few, not the crowd.
  EXPECT_LT(open_descriptors(engine), before + 10 * util::http::kCallbackConnectionsAtOnce);
  // The app is answered at once, the crowd still connected.
  EXPECT_EQ(status(), R"({"state":"signedOut"})");

  // The few held are cut when their time is up, although each is still sending.
  ASSERT_TRUE(app::testing::eventually([&] { return crowd.closed() == crowd.connected(); },
                                       std::chrono::seconds(60)));
  EXPECT_TRUE(app::testing::eventually([&] {
    return engine_->child().err().find("auth: callback connection failed error=header read") !=
           std::string::npos;
  }));
  // The browser's redirect is answered.
  EXPECT_EQ(browse(port, "/elsewhere"), page("404 Not Found", "Not found."));
  EXPECT_TRUE(engine_->child().running());
}

// A head whose time runs out is logged as the header read; a read that fails otherwise is
// logged with its own error.
TEST_F(AccountTest, TheSignInListenerLogsAFailedReadAsItFailed) {
  start_engine();
  const std::uint16_t port = sign_in_port(call("SignIn"));
  ASSERT_NE(port, 0);
  const std::string failed = "auth: callback connection failed error=";
  asio::io_context io;

  // A browser that resets its connection in the middle of its head.
  tcp::socket reset(io);
  reset.connect({asio::ip::make_address("127.0.0.1"), port});
  asio::write(reset, asio::buffer(std::string("GET /callback?state=s HTTP/1.1\r\nHo")));
  reset.set_option(asio::socket_base::linger(true, 0));
  reset.close();
  const std::string reset_text =
      failed + boost::system::error_code(asio::error::connection_reset).message();
  EXPECT_TRUE(app::testing::eventually([&] {
    return engine_->child().err().find(reset_text) != std::string::npos;
  })) << reset_text;
  EXPECT_EQ(engine_->child().err().find(failed + "header read"), std::string::npos);

  // A browser that sends nothing is dropped when its time is up, without an answer.
  tcp::socket silent(io);
  silent.connect({asio::ip::make_address("127.0.0.1"), port});
  std::string answer;
  boost::system::error_code ended;
  asio::read(silent, asio::dynamic_buffer(answer), ended);
  EXPECT_EQ(answer, "");
  EXPECT_TRUE(app::testing::eventually(
      [&] { return engine_->child().err().find(failed + "header read") != std::string::npos; }));
  EXPECT_EQ(browse(port, "/elsewhere"), page("404 Not Found", "Not found."));
}

}  // namespace
}  // namespace rovedizi::tests
