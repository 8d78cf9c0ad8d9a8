#include "engine/accounts/auth/sign_in.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include "util/blocking.h"
#include "util/http/testing/http_server.h"
#include "util/testing/run_until_done.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::auth {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

std::optional<std::string> read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The value of `name` in the query of `url`.
std::string query_value(const std::string& url, const std::string& name) {
  const auto at = url.find("&" + name + "=");
  if (at == std::string::npos) return {};
  const auto start = at + name.size() + 2;
  return url.substr(start, url.find('&', start) - start);
}

// The session file as read by a subscriber the moment the session-change count moves
// (`at_count`) and the moment a new state is published (`at_view`); "<none>" when it is gone.
struct FileOnWake {
  std::optional<std::string> at_count, at_view;

  void watch(asio::io_context& io, const AuthState& state, fs::path path) {
    file = std::move(path);
    asio::co_spawn(io, read_when(state.session_changes.sender.subscribe(), &at_count),
                   asio::detached);
    asio::co_spawn(io, read_when(state.view(), &at_view), asio::detached);
  }

 private:
  template <class Receiver>
  asio::awaitable<void> read_when(Receiver receiver, std::optional<std::string>* seen) {
    const bool changed = co_await receiver.changed();
    if (changed) *seen = read_text(file).value_or("<none>");
  }

  fs::path file;
};

// What a subscriber woken by a finished sign-in finds: the session file read the moment the
// session-change count moves, and the moment the signed-in state is published.
TEST(FinishSignIn, SubscribersWokenBySignInFindTheSessionOnDisk) {
  util::testing::TempDir dir;
  const fs::path data = dir.path();
  util::http::testing::HttpServer edge;
  edge.route("/auth/exchange",
             util::http::testing::Route(
                 200, R"({"user":{"id":"u-1","email":"a@example.com"},"accessToken":"a.b.c",)"
                      R"("refreshToken":"rt-1"})"));
  asio::io_context io;
  AuthConfig config;
  config.edge_url = edge.base();
  config.client_id = "client";
  config.data_dir = data;
  auto state = std::make_shared<AuthState>(io.get_executor(), config, std::nullopt, std::nullopt);
  const std::string sign_in_state = query_value(headless_sign_in_url(*state), "state");
  ASSERT_FALSE(sign_in_state.empty());

  FileOnWake seen;
  seen.watch(io, *state, data / "session.json");

  auto signed_in =
      util::testing::run_until_done(io, complete_pasted_sign_in(state, sign_in_state + ".code-1"));
  ASSERT_TRUE(signed_in) << to_string(signed_in.error());
  ASSERT_TRUE(seen.at_count && seen.at_view);
  EXPECT_NE(seen.at_count->find("rt-1"), std::string::npos) << *seen.at_count;
  EXPECT_NE(seen.at_view->find("rt-1"), std::string::npos) << *seen.at_view;
}

// What a subscriber woken by a sign-out finds: the session file is already gone when the
// signed-out state and the session-change count reach it. The blocking pool is held, so the
// removal cannot have run before the engine thread has done all it can.
TEST(ClearSession, SubscribersWokenBySignOutFindTheSessionFileGone) {
  util::testing::TempDir dir;
  const fs::path data = dir.path();
  std::ofstream(data / "session.json")
      << R"({"refreshToken":"rt-1","user":{"id":"u-1","email":"a@example.com"},"orgId":"o"})";
  asio::io_context io;
  AuthConfig config;
  config.client_id = "client";
  config.data_dir = data;
  auto state = read_session_file(io.get_executor(), config);
  ASSERT_TRUE(state->session);

  FileOnWake seen;
  seen.watch(io, *state, data / "session.json");

  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  const std::size_t threads = std::max<std::size_t>(4, std::thread::hardware_concurrency());
  for (std::size_t i = 0; i < 2 * threads; ++i)
    asio::post(util::blocking_pool(), [released] { released.wait(); });
  bool cleared = false;
  asio::co_spawn(io, state->clear_session(), [&cleared](std::exception_ptr) { cleared = true; });
  while (io.poll() > 0) {
  }
  go.set_value();
  io.restart();
  io.run();
  ASSERT_TRUE(cleared);
  ASSERT_TRUE(seen.at_count && seen.at_view);
  EXPECT_EQ(*seen.at_count, "<none>");
  EXPECT_EQ(*seen.at_view, "<none>");
  EXPECT_EQ(state->view().borrow().state, SignInState::SignedOut);
}

// The loopback listener's two failures name where they failed; a port another listener holds
// fails at the bind.
TEST(LoopbackSignIn, AListenerThatCannotBeHadSaysWhere) {
  using Kind = util::http::CallbackOpenError::Kind;
  const auto refused = boost::system::errc::make_error_code(boost::system::errc::address_in_use);
  const std::string reason = refused.message();
  struct Case {
    Kind kind;
    std::string text;
  };
  for (const auto& c : {Case{Kind::AddressInUse, "sign-in callback bind failed: " + reason},
                        Case{Kind::Failed, "sign-in callback bind failed: " + reason},
                        Case{Kind::NoLocalAddress, "sign-in callback addr: " + reason}}) {
    EXPECT_EQ(to_string(callback_listen_error({c.kind, refused})), c.text);
  }

  asio::io_context io;
  auto held = util::http::CallbackServer::open(io.get_executor(), "127.0.0.1", 0, false);
  ASSERT_TRUE(held);
  AuthConfig config;
  config.client_id = "client";
  config.callback_port = (*held)->port();
  auto state = std::make_shared<AuthState>(io.get_executor(), config, std::nullopt, std::nullopt);
  auto started = util::testing::run_until_done(io, start_loopback_sign_in(state));
  ASSERT_FALSE(started);
  EXPECT_EQ(to_string(started.error()), "sign-in callback bind failed: " + reason);
}

}  // namespace
}  // namespace rovedizi::auth
