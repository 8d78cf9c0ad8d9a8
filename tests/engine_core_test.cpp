// The engine core as the application sees it: the real executable, a real WebSocket connection
// with the IPC token, the registry methods and their streams, the registry's life across a
// stop, a restart and a kill, and the modes of a scratch chat's folders.
#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <thread>

#include "app/testing/child.h"
#include "registry/exchange.h"
#include "registry/sessions.h"
#include "store/docs_store.h"
#include "tests/testing/engine_process.h"
#include "util/task_tracker.h"
#include "util/testing/umask.h"

namespace rovedizi {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using app::testing::TempDir;
using rpc::client::RpcClient;
using tests::reply_text;
using tests::run;
using tests::RunningEngine;

using Client = std::shared_ptr<RpcClient>;

// The connection task runs in `connection`, which the caller keeps while it uses the client.
asio::awaitable<Client> open(std::uint16_t port, std::string token, util::TaskTracker& connection) {
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  if (!client) throw std::runtime_error("connect: " + client.error().display());
  co_return *client;
}

asio::awaitable<std::string> mutate(Client client, std::string params) {
  auto reply = co_await client->call_remote("Mutate", json::parse(params));
  co_return reply_text(reply);
}

// The first item of a stream, then the stream is dropped (which cancels it).
asio::awaitable<json::value> first_item(Client client, std::string method) {
  auto stream = co_await client->start_call(method, nullptr);
  if (!stream) throw std::runtime_error(stream.error().display());
  auto item = co_await stream->next();
  if (!item) throw std::runtime_error(method + " ended without an item");
  co_return *item;
}

const json::object* find_by(const json::value& list, std::string_view key, std::string_view id) {
  for (const auto& element : list.as_array()) {
    const auto& o = element.as_object();
    if (o.at(key).as_string() == id) return &o;
  }
  return nullptr;
}

std::vector<std::string> keys(const json::object& o) {
  std::vector<std::string> out;
  for (const auto& entry : o) out.emplace_back(entry.key());
  return out;
}

std::string today() {
  auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm utc{};
  gmtime_r(&now, &utc);
  char date[16];
  std::strftime(date, sizeof date, "%Y-%m-%d", &utc);
  return date;
}

class EngineCore : public ::testing::Test {
 protected:
  void SetUp() override {
    engine_ = std::make_unique<RunningEngine>(dir_);
    ASSERT_TRUE(engine_->listening()) << engine_->child().err();
  }
  void restart() {
    engine_->child().signal(SIGTERM);
    ASSERT_EQ(engine_->child().wait_exit(std::chrono::seconds(20)), 0);
    engine_ = std::make_unique<RunningEngine>(dir_);
    ASSERT_TRUE(engine_->listening()) << engine_->child().err();
  }
  std::uint16_t port() const { return engine_->port(); }
  std::string token() const { return engine_->token(); }
  std::string device() const { return engine_->device_id(); }

  TempDir dir_;
  std::unique_ptr<RunningEngine> engine_;
};

TEST_F(EngineCore, AnswersReadyAndThisDevicesId) {
  auto replies = run(tests::calls(port(), token(), {"EngineReady", "LocalDevice"}));
  ASSERT_EQ(replies.size(), 2u) << replies[0];
  EXPECT_EQ(replies[0], R"({"ready":true})");
  EXPECT_EQ(replies[1], R"({"deviceId":")" + device() + R"("})");
}

asio::awaitable<std::vector<std::string>> mutate_all(std::uint16_t port, std::string token,
                                                     std::vector<std::string> params) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await open(port, token, connection);
  std::vector<std::string> replies;
  for (const auto& p : params) replies.push_back(co_await mutate(client, p));
  co_return replies;
}

