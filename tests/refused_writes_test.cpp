// A call the store refuses (the engine's write fault, the way a full disk fails) changes
// nothing: the queue reads as before it while the disk is full, once there is room again, and
// after a restart, for every queue call that writes; chat changes racing on one chat, all
// refused, leave the chat as it was before all of them, and none of them reaches the edge. On a
// data folder that really is full, the agent family and title settings are refused with the
// write's error and read as before, live and after a restart.
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "app/testing/child.h"
#include "tests/testing/chat_engine.h"
#include "tests/testing/engine_process.h"
#include "tests/testing/fake_edge.h"
#include "util/json_write.h"

namespace rovedizi {
namespace refused_queue_e2e {
namespace {
namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using app::testing::eventually;
using app::testing::TempDir;
using tests::Engine;
using tests::kLong;

std::string queue_of(Engine& engine) {
  auto item = engine.first("WatchQueue", R"({"chatId":"chat-1"})");
  return item ? util::json_compact(item->at("items")) : "no queue item";
}

TEST(RefusedQueueCalls, ChangeNothingLiveOrAfterARestart) {
  TempDir dir;
  const fs::path full = dir.path() / "disk-full";
  const std::map<std::string, std::optional<std::string>> env = {
      {"ROVEDIZI_ADAPTER_PREWARM", "0"},
      {"ROVEDIZI_TEST_FAIL_WRITES", full.string()},
      // The first turn runs to the end of the test, so the messages behind it stay queued.
      {"ROVEDIZI_MOCK_DELAY_MS", "600000"},
      {"ROVEDIZI_EDIT_LEASE_MS", "600000"}};
  std::string before;
  {
    Engine engine(dir, env);
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    engine.create_chat("chat-1");
    engine.queue("chat-1", "running");
    ASSERT_TRUE(eventually([&] { return engine.session_status("chat-1") == "working"; }, kLong));
    const std::string a = engine.queue("chat-1", "alpha");
    const std::string b = engine.queue("chat-1", "beta");
    // "beta" is held for editing, so the edit's finish has a lease to name.
    auto lease = engine.value(
        "BeginQueuedMessageEdit",
        util::json_compact(json::object{
            {"chatId", "chat-1"}, {"id", b}, {"editorDeviceId", "d"}, {"editorInstanceId", "i"}}));
    ASSERT_EQ(lease.at("outcome"), "acquired") << util::json_compact(lease);
    const json::value lease_id = lease.at("leaseId");
    const json::value base = lease.at("baseTextHash");
    before = queue_of(engine);

    auto finish = [&](const char* action) {
      json::object p{{"chatId", "chat-1"}, {"id", b}, {"leaseId", lease_id}, {"action", action}};
      if (std::string_view(action) == "commit") {
        p["text"] = "beta edited";
        p["expectedTextHash"] = base;
      }
      return p;
    };
    struct Case {
      const char* method;
      json::object params;
    };
    const std::vector<Case> cases = {
        {"UpdateQueuedMessage", {{"chatId", "chat-1"}, {"id", a}, {"text", "alpha edited"}}},
        {"UpdateQueuedMessage", {{"chatId", "chat-1"}, {"id", a}, {"text", "  "}}},
        {"RemoveQueuedMessage", {{"chatId", "chat-1"}, {"id", a}}},
        {"MoveQueuedMessage", {{"chatId", "chat-1"}, {"id", b}, {"toIndex", 0}}},
        {"FinishQueuedMessageEdit", finish("commit")},
        {"FinishQueuedMessageEdit", finish("discard")},
        {"FinishQueuedMessageEdit", finish("cancel")},
        {"BeginQueuedMessageEdit",
         {{"chatId", "chat-1"}, {"id", a}, {"editorDeviceId", "d"}, {"editorInstanceId", "i"}}},
    };
    std::ofstream(full).put('x');
    for (const auto& c : cases) {
      const std::string params = util::json_compact(c.params);
      auto reply = engine.call(c.method, params);
      ASSERT_FALSE(reply) << c.method << " " << params << " " << util::json_compact(*reply);
      EXPECT_NE(reply.error().find("database or disk is full"), std::string::npos) << reply.error();
      EXPECT_EQ(queue_of(engine), before) << c.method << " " << params;
    }
    fs::remove(full);
    EXPECT_EQ(queue_of(engine), before);
    ASSERT_TRUE(engine.call("StopEngine", "null"));
    EXPECT_EQ(engine.process().child().wait_exit(std::chrono::seconds(30)), 0);
  }
  Engine again(dir, env);
  ASSERT_TRUE(again.listening()) << again.process().child().err();
  EXPECT_EQ(again.queue_texts("chat-1"), (std::vector<std::string>{"alpha", "beta"}));
}

// One call of a race: its reply goes to `out`; the last one to answer wakes `done`.
asio::awaitable<void> racing_call(std::uint16_t port, std::string token, std::string params,
                                  tests::Reply& out, std::size_t& left, asio::steady_timer& done) {
  auto calling = tests::call_once(port, std::move(token), "Mutate", json::parse(params));
  out = co_await std::move(calling);
  if (--left == 0) done.cancel();
}

// Sends every Mutate at once, each on a connection of its own; the replies in the same order.
asio::awaitable<std::vector<tests::Reply>> race(std::uint16_t port, std::string token,
                                                std::vector<std::string> calls) {
  auto executor = co_await asio::this_coro::executor;
  std::vector<tests::Reply> replies(calls.size());
  std::size_t left = calls.size();
  asio::steady_timer done(executor, asio::steady_timer::time_point::max());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    asio::co_spawn(executor, racing_call(port, token, calls[i], replies[i], left, done),
                   asio::detached);
  }
  while (left > 0) {
    boost::system::error_code ec;
    co_await done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }
  co_return replies;
}

std::string chat_row(Engine& engine) {
  auto item = engine.first("WatchChats", "{}");
  if (!item || !item->is_array() || item->as_array().empty()) return "no chats view";
  const auto& row = item->as_array().front().as_object();
  const auto* archived = row.if_contains("archived");
  return util::json_compact(row.at("title")) + " " +
         (archived && archived->is_bool() && archived->as_bool() ? "archived" : "live");
}

// Renames chat-1; the reply as compact JSON.
std::string rename_chat(Engine& engine, const std::string& title) {
  return util::json_compact(engine.value(
      "Mutate", R"({"op":"renameChat","chatId":"chat-1","title":")" + title + R"("})"));
}

// Turns the write fault on at `full` and sends 8 renames and 8 archive switches of chat-1 at
// once: every one is refused.
void refuse_racing_changes(Engine& engine, const fs::path& full) {
  std::vector<std::string> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(R"({"op":"renameChat","chatId":"chat-1","title":"refused-)" +
                    std::to_string(i) + R"("})");
    calls.push_back(R"({"op":"setChatArchived","chatId":"chat-1","archived":)" +
                    std::string(i % 2 ? "false" : "true") + "}");
  }
  std::ofstream(full).put('x');
  auto replies = tests::run(race(engine.process().port(), engine.process().token(), calls));
  for (std::size_t i = 0; i < replies.size(); ++i) {
    EXPECT_FALSE(replies[i]) << calls[i];
  }
}

