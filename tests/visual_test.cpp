// PublishVisual in a real engine process: the checks of the params, the dry run's first error,
// and a visual that passes stored byte for byte in the upload cache and shown in the turn.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <filesystem>
#include <memory>
#include <vector>

#include "tests/testing/chat_engine.h"
#include "util/base64.h"
#include "util/json_write.h"

namespace rovedizi {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using tests::Engine;
using tests::eventually;
using tests::TempDir;

constexpr const char* kNeedsTurn =
    "This chat has no running turn on this device; show_visual only works from inside a turn.";

std::string publish(Engine& engine, const std::string& title, const std::string& script,
                    json::object assets = {}) {
  auto reply =
      engine.call("PublishVisual", util::json_compact(json::object{{"chatId", "chat-1"},
                                                                   {"title", title},
                                                                   {"script", script},
                                                                   {"assets", std::move(assets)}}));
  return reply ? util::json_compact(*reply) : reply.error();
}

// Every file the engine keeps for visuals.
std::vector<std::string> visual_files(const fs::path& data_dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(data_dir, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (name.starts_with("v:")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

// What a crowd of PublishVisual calls on one connection got: each run's answer, the listing the
// app asked for while they ran, and StopEngine's answer when it was sent.
struct Crowd {
  std::vector<std::string> published;
  std::string listed;
  std::string stopped;
};

std::string answer_text(const std::expected<json::value, rpc::RpcClientError>& reply) {
  return reply ? util::json_compact(*reply) : reply.error().display();
}

asio::awaitable<std::string> publish_on(std::shared_ptr<rpc::client::RpcClient> client,
                                        json::value params) {
  auto reply = co_await client->call_remote("PublishVisual", std::move(params));
  co_return answer_text(reply);
}

// `count` PublishVisual calls of `script`, then ListWorkspaceDirectory on the same connection
// (the engine reads a connection's frames in order), then StopEngine when `stop_engine`; the
// runs' answers as they come, up to the connection's end. Coroutine inputs are parameters.
asio::awaitable<Crowd> crowd(std::uint16_t port, std::string token, std::string script, int count,
                             bool stop_engine) {
  auto executor = co_await asio::this_coro::executor;
  util::TaskTracker connection(executor);
  auto client = co_await rpc::client::connect("127.0.0.1", port, token, connection);
  auto out = std::make_shared<Crowd>();
  if (!client) {
    Crowd failed;
    failed.listed = "connect: " + client.error().display();
    co_return failed;
  }
  const json::value params = json::object{{"chatId", "chat-1"}, {"title", "t"}, {"script", script}};
  for (int i = 0; i < count; ++i) {
    asio::co_spawn(
        executor, publish_on(*client, params),
        [out](std::exception_ptr, std::string text) { out->published.push_back(std::move(text)); });
  }
  // The calls above send their frames first.
  co_await asio::post(executor, asio::use_awaitable);
  const json::value listing = json::object{{"chatId", "chat-1"}};
  auto listed = co_await (*client)->call_remote("ListWorkspaceDirectory", listing);
  out->listed = listed && listed->is_object() && listed->as_object().contains("entries")
                    ? "entries"
                    : answer_text(listed);
  if (stop_engine) {
    auto stopped = co_await (*client)->call_remote("StopEngine", nullptr);
    out->stopped = answer_text(stopped);
  }
  asio::steady_timer wait(executor);
  while (out->published.size() < static_cast<std::size_t>(count) && !(*client)->closed()) {
    wait.expires_after(std::chrono::milliseconds(20));
    co_await wait.async_wait(asio::use_awaitable);
  }
  client->reset();
  co_await connection.wait_for(std::chrono::seconds(10));
  Crowd result = *out;
  co_return result;
}

// An engine with a turn running in chat-1 (in a folder of its own), and a crowd of more
// PublishVisual calls than the pool has threads.
class PublishVisualCrowd : public ::testing::Test {
 protected:
  static constexpr int kCalls = 17;

  void SetUp() override {
    ASSERT_TRUE(engine_.listening()) << engine_.process().child().err();
    const auto work = dir_.path() / "work";
    fs::create_directories(work);
    tests::create_chat_in(engine_, "chat-1", work);
    engine_.queue("chat-1", "show me");
    ASSERT_TRUE(eventually([&] { return engine_.session_status("chat-1") == "working"; },
                           std::chrono::seconds(60)));
  }

  Crowd crowd_of(const std::string& script, bool stop_engine) {
    return tests::run(
        crowd(engine_.process().port(), engine_.process().token(), script, kCalls, stop_engine),
        std::chrono::seconds(120));
  }

  TempDir dir_;
  Engine engine_{dir_, {{"ROVEDIZI_MOCK_DELAY_MS", "600000"}}};
};

// Scripts stuck in the string library's matcher: each ends with the budget's error, the app's
// call made while they run is answered, and the engine stops.
TEST_F(PublishVisualCrowd, ScriptsStuckInThePatternMatcherEndWithTheBudget) {
  auto got = crowd_of(
      R"(return ui.column { ui.text(tostring(string.find(string.rep("a", 60), string.rep("a*", 25) .. "b"))) })",
      false);
  EXPECT_EQ(got.listed, "entries");
  ASSERT_EQ(got.published.size(), static_cast<std::size_t>(kCalls));
  for (const auto& answer : got.published)
    EXPECT_EQ(answer,
              "visual script failed: the script ran past its time budget (an endless loop, or too "
              "much work per render; precompute data at the top level)");
  EXPECT_TRUE(visual_files(engine_.process().data_dir()).empty());
  EXPECT_TRUE(engine_.stop());
}

// Scripts that no budget reaches (a native loop of the stock library that never looks at the
// clock) hold only the visual runs' share of the pool: the app's call is still answered, and
// StopEngine ends the engine.
TEST_F(PublishVisualCrowd, ScriptsThatNeverEndLeaveTheAppsCallsAnsweredAndTheEngineStops) {
  auto got = crowd_of(R"(local s = string.rep("", 1e15) return ui.column {})", true);
  EXPECT_EQ(got.listed, "entries");
  EXPECT_EQ(got.stopped, "{\"ok\":true}");
  const auto code = engine_.process().child().wait_exit(std::chrono::seconds(30));
  ASSERT_TRUE(code) << engine_.process().child().err();
  EXPECT_EQ(*code, 0);
}

TEST(PublishVisual, ChecksItsParamsAndNeedsARunningTurn) {
  TempDir dir;
  Engine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  engine.create_chat("chat-1");
  const std::string ok = "return ui.column {}";
  EXPECT_EQ(publish(engine, "Chart", ok), kNeedsTurn);
  // Without a turn neither the assets are checked nor the script run.
  EXPECT_EQ(publish(engine, "Chart", ok, json::object{{"a/b.png", "AA=="}}), kNeedsTurn);
  EXPECT_EQ(publish(engine, "Chart", "return 5"), kNeedsTurn);
  EXPECT_EQ(publish(engine, " \t", ok), "bad params: title is empty");
  EXPECT_EQ(publish(engine, "Chart", "  \n"), "bad params: script must be 1 to 262144 bytes");
  EXPECT_EQ(publish(engine, "Chart", std::string(262'145, ' ') + ok),
            "bad params: script must be 1 to 262144 bytes");
  EXPECT_TRUE(visual_files(engine.process().data_dir()).empty());
  EXPECT_TRUE(engine.stop());
}

TEST(PublishVisual, StoresAVisualThatPassesAndAnswersTheFirstErrorOtherwise) {
  TempDir dir;
  Engine engine(dir, {{"ROVEDIZI_MOCK_DELAY_MS", "600000"}});
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  engine.create_chat("chat-1");
  engine.queue("chat-1", "show me");
  ASSERT_TRUE(eventually([&] { return engine.session_status("chat-1") == "working"; },
                         std::chrono::seconds(60)));

  // Refusals of the assets and of the script leave no file.
  json::object many;
  for (int i = 0; i < 17; ++i) many["a" + std::to_string(i) + ".png"] = "AA==";
  const std::string ok = "return ui.column {}";
  const std::pair<json::object, std::string> refused[] = {
      {many, "bad params: a visual takes at most 16 assets"},
      {json::object{{"a/b.png", "AA=="}},
       "bad params: asset name 'a/b.png' must be a plain file name"},
      {json::object{{".hidden", "AA=="}},
       "bad params: asset name '.hidden' must be a plain file name"},
      {json::object{{"Logo.png", "AA=="}, {"logo.png", "AA=="}},
       "bad params: asset names must differ by more than case ('logo.png')"},
      {json::object{{"x.png", "not base64!"}},
       "bad params: asset 'x.png' is not base64: malformed base64 text"},
  };
  for (const auto& [assets, expected] : refused)
    EXPECT_EQ(publish(engine, "Chart", ok, assets), expected);
  EXPECT_EQ(publish(engine, "Chart", "return ui.column { ui.widget {} }"),
            "visual script failed: visual:1: attempt to call a nil value (field 'widget')");
  EXPECT_EQ(publish(engine, "Chart", "local x = 1 +\n\nreturn"),
            "visual script failed: visual:3: unexpected symbol near 'return'");
  EXPECT_EQ(publish(engine, "Chart",
                    "return ui.canvas { height = 80, draw = function(g)\n  g:line(0, 0, 1)\nend }"),
            "visual script failed: in a canvas draw: visual:2: bad argument #5 to `Graphics.line`: "
            "error converting Lua nil to number (expected number or string coercible to number)");
  EXPECT_EQ(publish(engine, "Chart", "return ui.scene { height = 80, draw = function(s) end }"),
            "visual script failed: a scene draw added no geometry (use s:box, s:sphere, s:surface, "
            "s:mesh, s:line, s:point, s:model, s:sprite)");
  EXPECT_EQ(publish(engine, "Chart", "while true do end"),
            "visual script failed: the script ran past its time budget (an endless loop, or too "
            "much work per render; precompute data at the top level)");
  EXPECT_TRUE(visual_files(engine.process().data_dir()).empty());

  const std::string script =
      "local s = ui.state({ n = 0 })\nprint('ready', 5)\n"
      "return function()\n  return ui.column { ui.text(`n = {s.n}`),\n"
      "    ui.button { label = 'Add', on_click = function() s.n += 1 end } }\nend\n";
  const std::string published = publish(engine, "  Counter ", script,
                                        json::object{{"b.txt", util::base64_encode("bee")},
                                                     {"a.png", util::base64_encode("png bytes")}});
  ASSERT_EQ(published.front(), '{') << published;
  auto reply = json::parse(published);
  ASSERT_TRUE(reply.is_object()) << util::json_compact(reply);
  const std::string id(reply.at("id").as_string());
  EXPECT_EQ(id.rfind("v:", 0), 0u);
  EXPECT_EQ(id.size(), 38u);
  EXPECT_EQ(reply.at("title"), "Counter");
  EXPECT_EQ(reply.at("checkedInteractions"), 1);
  EXPECT_EQ(util::json_compact(reply.at("printed")), R"(["ready\t5"])");
  EXPECT_EQ(visual_files(engine.process().data_dir()),
            (std::vector<std::string>{id + "-asset-a.png", id + "-asset-b.txt", id + "-assets.json",
                                      id + "-visual.luau"}));

  std::string path;
  ASSERT_TRUE(eventually([&] {
    path = tests::part_path(engine, "chat-1", id);
    return !path.empty();
  }));
  EXPECT_EQ(app::testing::read_file(path), script);
  EXPECT_EQ(fs::path(path).filename().string(), id + "-visual.luau");
  const auto folder = fs::path(path).parent_path();
  // The names in byte order, however the call listed them.
  EXPECT_EQ(app::testing::read_file(folder / (id + "-assets.json")), R"(["a.png","b.txt"])");
  EXPECT_EQ(app::testing::read_file(folder / (id + "-asset-a.png")), "png bytes");
  EXPECT_TRUE(engine.stop());
}

}  // namespace
}  // namespace rovedizi