// Every refusal text of the Mutate method, as the caller sees it.
TEST_F(EngineCore, MutateRefusalTexts) {
  std::string all_ops =
      "`createChat`, `createSpace`, `renameSpace`, `deleteSpace`, `renameChat`, "
      "`setChatBranch`, `setChatCwd`, `setChatActivity`, `setChatHost`, `setChatArchived`, "
      "`changeSidebarPin`, `setChatConfig`, `deleteChat`, `renameDevice`, `removeDevice`, "
      "`setMesh`, `setChatSnooze`, `setSettleOnMerge`, `setChatSettleOnMerge`, "
      "`setSettleIdleDays`, `setLimitResume`, `setChatLimitResume`, `linkChatPullRequest`, "
      "`unlinkChatPullRequest`, `markChatSeen`";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({})", "error: bad params: missing field `op`"},
      {R"({"chatId":5})", "error: bad params: missing field `op`"},
      {R"({"op":"CreateChat"})",
       "error: bad params: unknown variant `CreateChat`, expected one of " + all_ops},
      {R"({"op":5})", "error: bad params: invalid type: integer `5`, expected variant identifier"},
      {R"({"op":null})", "error: bad params: invalid type: null, expected variant identifier"},
      {R"({"op":"deleteChat"})", "error: bad params: missing field `chatId`"},
      {R"({"op":"createSpace"})", "error: bad params: missing field `spaceId`"},
      {R"({"op":"createChat","chatId":"c","cloud":null})",
       "error: bad params: invalid type: null, expected a boolean"},
      {R"({"op":"setChatArchived","chatId":"c"})", "error: bad params: missing field `archived`"},
      {R"({"op":"setSettleIdleDays","days":-1})",
       "error: bad params: invalid value: integer `-1`, expected u32"},
      {R"({"op":"setSettleIdleDays","days":4294967296})",
       "error: bad params: invalid value: integer `4294967296`, expected u32"},
      {R"({"op":"setSettleIdleDays","days":3.0})",
       "error: bad params: invalid type: floating point `3.0`, expected u32"},
      {R"({"op":"markChatSeen","chatId":"c","at":1.5})",
       "error: bad params: invalid type: floating point `1.5`, expected i64"},
      {R"({"op":"setChatConfig","chatId":"c","config":null})",
       "error: bad params: invalid type: null, expected struct ChatConfig"},
      {R"({"op":"setChatConfig","chatId":"c","config":{"sandbox":"read-only"}})",
       "error: bad params: missing field `harness`"},
      {R"({"op":"changeSidebarPin","change":{"sessionId":"c"}})",
       "error: bad params: missing field `action`"},
      {R"({"op":"changeSidebarPin","change":{"action":"Pin"}})",
       "error: bad params: unknown variant `Pin`, expected one of `pin`, `move`, `unpin`, "
       "`section`"},
      {R"({"op":"changeSidebarPin","change":{"action":"section","change":{"action":"import"}}})",
       "error: bad params: missing field `sections`"},
      {R"({"op":"createChat","chatId":"c"})", "error: createChat needs a spaceId or a deviceId"},
      {R"({"op":"createChat","chatId":"c","spaceId":"nowhere"})", "error: no such space: nowhere"},
      {R"({"op":"createChat","chatId":"c","deviceId":"d","cloud":true})",
       "error: Cloud sessions run in a project."},
      {R"({"op":"removeDevice","deviceId":")" + device() + R"("})",
       "error: bad params: cannot remove this device"},
      {R"({"op":"setMesh","deviceId":"d"})",
       "error: bad params: takesWork needs a deviceId, and a deviceId needs takesWork"},
      {R"({"op":"setMesh","deviceId":"a b","takesWork":true})",
       "error: doc: schema: Invalid device ID"},
      {R"({"op":"setSettleIdleDays","days":2})", "error: doc: schema: Not an idle period we offer"},
      {R"({"op":"setChatSnooze","chatId":"gone","until":5})",
       "error: doc: schema: Session no longer exists"},
      {R"({"op":"setChatSnooze","chatId":"","until":5})", "error: doc: schema: Invalid session ID"},
      {R"({"op":"setChatLimitResume","chatId":"gone","on":false})",
       "error: doc: schema: Session no longer exists"},
      {R"({"op":"setChatSettleOnMerge","chatId":"gone","on":false})",
       "error: doc: schema: Session no longer exists"},
      {R"({"op":"linkChatPullRequest","chatId":"c","url":"https://example.com/x"})",
       "error: doc: schema: Not a GitHub pull request URL"},
      {R"({"op":"unlinkChatPullRequest","chatId":"c","url":"nope"})",
       "error: doc: schema: Not a GitHub pull request URL"},
      {R"({"op":"linkChatPullRequest","chatId":"gone","url":"https://github.com/o/r/pull/1"})",
       "error: doc: schema: Session no longer exists"},
  };
  std::vector<std::string> params;
  for (const auto& c : cases) params.push_back(c.first);
  auto replies = run(mutate_all(port(), token(), params));
  ASSERT_EQ(replies.size(), cases.size());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(replies[i], cases[i].second) << cases[i].first;
  }
}