TEST(RefusedChatChanges, RacingOnOneChatLeaveItAsBeforeAllOfThem) {
  TempDir dir;
  const fs::path full = dir.path() / "disk-full";
  const std::map<std::string, std::optional<std::string>> env = {
      {"ROVEDIZI_ADAPTER_PREWARM", "0"}, {"ROVEDIZI_TEST_FAIL_WRITES", full.string()}};
  std::string before;
  {
    Engine engine(dir, env);
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    engine.create_chat("chat-1");
    ASSERT_EQ(rename_chat(engine, "before"), R"({"ok":true})");
    before = chat_row(engine);
    refuse_racing_changes(engine, full);
    EXPECT_EQ(chat_row(engine), before);
    fs::remove(full);
    EXPECT_EQ(chat_row(engine), before);
    ASSERT_TRUE(engine.call("StopEngine", "null"));
    EXPECT_EQ(engine.process().child().wait_exit(std::chrono::seconds(30)), 0);
  }
  Engine again(dir, env);
  ASSERT_TRUE(again.listening()) << again.process().child().err();
  EXPECT_EQ(chat_row(again), before);
}

// The titles of every chat write the engine pushed into the edge's registry room, in order.
std::vector<std::string> pushed_titles(const tests::FakeEdge& edge) {
  std::vector<std::string> titles;
  for (const auto& r : edge.requests("/registry/org/ws")) {
    const auto& frame = r.at("body");
    if (r.at("method") != "WS" || !frame.is_object() || frame.at("t") != "push") continue;
    for (const auto& o : frame.at("ops").as_array()) {
      const auto* set = o.as_object().if_contains("set");
      if (o.at("kind") != "chats" || !set || !set->is_object()) continue;
      if (const auto* title = set->as_object().if_contains("title"); title && title->is_string())
        titles.emplace_back(title->as_string());
    }
  }
  return titles;
}

