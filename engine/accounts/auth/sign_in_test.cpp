#include "engine/accounts/auth/sign_in.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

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

  std::optional<std::string> at_count, at_view;
  auto read_when = [&data](auto receiver,
                           std::optional<std::string>& seen) -> asio::awaitable<void> {
    if (co_await receiver.changed()) seen = read_text(data / "session.json").value_or("<none>");
  };
  asio::co_spawn(io, read_when(state->session_changes.sender.subscribe(), at_count),
                 asio::detached);
  asio::co_spawn(io, read_when(state->view(), at_view), asio::detached);

  auto signed_in =
      util::testing::run_until_done(io, complete_pasted_sign_in(state, sign_in_state + ".code-1"));
  ASSERT_TRUE(signed_in) << to_string(signed_in.error());
  ASSERT_TRUE(at_count && at_view);
  EXPECT_NE(at_count->find("rt-1"), std::string::npos) << *at_count;
  EXPECT_NE(at_view->find("rt-1"), std::string::npos) << *at_view;
}

}  // namespace
}  // namespace rovedizi::auth