asio::awaitable<json::value> create_and_watch(std::uint16_t port, std::string token,
                                              std::string device) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await open(port, token, connection);
  auto created = co_await mutate(
      client, R"({"op":"createChat","chatId":"Chat_AB-12","deviceId":")" + device + R"("})");
  if (created != R"({"ok":true})") throw std::runtime_error(created);
  co_return co_await first_item(client, "WatchChats");
}

TEST_F(EngineCore, CreateChatForThisDeviceGetsAScratchFolder) {
  auto chats = run(create_and_watch(port(), token(), device()));
  ASSERT_EQ(chats.as_array().size(), 1u) << json::serialize(chats);
  const auto& chat = chats.as_array()[0].as_object();
  EXPECT_EQ(keys(chat),
            (std::vector<std::string>{"id", "deviceId", "title", "archived", "cwd", "branch",
                                      "checkoutId", "config", "lastMessagePreview", "lastMessageAt",
                                      "createdAt", "roomGen"}));
  EXPECT_EQ(chat.at("id"), "Chat_AB-12");
  EXPECT_EQ(chat.at("deviceId").as_string(), device());
  EXPECT_EQ(chat.at("cwd").as_string(), "~/.rovedizi/scratch/" + today() + "-chatab12");
  EXPECT_EQ(chat.at("roomGen"), 2);
  EXPECT_EQ(chat.at("archived"), false);
  EXPECT_TRUE(chat.at("title").is_null());
  EXPECT_TRUE(chat.at("createdAt").as_string().ends_with("Z"));
}

asio::awaitable<std::string> create_and_queue(std::uint16_t port, std::string token,
                                              std::string device) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await open(port, token, connection);
  auto created = co_await mutate(
      client, R"({"op":"createChat","chatId":"loose","deviceId":")" + device + R"("})");
  if (created != R"({"ok":true})") co_return created;
  json::object params{{"chatId", "loose"}, {"text", "hello"}};
  auto queued = co_await client->call_remote("QueueMessage", params);
  co_return reply_text(queued);
}

// Under umask 000, in a data folder left open to everyone (which the engine tightens), a
// scratch chat's first turn makes its folder and the scratch root owner-only.
TEST_F(EngineCore, ScratchFoldersAreOwnerOnlyWhateverTheUmask) {
  const fs::path data = engine_->data_dir();
  fs::permissions(data, fs::perms::all);
  {
    const util::testing::UmaskFor open(0);
    restart();
  }
  const std::string queued = run(create_and_queue(port(), token(), device()));
  EXPECT_NE(queued.find(R"("id")"), std::string::npos) << queued;
  const fs::path folder = data / "scratch" / (today() + "-loose");
  ASSERT_TRUE(
      app::testing::eventually([&] { return fs::is_directory(folder); }, std::chrono::seconds(30)));
  for (const fs::path& made : {data, data / "scratch", folder}) {
    EXPECT_EQ(fs::status(made).permissions(), fs::perms::owner_all) << made;
  }
}

struct Scenario {
  std::vector<std::string> replies;
  json::value chats, spaces, devices, preferences, mesh, sessions;
};