// On a replica synced through the edge, chat changes racing while the store refuses every write
// never reach the room: what it gets ends with the title from before them, then the next saved one.
TEST(RefusedChatChanges, RacingOnASyncedChatNeverReachTheEdge) {
  TempDir dir;
  tests::FakeEdge edge(dir.path() / "edge");
  ASSERT_GT(edge.port, 0) << "the fake edge did not start";
  const fs::path full = dir.path() / "disk-full";
  const std::map<std::string, std::optional<std::string>> env = {
      {"ROVEDIZI_ADAPTER_PREWARM", "0"},   {"ROVEDIZI_TEST_FAIL_WRITES", full.string()},
      {"ROVEDIZI_EDGE_URL", edge.url()},   {"SSL_CERT_FILE", (edge.folder / "ca.pem").string()},
      {"REDUVUDA_ZAVA_VIRAZ", "user@org"}, {"ROVEDIZI_WORKOS_CLIENT_ID", std::nullopt},
      {"NO_PROXY", "127.0.0.1"},           {"no_proxy", "127.0.0.1"},
      {"HTTPS_PROXY", std::nullopt},       {"https_proxy", std::nullopt},
      {"ALL_PROXY", std::nullopt}};
  Engine engine(dir, env);
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  engine.create_chat("chat-1");
  ASSERT_EQ(rename_chat(engine, "before"), R"({"ok":true})");
  auto pushed = [&](const std::string& title) {
    return eventually(
        [&] {
          auto titles = pushed_titles(edge);
          return !titles.empty() && titles.back() == title;
        },
        kLong);
  };
  ASSERT_TRUE(pushed("before")) << engine.process().child().err();
  refuse_racing_changes(engine, full);
  fs::remove(full);
  ASSERT_EQ(rename_chat(engine, "after"), R"({"ok":true})");
  // The room's socket carries pushes in queue order: once "after" is there, so is all before it.
  ASSERT_TRUE(pushed("after"));
  for (const auto& title : pushed_titles(edge))
    EXPECT_FALSE(title.starts_with("refused-")) << title;
}

// A small file system of its own mounted on `folder` for the test's life (root may mount one;
// others skip the tests that need it).
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& folder) : folder_(folder) {
    fs::create_directories(folder_);
    mounted_ = ::mount("tmpfs", folder_.c_str(), "tmpfs", 0, "size=32m,mode=0700") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;
  bool mounted() const { return mounted_; }

  // Writes `filler` until the file system has no room left for another byte.
  void fill(const fs::path& filler) const {
    std::FILE* out = std::fopen(filler.c_str(), "wb");
    ASSERT_NE(out, nullptr);
    const std::string block(4096, 'x');
    while (std::fwrite(block.data(), 1, block.size(), out) == block.size() &&
           std::fflush(out) == 0) {
    }
    std::fclose(out);
  }

 private:
  fs::path folder_;
  bool mounted_ = false;
};

// Whether ListHarnesses lists the family `id` as enabled.
bool family_enabled(Engine& engine, const char* id) {
  auto listed = engine.value("ListHarnesses", "null");
  if (!listed.is_array()) return false;
  for (const auto& info : listed.as_array()) {
    if (info.at("id") == id) return info.at("enabled").as_bool();
  }
  return false;
}

std::string title_settings(Engine& engine) {
  return util::json_compact(engine.value("GetTitleSettings", "null"));
}

TEST(RefusedSettingsWrites, OnAFullDiskChangeNothingLiveOrAfterARestart) {
  TempDir dir;
  SmallDisk disk(dir.path() / "data");
  if (!disk.mounted()) GTEST_SKIP() << "no file system of its own can be mounted here";
  // Codex and Pi are installed: programs of those names on PATH.
  const fs::path bin = dir.path() / "bin";
  fs::create_directories(bin);
  for (const char* program : {"codex", "pi"}) {
    std::ofstream(bin / program) << "#!/bin/sh\nexit 0\n";
    ::chmod((bin / program).c_str(), 0755);
  }
  std::string path = bin.string();
  if (const char* inherited = std::getenv("PATH")) path += std::string(":") + inherited;
  const std::map<std::string, std::optional<std::string>> env = {{"ROVEDIZI_ADAPTER_PREWARM", "0"},
                                                                 {"PATH", path}};
  const std::string stored = R"({"harness":"codex","model":"m1"})";
  {
    Engine engine(dir, env);
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    ASSERT_TRUE(family_enabled(engine, "pi"));
    ASSERT_TRUE(family_enabled(engine, "codex"));
    ASSERT_EQ(util::json_compact(engine.value("SetTitleSettings", stored)), stored);

    const fs::path filler = engine.process().data_dir() / "filler";
    disk.fill(filler);
    struct Case {
      const char* method;
      const char* params;
    };
    for (const Case& c : {Case{"SetHarnessEnabled", R"({"harness":"pi","enabled":false})"},
                          Case{"SetTitleSettings", R"({"harness":"codex","model":"m2"})"},
                          Case{"SetTitleSettings", "{}"}}) {
      auto reply = engine.call(c.method, c.params);
      ASSERT_FALSE(reply) << c.method << " " << c.params << " " << util::json_compact(*reply);
      EXPECT_EQ(reply.error(), "io: No space left on device") << c.method << " " << c.params;
      EXPECT_TRUE(family_enabled(engine, "pi"));
      EXPECT_EQ(title_settings(engine), stored);
    }
    fs::remove(filler);
    ASSERT_TRUE(engine.stop());
  }
  Engine again(dir, env);
  ASSERT_TRUE(again.listening()) << again.process().child().err();
  EXPECT_TRUE(family_enabled(again, "pi"));
  EXPECT_EQ(title_settings(again), stored);
}

}  // namespace
}  // namespace refused_queue_e2e
}  // namespace rovedizi
