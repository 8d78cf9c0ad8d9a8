// Agent installation over RPC against a real engine process: InstallHarness runs the vendor's
// install script (served from 127.0.0.1, it installs the real Codex program with the real npm
// into a prefix of the test's own), ListHarnesses then shows the family installed, a chat runs
// a turn on the installed program against the fake Responses server, and the update check
// reads the release feed served from 127.0.0.1. A second engine cancels a hanging install and
// keeps the update preferences across a restart.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "app/testing/child.h"
#include "rpc/client_ws.h"
#include "tests/testing/codex_chat.h"
#include "tests/testing/engine_process.h"
#include "util/http/testing/http_server.h"
#include "util/json_write.h"

namespace rovedizi {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using app::testing::TempDir;
using tests::RunningEngine;
using util::http::testing::HttpServer;
using util::http::testing::Route;

using tests::FakeResponses;
using tests::kCodexPackage;
using tests::WorkDir;

// Whether npm reaches its registry and knows the pinned Codex release.
bool registry_reachable(const fs::path& cache) {
  app::testing::Child npm({"/usr/bin/env", "npm", "view", kCodexPackage, "version"},
                          app::testing::environment_with({{"npm_config_cache", cache.string()}}),
                          cache.parent_path(), false);
  auto code = npm.wait_exit(std::chrono::seconds(90));
  return code && *code == 0 && npm.out().find("0.177.3") != std::string::npos;
}

const json::object* family_of(const json::value& list, std::string_view kind) {
  const json::array* rows = list.if_array();
  if (!rows) return nullptr;
  for (const auto& row : *rows) {
    if (row.is_object() && row.as_object().contains("id") && row.at("id") == json::value(kind))
      return &row.as_object();
  }
  return nullptr;
}

std::string installed_flag(const std::expected<json::value, rpc::RpcClientError>& reply,
                           std::string_view kind) {
  if (!reply) return "error: " + reply.error().display();
  const json::object* row = family_of(*reply, kind);
  if (!row) return "missing: " + util::json_compact(*reply);
  return util::json_compact(row->at("installed"));
}

struct InstallSeen {
  std::string before;
  std::string second_install;
  std::string install;
  std::string after;
  std::string create;
  std::string queued;
  std::string outcome;
  std::string assistant_text;
  std::string check;
  std::string apply;
  std::string error;
};

asio::awaitable<void> install_call(rpc::client::RpcClient* client, std::string* out, bool* done) {
  auto reply =
      co_await client->call_remote("InstallHarness", json::parse(R"({"harness":"codex"})"));
  *out = installed_flag(reply, "codex");
  *done = true;
}

// The text of the last assistant entry of a transcript reset, or empty.
std::string last_assistant_text(const json::value& item) {
  std::string text;
  const auto* reset = item.is_object() ? item.as_object().if_contains("reset") : nullptr;
  if (!reset || !reset->is_array()) return text;
  for (const auto& entry : reset->as_array()) {
    if (entry.at("role") != json::value("assistant")) continue;
    text.clear();
    for (const auto& part : entry.at("parts").as_array()) {
      if (part.at("kind") == json::value("text")) text += std::string(part.at("text").as_string());
    }
  }
  return text;
}

asio::awaitable<InstallSeen> drive_install(std::uint16_t port, std::string token,
                                           std::string device_id, std::string cwd,
                                           HttpServer* vendor) {
  InstallSeen seen;
  auto executor = co_await asio::this_coro::executor;
  util::TaskTracker connection(executor);
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) {
    seen.error = "connect: " + client.error().display();
    co_return seen;
  }
  auto& c = **client;
  seen.before = installed_flag(co_await c.call_remote("ListHarnesses", nullptr), "codex");