// One of every operation, then the state the streams show.
asio::awaitable<Scenario> every_operation(std::uint16_t port, std::string token,
                                          std::string device) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await open(port, token, connection);
  const std::string d = device;
  const std::vector<std::string> ops = {
      R"({"op":"createSpace","spaceId":"s1","deviceId":")" + d +
          R"(","path":"/p","gitDetected":true})",
      R"({"op":"renameSpace","spaceId":"s1","name":"Project"})",
      R"({"op":"createChat","chatId":"c1","spaceId":"s1","branch":"main"})",
      R"({"op":"createChat","chatId":"c2","deviceId":")" + d + R"("})",
      R"({"op":"renameChat","chatId":"c2","title":"Second"})",
      R"({"op":"setChatBranch","chatId":"c2","branch":"feature"})",
      R"({"op":"setChatCwd","chatId":"c2","cwd":"/work"})",
      R"({"op":"setChatActivity","chatId":"c2","lastMessageAt":1700000000000})",
      R"({"op":"setChatHost","chatId":"c2","deviceId":")" + d + R"("})",
      R"({"op":"setChatArchived","chatId":"c2","archived":true})",
      R"({"op":"setChatConfig","chatId":"c2","config":{"harness":"codex","sandbox":"read-only"}})",
      R"({"op":"markChatSeen","chatId":"c2","at":1700000000500})",
      R"({"op":"setChatSnooze","chatId":"c2","until":1800000000000})",
      R"({"op":"setSettleOnMerge","on":false})",
      R"({"op":"setChatSettleOnMerge","chatId":"c2","on":true})",
      R"({"op":"setSettleIdleDays","days":7})",
      R"({"op":"setLimitResume","on":false})",
      R"({"op":"setChatLimitResume","chatId":"c2","on":true})",
      R"({"op":"linkChatPullRequest","chatId":"c2","url":"https://github.com/Owner/Repo/pull/7"})",
      R"({"op":"linkChatPullRequest","chatId":"c1","url":"https://github.com/o/r/pull/1"})",
      R"({"op":"unlinkChatPullRequest","chatId":"c1","url":"https://github.com/o/r/pull/1"})",
      R"({"op":"changeSidebarPin","change":{"action":"pin","sessionId":"c2"}})",
      R"({"op":"setMesh","agents":false,"deviceId":"other-device","takesWork":false})",
      R"({"op":"renameDevice","deviceId":")" + d + R"(","name":"Desk"})",
      R"({"op":"removeDevice","deviceId":"other-device"})",
      R"({"op":"deleteChat","chatId":"c1"})",
      R"({"op":"createSpace","spaceId":"s2","deviceId":")" + d + R"(","path":"/q"})",
      R"({"op":"createChat","chatId":"c3","spaceId":"s2"})",
      R"({"op":"deleteSpace","spaceId":"s2"})",
  };
  Scenario out;
  for (const auto& op : ops) out.replies.push_back(co_await mutate(client, op));
  out.chats = co_await first_item(client, "WatchChats");
  out.spaces = co_await first_item(client, "WatchSpaces");
  out.devices = co_await first_item(client, "WatchDevices");
  out.preferences = co_await first_item(client, "WatchSidebarPreferences");
  out.mesh = co_await first_item(client, "WatchMeshSettings");
  out.sessions = co_await first_item(client, "WatchSessions");
  co_return out;
}

TEST_F(EngineCore, EveryMutateOperationChangesTheRegistry) {
  auto s = run(every_operation(port(), token(), device()));
  for (std::size_t i = 0; i < s.replies.size(); ++i) {
    if (i == 21) {
      EXPECT_TRUE(s.replies[i].starts_with(R"({"ok":true,"sidebarPreferences":{"revision":)"))
          << s.replies[i];
      EXPECT_NE(s.replies[i].find(R"("pinnedSessionIds":["c2"])"), std::string::npos);
    } else {
      EXPECT_EQ(s.replies[i], R"({"ok":true})") << i;
    }
  }
  ASSERT_EQ(s.chats.as_array().size(), 1u) << json::serialize(s.chats);
  const auto& c2 = *find_by(s.chats, "id", "c2");
  EXPECT_EQ(c2.at("title"), "Second");
  EXPECT_EQ(c2.at("branch"), "feature");
  EXPECT_EQ(c2.at("cwd"), "/work");
  EXPECT_EQ(c2.at("archived"), true);
  EXPECT_EQ(c2.at("lastMessageAt"), "2023-11-14T22:13:20Z");
  EXPECT_EQ(c2.at("lastSeenAt"), "2023-11-14T22:13:20.500Z");
  EXPECT_EQ(c2.at("config").at("harness"), "codex");

  ASSERT_EQ(s.spaces.as_array().size(), 1u) << json::serialize(s.spaces);
  const auto& s1 = s.spaces.as_array()[0].as_object();
  // The engine's spaces loop stamps its git check on the row once it has looked at it.
  auto space_keys = keys(s1);
  std::erase(space_keys, "gitCheckedAt");
  EXPECT_EQ(space_keys, (std::vector<std::string>{"id", "deviceId", "path", "name", "gitDetected",
                                                  "createdAt"}));
  EXPECT_EQ(s1.at("name"), "Project");

  ASSERT_EQ(s.devices.as_array().size(), 1u);
  EXPECT_EQ(s.devices.as_array()[0].at("name"), "Desk");

  const auto& prefs = s.preferences.as_object();
  EXPECT_EQ(keys(prefs), (std::vector<std::string>{"revision", "synced", "initialized",
                                                   "pinnedSessionIds", "sections", "snoozes",
                                                   "pullRequests", "settle", "limitResume"}));
  EXPECT_EQ(prefs.at("pinnedSessionIds"), json::parse(R"(["c2"])"));
  EXPECT_EQ(prefs.at("initialized"), true);
  EXPECT_EQ(prefs.at("snoozes"), json::parse(R"([{"sessionId":"c2","untilMs":1800000000000}])"));
  EXPECT_EQ(
      prefs.at("settle"),
      json::parse(
          R"({"onMerge":false,"idleDays":7,"sessions":[{"sessionId":"c2","onMerge":true}]})"));
  EXPECT_EQ(prefs.at("limitResume"),
            json::parse(R"({"on":false,"sessions":[{"sessionId":"c2","on":true}]})"));
  const auto& links = prefs.at("pullRequests").as_array();
  ASSERT_EQ(links.size(), 1u) << json::serialize(links);
  EXPECT_EQ(links[0].at("source"), "manual");
  EXPECT_EQ(links[0].at("sessionId"), "c2");

  EXPECT_EQ(s.mesh, json::parse(R"({"agents":false,"refusing":["other-device"]})"));
  EXPECT_EQ(s.sessions, json::array());
}

