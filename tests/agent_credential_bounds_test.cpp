// What one agent chat's credential may hold at once, against a real engine process: its
// connections past the bound are refused while its first ones keep working, its streams past
// the bound are refused on every connection, and the application's token is held to neither.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <memory>
#include <string>
#include <vector>

#include "app/testing/child.h"
#include "rpc/client_ws.h"
#include "rpc/credential_bounds.h"
#include "tests/mcp_process.h"
#include "tests/testing/engine_process.h"

namespace rovedizi {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using app::testing::TempDir;
using tests::RunningEngine;

using Clients = std::vector<std::shared_ptr<rpc::client::RpcClient>>;

struct Seen {
  std::size_t admitted = 0;       // the credential's connections admitted before the refusal
  bool refused = false;           // the one past them was refused
  std::size_t first_working = 0;  // of the admitted ones, those still answering
  std::size_t app_admitted = 0;   // the application's connections past the same count
  std::size_t streams = 0;        // the credential's streams opened
  std::vector<std::string> over;  // the errors of the streams past them, one per connection
  std::size_t app_streams = 0;    // the application's streams past the same count
};

// `clients` each open connections with `token` until `count` are open or one is refused.
asio::awaitable<Clients> open_clients(std::uint16_t port, std::string token, std::size_t count,
                                      util::TaskTracker& tasks) {
  Clients clients;
  while (clients.size() < count) {
    auto client = co_await rpc::client::connect("127.0.0.1", port, token, tasks);
    if (!client) break;
    clients.push_back(*client);
  }
  co_return clients;
}

// Whether a WatchChats stream on `client` starts; its error when it does not.
asio::awaitable<std::optional<std::string>> watch_refusal(
    std::shared_ptr<rpc::client::RpcClient> client, std::vector<rpc::client::ClientStream>& kept) {
  auto stream = co_await client->start_awaited_call("WatchChats", json::object());
  if (!stream) co_return stream.error().display();
  auto started = co_await stream->started();
  if (!started) co_return started.error().display();
  kept.push_back(std::move(*stream));
  co_return std::nullopt;
}

asio::awaitable<Seen> drive(std::uint16_t port, std::string credential, std::string app_token) {
  util::TaskTracker tasks(co_await asio::this_coro::executor);
  Seen seen;
  Clients agents =
      co_await open_clients(port, credential, rpc::kMaxConnectionsPerCredential + 1, tasks);
  seen.admitted = std::min(agents.size(), rpc::kMaxConnectionsPerCredential);
  seen.refused = agents.size() == rpc::kMaxConnectionsPerCredential;
  std::vector<rpc::client::ClientStream> streams;
  for (auto& agent : agents) {
    auto refusal = co_await watch_refusal(agent, streams);
    if (!refusal) ++seen.first_working;
  }
  Clients apps =
      co_await open_clients(port, app_token, rpc::kMaxConnectionsPerCredential + 1, tasks);
  seen.app_admitted = apps.size();
  // The credential's streams, spread over its connections, up to the bound and one past it.
  for (std::size_t i = 0; seen.over.empty() && i < 2 * rpc::kMaxStreamsPerCredential; ++i) {
    auto refusal = co_await watch_refusal(agents[i % agents.size()], streams);
    if (refusal) seen.over.push_back(*refusal);
  }
  seen.streams = streams.size();
  if (!seen.over.empty()) {
    auto refusal = co_await watch_refusal(agents.back(), streams);
    if (refusal) seen.over.push_back(*refusal);
  }
  std::vector<rpc::client::ClientStream> app_streams;
  for (std::size_t i = 0; i < rpc::kMaxStreamsPerCredential + 1; ++i) {
    auto refusal = co_await watch_refusal(apps[i % apps.size()], app_streams);
    if (refusal) break;
  }
  seen.app_streams = app_streams.size();
  streams.clear();
  app_streams.clear();
  agents.clear();
  apps.clear();
  co_await tasks.wait_for(std::chrono::seconds(10));
  co_return seen;
}

TEST(AgentCredentialBounds, ConnectionsAndStreamsPastTheBoundAreRefusedAndTheAppsAreNot) {
  TempDir dir;
  const fs::path project = dir.path() / "project";
  fs::create_directories(project);
  RunningEngine engine(dir, {});
  ASSERT_TRUE(engine.listening()) << engine.child().err();
  const std::string credential = tests::agent_chat_credential(engine, "chat-own", project);
  ASSERT_FALSE(credential.empty());

  const Seen seen =
      tests::run(drive(engine.port(), credential, engine.token()), std::chrono::seconds(120));
  EXPECT_EQ(seen.admitted, rpc::kMaxConnectionsPerCredential);
  EXPECT_TRUE(seen.refused);
  EXPECT_EQ(seen.first_working, rpc::kMaxConnectionsPerCredential);
  EXPECT_EQ(seen.app_admitted, rpc::kMaxConnectionsPerCredential + 1);
  EXPECT_EQ(seen.streams, rpc::kMaxStreamsPerCredential);
  const std::string refused = rpc::credential_bound_error(rpc::CredentialBound::Streams).display();
  EXPECT_EQ(seen.over, std::vector<std::string>(2, refused));
  EXPECT_EQ(seen.app_streams, rpc::kMaxStreamsPerCredential + 1);
}

}  // namespace
}  // namespace rovedizi