  // The install runs as its own call; once the vendor's script was fetched, a second one is
  // refused.
  bool done = false;
  util::TaskTracker calls(executor);
  calls.spawn(install_call(&c, &seen.install, &done), "install call");
  asio::steady_timer timer(executor);
  auto fetched = [&] {
    for (const auto& path : vendor->requests())
      if (path == "/codex/install.sh") return true;
    return false;
  };
  for (int i = 0; i < 600 && !fetched() && !done; ++i) {
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
  seen.second_install = tests::reply_text(
      co_await c.call_remote("InstallHarness", json::parse(R"({"harness":"codex"})")));
  co_await calls.wait_for(std::chrono::minutes(10));
  seen.after = installed_flag(co_await c.call_remote("ListHarnesses", nullptr), "codex");

  // A turn on the installed program.
  seen.create = tests::reply_text(co_await c.call_remote(
      "Mutate", json::parse(R"({"op":"createChat","chatId":"chat-1","deviceId":")" + device_id +
                            R"(","cwd":)" + util::json_compact(json::value(cwd)) +
                            R"(,"config":{"harness":"codex","sandbox":"workspace-write"}})")));
  auto sessions = co_await c.start_call("WatchSessions", json::object{});
  seen.queued = tests::reply_text(co_await c.call_remote(
      "QueueMessage", json::parse(R"({"chatId":"chat-1","text":"say hello"})")));
  while (sessions && seen.outcome.empty()) {
    auto item = co_await sessions->next();
    if (!item) break;
    const json::array* rows = item->if_array();
    if (!rows && item->is_object()) {
      for (const auto& [key, value] : item->as_object())
        if (value.is_array()) rows = &value.as_array();
    }
    if (!rows) continue;
    for (const auto& row : *rows) {
      if (!row.is_object() || !row.as_object().contains("chatId") ||
          row.at("chatId") != json::value("chat-1"))
        continue;
      // The turn has ended once the row carries its outcome and the chat no longer works.
      const auto* outcome = row.as_object().if_contains("lastTurnOutcome");
      if (outcome && outcome->is_object() && row.at("status") != json::value("working"))
        seen.outcome = std::string(outcome->at("status").as_string());
    }
  }
  auto transcript =
      co_await c.start_call("WatchDocMessages", json::parse(R"({"chatId":"chat-1"})"));
  if (transcript) {
    if (auto first = co_await transcript->next()) seen.assistant_text = last_assistant_text(*first);
  }

  // The update check reads the release feed; Codex installed with npm cannot be updated here.
  seen.check = tests::reply_text(
      co_await c.call_remote("CheckHarnessUpdates", json::parse(R"({"harness":"codex"})")));
  seen.apply = tests::reply_text(
      co_await c.call_remote("ApplyHarnessUpdate", json::parse(R"({"harness":"codex"})")));
  auto stop = co_await c.call_remote("StopEngine", nullptr);
  (void)stop;
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return seen;
}

TEST(AgentInstall, InstallHarnessInstallsTheProgramAndAChatRunsOnIt) {
  WorkDir work;
  const fs::path cache = fs::path(ROVEDIZI_E2E_WORK_DIR) / "npm-cache";
  fs::create_directories(cache);
  if (!registry_reachable(cache)) GTEST_SKIP() << "the npm registry cannot be reached";
  const fs::path prefix = work.path / "prefix";
  const fs::path home = work.path / "home";
  const fs::path codex_home = work.path / "codex-home";
  fs::create_directories(prefix / "bin");
  fs::create_directories(home);
  fs::create_directories(codex_home);
  fs::create_directories(work.path / "project");

  FakeResponses fake(work.path, R"({"default":{"text":"Hello from the installed agent"}})");
  ASSERT_GT(fake.port, 0) << fake.child->err();
  tests::write_codex_config(codex_home, fake.port);

  HttpServer vendor;
  vendor.route(
      "/codex/install.sh",
      Route{200, std::string("set -e\nnpm install -g --no-audit --no-fund ") + kCodexPackage + "\n",
            "text/plain"});
  vendor.route("/repos/openai/codex/releases/latest",
               Route{200, R"({"tag_name":"rust-v0.999.0"})"});

  const char* path = std::getenv("PATH");
  TempDir dir;
  RunningEngine engine(dir, {{"PATH", (prefix / "bin").string() + ":" + (path ? path : "")},
                             {"HOME", home.string()},
                             {"ROVEDIZI_NO_LOGIN_SHELL", "1"},
                             {"npm_config_prefix", prefix.string()},
                             {"npm_config_cache", cache.string()},
                             {"CODEX_HOME", codex_home.string()},
                             {"FAKE_OPENAI_KEY", "sk-fake"},
                             {"ROVEDIZI_VENDOR_CODEX", vendor.base()},
                             {"ROVEDIZI_FEED_GITHUB", vendor.base()}});
  ASSERT_TRUE(engine.listening()) << engine.child().err();
  InstallSeen seen = tests::run(drive_install(engine.port(), engine.token(), engine.device_id(),
                                              (work.path / "project").string(), &vendor),
                                std::chrono::seconds(900));
  ASSERT_TRUE(seen.error.empty()) << seen.error;
  EXPECT_EQ(seen.before, "false");
  EXPECT_NE(seen.second_install.find("already installing"), std::string::npos)
      << seen.second_install;
  ASSERT_EQ(seen.install, "true") << engine.child().err();
  EXPECT_EQ(seen.after, "true");
  EXPECT_TRUE(fs::exists(prefix / "bin" / "codex"));
  EXPECT_EQ(seen.create, R"({"ok":true})");
  EXPECT_EQ(seen.outcome, "completed") << engine.child().err();
  // The adapter ends each agent message with a paragraph break.
  EXPECT_EQ(seen.assistant_text, "Hello from the installed agent\n\n");
  auto check = json::parse(seen.check.starts_with("error") ? "null" : seen.check);
  const json::object* status = nullptr;
  if (check.is_array()) {
    for (const auto& s : check.as_array())
      if (s.at("harness") == json::value("codex")) status = &s.as_object();
  }
  ASSERT_NE(status, nullptr) << seen.check;
  EXPECT_EQ(status->at("installedVersion"), json::value("0.177.3"));
  EXPECT_EQ(status->at("latestVersion"), json::value("0.999.0"));
  EXPECT_EQ(status->at("phase"), json::value("available"));
  // The program is found as the prefix's bin link, which names no npm folder.
  EXPECT_EQ(status->at("source"), json::value("vendor"));
  EXPECT_EQ(status->at("canApply"), json::value(false));
  EXPECT_NE(seen.apply.find("this provider requires a manual update"), std::string::npos)
      << seen.apply;
  // The chat's parked session and the title run end with the engine, which exits cleanly.
  EXPECT_EQ(engine.child().wait_exit(std::chrono::seconds(30)), 0) << engine.child().err();
}