asio::awaitable<std::vector<std::string>> follow_streams(std::uint16_t port, std::string token,
                                                         std::string device) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await open(port, token, connection);
  std::vector<std::string> seen;
  auto chats = co_await client->start_call("WatchChats", nullptr);
  auto first = co_await chats->next();
  seen.push_back(json::serialize(*first));
  co_await mutate(client, R"({"op":"createChat","chatId":"w1","deviceId":")" + device + R"("})");
  auto second = co_await chats->next();
  seen.push_back(json::serialize(second->as_array()[0].at("id")));
  auto mesh = co_await client->start_call("WatchMeshSettings", nullptr);
  seen.push_back(json::serialize(*co_await mesh->next()));
  co_await mutate(client, R"({"op":"setMesh","agents":false})");
  seen.push_back(json::serialize(*co_await mesh->next()));
  auto prefs = co_await client->start_call("WatchSidebarPreferences", nullptr);
  auto p1 = co_await prefs->next();
  co_await mutate(client, R"({"op":"setSettleIdleDays","days":14})");
  auto p2 = co_await prefs->next();
  seen.push_back(std::to_string(p2->at("revision").as_int64() - p1->at("revision").as_int64()));
  seen.push_back(json::serialize(p2->at("settle").at("idleDays")));
  // Dropping the streams cancels them; the connection goes on serving.
  { auto dropped = std::move(*chats); }
  { auto dropped = std::move(*mesh); }
  { auto dropped = std::move(*prefs); }
  auto ready = co_await client->call_remote("EngineReady", nullptr);
  seen.push_back(reply_text(ready));
  co_return seen;
}

TEST_F(EngineCore, WatchStreamsFollowChangesAndEndWhenCancelled) {
  auto seen = run(follow_streams(port(), token(), device()));
  ASSERT_EQ(seen.size(), 7u);
  EXPECT_EQ(seen[0], "[]");
  EXPECT_EQ(seen[1], R"("w1")");
  EXPECT_EQ(seen[2], R"({"agents":true,"refusing":[]})");
  EXPECT_EQ(seen[3], R"({"agents":false,"refusing":[]})");
  EXPECT_EQ(seen[4], "1");
  EXPECT_EQ(seen[5], "14");
  EXPECT_EQ(seen[6], R"({"ready":true})");
}

asio::awaitable<std::vector<std::string>> create_many(std::uint16_t port, std::string token,
                                                      std::string device, int count) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await open(port, token, connection);
  std::vector<std::string> replies;
  for (int i = 0; i < count; ++i) {
    replies.push_back(co_await mutate(client, R"({"op":"createChat","chatId":"k)" +
                                                  std::to_string(i) + R"(","deviceId":")" + device +
                                                  R"("})"));
  }
  co_return replies;
}

asio::awaitable<json::value> first_item_of(std::uint16_t port, std::string token,
                                           std::string method) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await open(port, token, connection);
  co_return co_await first_item(client, method);
}

asio::awaitable<json::value> chats_now(std::uint16_t port, std::string token) {
  return first_item_of(port, token, "WatchChats");
}

TEST_F(EngineCore, RegistrySurvivesStopEngineAndARestart) {
  auto replies = run(create_many(port(), token(), device(), 3));
  for (const auto& r : replies) ASSERT_EQ(r, R"({"ok":true})");
  auto stop = run(tests::calls(port(), token(), {"StopEngine"}));
  ASSERT_EQ(stop[0], R"({"ok":true})");
  ASSERT_EQ(engine_->child().wait_exit(std::chrono::seconds(20)), 0);
  engine_ = std::make_unique<RunningEngine>(dir_);
  ASSERT_TRUE(engine_->listening());
  auto chats = run(chats_now(port(), token()));
  EXPECT_EQ(chats.as_array().size(), 3u) << json::serialize(chats);
}

// This device's lastSeenAt as the stored registry snapshot has it.
std::int64_t stored_last_seen(const std::filesystem::path& data_dir, const std::string& device) {
  auto store = store::DocsStore::open(data_dir / "profiles" / "local" / "docs.sqlite3");
  if (!store) throw std::runtime_error(store.error().message());
  auto bytes = *(*store)->load_snapshot(registry::kSnapshotDocId);
  auto replica = registry::load_snapshot(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()), device);
  for (const auto& d : registry::list_devices(*replica)) {
    if (d.id == device) return registry::millis_from_time(*d.last_seen_at);
  }
  return 0;
}

TEST_F(EngineCore, StopEngineSavesTheRegistryWithThisDevicesLastSeenTime) {
  auto devices = run(first_item_of(port(), token(), "WatchDevices"));
  const std::string started = std::string(devices.as_array()[0].at("lastSeenAt").as_string());
  const auto started_ms =
      registry::millis_from_time(*registry::read_date_time(json::value(started)));
  // The stop's save stamps a later millisecond than the start's.
  ASSERT_TRUE(app::testing::eventually([&] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count() > started_ms;
  }));
  ASSERT_EQ(run(tests::calls(port(), token(), {"StopEngine"}))[0], R"({"ok":true})");
  ASSERT_EQ(engine_->child().wait_exit(std::chrono::seconds(20)), 0);
  const auto saved = stored_last_seen(engine_->data_dir(), device());
  EXPECT_GT(saved, started_ms);
}

// The snapshot was once saved about a second after a change: a kill in that second lost writes
// whose Mutate had already answered ok.
TEST_F(EngineCore, AcknowledgedMutateSurvivesSigkill) {
  auto replies = run(create_many(port(), token(), device(), 25));
  for (const auto& r : replies) ASSERT_EQ(r, R"({"ok":true})");
  engine_->child().signal(SIGKILL);
  const int status = engine_->child().wait();
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  engine_ = std::make_unique<RunningEngine>(dir_);
  ASSERT_TRUE(engine_->listening()) << engine_->child().err();
  auto chats = run(chats_now(port(), token()));
  EXPECT_EQ(chats.as_array().size(), 25u);
}

asio::awaitable<void> rename_many(std::uint16_t port, std::string token, std::string chat,
                                  int count) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await open(port, token, connection);
  for (int i = 1; i <= count; ++i) {
    auto reply = co_await mutate(client, R"({"op":"renameChat","chatId":")" + chat +
                                             R"(","title":"t)" + std::to_string(i) + R"("})");
    if (reply != R"({"ok":true})") throw std::runtime_error("rename: " + reply);
  }
}

// Reads nothing of its WatchChats stream while one chat is renamed `count` times, then reads
// until an item shows the last title; returns the items read after the pause and the list of a
// fresh subscriber.
asio::awaitable<std::pair<std::vector<json::value>, json::value>> slow_subscriber(
    std::uint16_t port, std::string token, std::string device, int count) {
  co_await create_many(port, token, device, 3);
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await open(port, token, connection);
  auto stream = co_await client->start_call("WatchChats", nullptr);
  if (!stream) throw std::runtime_error(stream.error().display());
  (void)co_await stream->next();
  co_await rename_many(port, token, "k0", count);
  const std::string last = "t" + std::to_string(count);
  std::vector<json::value> items;
  for (;;) {
    auto item = co_await stream->next();
    if (!item) throw std::runtime_error("WatchChats ended");
    items.push_back(*item);
    const auto* chat = find_by(*item, "id", "k0");
    if (chat && chat->at("title") == json::value(last)) break;
  }
  auto fresh = co_await first_item(client, "WatchChats");
  co_return std::pair{std::move(items), std::move(fresh)};
}