struct CancelSeen {
  std::string install;
  std::string policy;
  std::string error;
};

asio::awaitable<void> install_until_done(rpc::client::RpcClient* client, std::string* out,
                                         bool* done) {
  *out = tests::reply_text(
      co_await client->call_remote("InstallHarness", json::parse(R"({"harness":"codex"})")));
  *done = true;
}

// A hanging installer is stopped by CancelInstall; the update policy set meanwhile is kept.
asio::awaitable<CancelSeen> drive_cancel(std::uint16_t port, std::string token,
                                         HttpServer* vendor) {
  CancelSeen seen;
  auto executor = co_await asio::this_coro::executor;
  util::TaskTracker connection(executor);
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) {
    seen.error = "connect: " + client.error().display();
    co_return seen;
  }
  auto& c = **client;
  bool done = false;
  util::TaskTracker calls(executor);
  calls.spawn(install_until_done(&c, &seen.install, &done), "install call");
  asio::steady_timer timer(executor);
  auto fetched = [&] {
    for (const auto& path : vendor->requests())
      if (path == "/codex/install.sh") return true;
    return false;
  };
  for (int i = 0; i < 600 && !fetched() && !done; ++i) {
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(asio::use_awaitable);
  }
  auto cancel = co_await c.call_remote("CancelInstall", json::parse(R"({"harness":"codex"})"));
  (void)cancel;
  co_await calls.wait_for(std::chrono::seconds(60));
  seen.policy = tests::reply_text(co_await c.call_remote(
      "SetHarnessUpdatePolicy", json::parse(R"({"harness":"codex","policy":"off"})")));
  auto stop = co_await c.call_remote("StopEngine", nullptr);
  (void)stop;
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return seen;
}

asio::awaitable<std::string> first_update_statuses(std::uint16_t port, std::string token) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) co_return "connect: " + client.error().display();
  std::string out;
  auto stream = co_await (*client)->start_call("WatchHarnessUpdates", json::object{});
  if (stream) {
    if (auto first = co_await stream->next()) out = util::json_compact(*first);
  }
  auto stop = co_await (*client)->call_remote("StopEngine", nullptr);
  (void)stop;
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  co_return out;
}

TEST(AgentInstall, CancelInstallStopsTheInstallerAndPreferencesSurviveARestart) {
  TempDir dir;
  HttpServer vendor;
  // The script would run for ten minutes.
  vendor.route("/codex/install.sh", Route{200, "sleep 600\n", "text/plain"});
  std::map<std::string, std::optional<std::string>> env = {{"HOME", (dir / "home").string()},
                                                           {"ROVEDIZI_NO_LOGIN_SHELL", "1"},
                                                           {"ROVEDIZI_VENDOR_CODEX", vendor.base()},
                                                           {"ROVEDIZI_FEED_GITHUB", vendor.base()}};
  fs::create_directories(dir / "home");
  {
    RunningEngine engine(dir, env);
    ASSERT_TRUE(engine.listening()) << engine.child().err();
    auto started = std::chrono::steady_clock::now();
    CancelSeen seen =
        tests::run(drive_cancel(engine.port(), engine.token(), &vendor), std::chrono::seconds(120));
    ASSERT_TRUE(seen.error.empty()) << seen.error;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(120));
    EXPECT_NE(seen.install.find("cancelled"), std::string::npos) << seen.install;
    EXPECT_NE(seen.policy.find(R"("policy":"off")"), std::string::npos) << seen.policy;
    EXPECT_EQ(engine.child().wait_exit(std::chrono::seconds(30)), 0);
  }
  RunningEngine again(dir, env);
  ASSERT_TRUE(again.listening()) << again.child().err();
  auto statuses = tests::run(first_update_statuses(again.port(), again.token()));
  EXPECT_NE(
      statuses.find(R"("harness":"codex","channel":"stable","source":"unknown","policy":"off")"),
      std::string::npos)
      << statuses;
  EXPECT_EQ(again.child().wait_exit(std::chrono::seconds(30)), 0);
}

}  // namespace
}  // namespace rovedizi