// A subscriber that falls behind ends with the newest list, equal to what a new subscriber
// gets, and never sees an older list after a newer one.
TEST_F(EngineCore, SlowWatchChatsSubscriberEndsWithTheLatestList) {
  constexpr int kRenames = 60;
  auto [items, fresh] = run(slow_subscriber(port(), token(), device(), kRenames));
  ASSERT_FALSE(items.empty());
  EXPECT_LE(items.size(), static_cast<std::size_t>(kRenames));
  EXPECT_EQ(items.back(), fresh);
  int previous = 0;
  for (const auto& item : items) {
    const auto& title = find_by(item, "id", "k0")->at("title");
    const int number = title.is_string() ? std::stoi(std::string(title.as_string()).substr(1)) : 0;
    EXPECT_GE(number, previous);
    previous = number;
  }
}

// Many subscribers of a long chat list, each reading as fast as it can while one chat is
// renamed `count` times; per subscriber, the renames its items showed, in order.
asio::awaitable<std::vector<std::vector<int>>> crowd_of_subscribers(std::uint16_t port,
                                                                    std::string token,
                                                                    std::string device,
                                                                    int subscribers, int count) {
  co_await create_many(port, token, device, 120);
  auto executor = co_await asio::this_coro::executor;
  std::vector<std::unique_ptr<util::TaskTracker>> connections;
  std::vector<Client> clients;
  for (int s = 0; s < subscribers; ++s) {
    connections.push_back(std::make_unique<util::TaskTracker>(executor));
    clients.push_back(co_await open(port, token, *connections.back()));
  }
  std::vector<std::vector<int>> seen(subscribers);
  util::TaskTracker readers(executor);
  const std::string last = "t" + std::to_string(count);
  for (int s = 0; s < subscribers; ++s) {
    auto stream = co_await clients[s]->start_call("WatchChats", nullptr);
    if (!stream) throw std::runtime_error(stream.error().display());
    (void)co_await stream->next();
    readers.spawn(
        [](auto stream, std::string last, std::vector<int>* out) -> asio::awaitable<void> {
          for (;;) {
            auto item = co_await stream.next();
            if (!item) co_return;
            const auto& title = find_by(*item, "id", "k0")->at("title");
            if (!title.is_string()) continue;
            out->push_back(std::stoi(std::string(title.as_string()).substr(1)));
            if (title == json::value(last)) co_return;
          }
        }(std::move(*stream), last, &seen[s]),
        "subscriber");
  }
  co_await rename_many(port, token, "k0", count);
  co_await readers.wait();
  co_return seen;
}

// With many subscribers of a long list each one's items may skip renames, but every one of
// them ends with the last rename and none ever goes back to an older title.
TEST_F(EngineCore, EveryWatchChatsSubscriberOfACrowdEndsWithTheLastChange) {
  constexpr int kSubscribers = 30;
  constexpr int kRenames = 50;
  auto seen = run(crowd_of_subscribers(port(), token(), device(), kSubscribers, kRenames));
  ASSERT_EQ(seen.size(), static_cast<std::size_t>(kSubscribers));
  for (const auto& renames : seen) {
    ASSERT_FALSE(renames.empty());
    EXPECT_EQ(renames.back(), kRenames);
    EXPECT_TRUE(std::is_sorted(renames.begin(), renames.end()));
  }
}

asio::awaitable<std::vector<std::string>> racing_creates(std::uint16_t port, std::string token,
                                                         std::string device) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await open(port, token, connection);
  co_await mutate(
      client, R"({"op":"createSpace","spaceId":"sa","deviceId":")" + device + R"(","path":"/a"})");
  co_await mutate(
      client, R"({"op":"createSpace","spaceId":"sb","deviceId":")" + device + R"(","path":"/b"})");
  using asio::experimental::awaitable_operators::operator&&;
  auto first = mutate(client, R"({"op":"createChat","chatId":"same","spaceId":"sa"})");
  auto second = mutate(client, R"({"op":"createChat","chatId":"same","spaceId":"sb","cwd":"/b2"})");
  auto [a, b] = co_await (std::move(first) && std::move(second));
  auto chats = co_await first_item(client, "WatchChats");
  const auto& row = chats.as_array()[0].as_object();
  co_return std::vector<std::string>{a, b, std::string(row.at("spaceId").as_string()),
                                     std::string(row.at("cwd").as_string())};
}

// The existence check and the write of createChat once took separate lock holds, so two
// creations of one id could write a row mixed from both.
TEST_F(EngineCore, TwoCreationsOfOneChatNeverMixTheirRows) {
  auto out = run(racing_creates(port(), token(), device()));
  EXPECT_EQ(out[0], R"({"ok":true})");
  EXPECT_EQ(out[1], R"({"ok":true})");
  const bool from_a = out[2] == "sa" && out[3] == "/a";
  const bool from_b = out[2] == "sb" && out[3] == "/b2";
  EXPECT_TRUE(from_a || from_b) << out[2] << " " << out[3];
}

asio::awaitable<json::value> create_in(std::uint16_t port, std::string token, std::string device,
                                       std::string cwd) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await open(port, token, connection);
  co_await mutate(client, R"({"op":"createChat","chatId":"dots","deviceId":")" + device +
                              R"(","cwd":")" + cwd + R"("})");
  co_return co_await first_item(client, "WatchChats");
}

// "~/.rovedizi/scratch/.." once passed the scratch check and put the agent in the data
// directory, next to the documents store and the IPC token.
TEST_F(EngineCore, ScratchFolderWithDotDotIsReplacedByTheChatsOwn) {
  auto chats = run(create_in(port(), token(), device(), "~/.rovedizi/scratch/.."));
  EXPECT_EQ(chats.as_array()[0].at("cwd").as_string(), "~/.rovedizi/scratch/" + today() + "-dots");
}

asio::awaitable<json::value> mutate_and_watch(std::uint16_t port, std::string token,
                                              std::vector<std::string> params) {
  util::TaskTracker connection(co_await asio::this_coro::executor);
  auto client = co_await open(port, token, connection);
  for (const auto& p : params) {
    auto reply = co_await mutate(client, p);
    if (!reply.starts_with(R"({"ok":true)")) throw std::runtime_error(p + ": " + reply);
  }
  co_return co_await first_item(client, "WatchChats");
}

// createChat with the id of an existing chat once wrote its "branch" onto that chat, on the
// local road and on the road of a Cloud chat's child, so a caller without the right to set a
// chat's branch could set any chat's.
TEST_F(EngineCore, CreatingAnExistingChatLeavesItsBranch) {
  const std::string d = device();
  ASSERT_EQ(run(mutate_all(port(), token(),
                           {R"({"op":"createChat","chatId":"parent","deviceId":")" + d + R"("})",
                            R"({"op":"setChatHost","chatId":"parent","deviceId":"cloud-m1"})"})),
            (std::vector<std::string>{R"({"ok":true})", R"({"ok":true})"}));
  // Each road: the place its createChat names, after "chatId".
  const std::pair<std::string, std::string> roads[] = {
      {"local", R"("deviceId":")" + d + R"(")"},
      {"cloud-child", R"("parentChatId":"parent")"},
  };
  for (const auto& [road, place] : roads) {
    const std::string own = "own-" + road;
    const std::string kid = "kid-" + road;
    const auto chats = run(mutate_and_watch(
        port(), token(),
        {R"({"op":"createChat","chatId":")" + own + R"(","deviceId":")" + d +
             R"(","branch":"main"})",
         R"({"op":"createChat","chatId":")" + own + R"(",)" + place + R"(,"branch":"x"})",
         // A chat this call creates still gets its branch.
         R"({"op":"createChat","chatId":")" + kid + R"(",)" + place + R"(,"branch":"feat"})"}));
    const auto* own_row = find_by(chats, "id", own);
    ASSERT_NE(own_row, nullptr) << road;
    EXPECT_EQ(own_row->at("branch"), "main") << road;
    EXPECT_EQ(own_row->at("deviceId").as_string(), d) << road;
    const auto* kid_row = find_by(chats, "id", kid);
    ASSERT_NE(kid_row, nullptr) << road;
    EXPECT_EQ(kid_row->at("branch"), "feat") << road;
  }
}

}  // namespace
}  // namespace rovedizi
