// Values at the limits of what a call may hand the engine are kept and read back across
// restarts, seen from outside a real engine process: createChat with model options at the depth
// bound, or as wide as a message carries, is answered and every chat is listed again after a
// clean stop and after a SIGKILL from the test; one level past the bound, or past the frame's own
// bound, is refused and keeps nothing. A run command with model options at the bound is answered
// and saved with the chat's document, and past the bound it is refused as bad params; the engine
// stays up throughout.
#include <signal.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "tests/testing/chat_engine.h"
#include "tests/testing/engine_process.h"
#include "util/json_depth.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/testing/nested_json.h"

namespace rovedizi {
namespace kept_values_e2e {
namespace {
namespace json = boost::json;
using app::testing::TempDir;
using tests::Engine;
using util::testing::nested_json;

// A call whose params are given as a value, so they may nest past what a text reader here takes.
tests::Reply call(Engine& engine, const std::string& method, json::value params) {
  return tests::run(tests::call_once(engine.process().port(), engine.process().token(), method,
                                     std::move(params)));
}

tests::Reply create_chat(Engine& engine, const std::string& chat, json::value options) {
  json::object config{
      {"harness", "mock"}, {"sandbox", "workspace-write"}, {"modelOptions", std::move(options)}};
  return call(engine, "Mutate",
              json::object{{"op", "createChat"},
                           {"chatId", chat},
                           {"deviceId", engine.process().device_id()},
                           {"config", std::move(config)}});
}

// Model options as wide as a message carries: a 12 MiB text, a 64 KiB key, 10,000 keys, NUL and
// control characters, what lone surrogate escapes read as, and numbers at the ends of their kinds.
json::value wide_options() {
  json::object o;
  o["text"] = std::string(12 << 20, 't');
  o[std::string(64 << 10, 'k')] = "long key";
  o["controls"] = std::string("a\0b\x01\x1f", 5);
  o["surrogates"] = *util::json_parse(R"("a\ud800b\udc00")");
  o["numbers"] = json::array{
      std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::uint64_t>::max(), 1.7976931348623157e308, 5e-324};
  json::object many;
  for (int i = 0; i < 10000; ++i) many["key" + std::to_string(i)] = i;
  o["many"] = std::move(many);
  return o;
}

// The chats WatchChats lists, each with its model options as compact JSON.
std::map<std::string, std::string> listed(Engine& engine) {
  std::map<std::string, std::string> out;
  auto item = engine.first("WatchChats", "{}");
  if (!item || !item->is_array()) return {{"no chats view", ""}};
  for (const auto& chat : item->as_array()) {
    const json::object& row = chat.as_object();
    const json::value* config = row.if_contains("config");
    const json::value* options =
        config && config->is_object() ? config->as_object().if_contains("modelOptions") : nullptr;
    out[std::string(row.at("id").as_string())] = options ? util::json_compact(*options) : "none";
  }
  return out;
}

const std::string kTooDeep = "invalid value: map, expected a value nesting at most 64 levels";

TEST(KeptValues, ModelOptionsAtTheLimitsOfACreatedChatHideNoChatAfterAStopOrAKill) {
  TempDir dir;
  std::map<std::string, std::string> kept;
  {
    Engine engine(dir);
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    engine.create_chat("plain");
    for (std::size_t levels : {std::size_t{60}, util::kMaxKeptJsonDepth}) {
      auto reply = create_chat(engine, "deep-" + std::to_string(levels), nested_json(levels));
      ASSERT_TRUE(reply) << reply.error();
      EXPECT_EQ(util::json_compact(*reply), R"({"ok":true})");
    }
    // Past the bound, inside the frame's own bound, and past that.
    for (std::size_t levels :
         {util::kMaxKeptJsonDepth + 1, std::size_t{123}, std::size_t{200}, std::size_t{1000}}) {
      SCOPED_TRACE(levels);
      auto reply = create_chat(engine, "past-" + std::to_string(levels), nested_json(levels));
      ASSERT_FALSE(reply);
      if (levels <= 123) {
        EXPECT_NE(reply.error().find(kTooDeep), std::string::npos) << reply.error();
      }
    }
    auto wide = create_chat(engine, "wide", wide_options());
    ASSERT_TRUE(wide) << wide.error();
    kept = listed(engine);
    ASSERT_EQ(kept.size(), 4u);
    EXPECT_EQ(kept["wide"], util::json_compact(wide_options()));
    EXPECT_EQ(kept["deep-64"], util::json_compact(nested_json(util::kMaxKeptJsonDepth)));
    ASSERT_TRUE(engine.stop());
  }
  {
    // The snapshot written at the stop reads back whole.
    Engine engine(dir);
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    EXPECT_EQ(listed(engine), kept);
    EXPECT_FALSE(engine.logged("set aside"));
    auto reply = create_chat(engine, "after-stop", nested_json(util::kMaxKeptJsonDepth));
    ASSERT_TRUE(reply) << reply.error();
    // Killed right after the answer: the write log holds the chat.
    engine.process().child().signal(SIGKILL);
    engine.process().child().wait();
    kept["after-stop"] = util::json_compact(nested_json(util::kMaxKeptJsonDepth));
  }
  Engine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  EXPECT_EQ(listed(engine), kept);
  EXPECT_FALSE(engine.logged("set aside"));
  EXPECT_TRUE(engine.stop());
}

// A run command: the command, its request and the options around the options' own levels.
constexpr std::size_t kAroundOptions = 2;

json::object run_command(const TempDir& dir, const std::string& message, std::size_t levels) {
  json::object request{{"prompt", message},
                       {"cwd", dir.path().string()},
                       {"sandbox", "workspace-write"},
                       {"autoApprove", false},
                       {"modelOptions", nested_json(levels)}};
  return json::object{{"kind", "run"}, {"messageId", message}, {"request", std::move(request)}};
}

TEST(KeptValues, ARunWithDeepModelOptionsIsSavedAndPastTheBoundRefused) {
  TempDir dir;
  const std::size_t at_bound = util::kMaxKeptJsonDepth - kAroundOptions;
  {
    Engine engine(dir);
    ASSERT_TRUE(engine.listening()) << engine.process().child().err();
    engine.create_chat("chat-1");
    for (std::size_t levels : {at_bound + 1, std::size_t{123}, std::size_t{200}}) {
      SCOPED_TRACE(levels);
      auto reply =
          call(engine, "QueueCommand",
               json::object{{"chatId", "chat-1"}, {"command", run_command(dir, "past", levels)}});
      ASSERT_FALSE(reply);
      if (levels <= 123) {
        EXPECT_NE(reply.error().find("bad params: " + kTooDeep), std::string::npos)
            << reply.error();
      }
    }
    auto queued =
        call(engine, "QueueCommand",
             json::object{{"chatId", "chat-1"}, {"command", run_command(dir, "deep", at_bound)}});
    ASSERT_TRUE(queued) << queued.error();
    const json::value* command =
        queued->is_object() ? queued->as_object().if_contains("commandId") : nullptr;
    ASSERT_TRUE(command && command->is_string()) << util::json_compact(*queued);
    const std::string id(command->as_string());
    // The command's outcome is saved with the chat's document, the deep options with it.
    ASSERT_TRUE(tests::settled(engine, id)) << engine.process().child().err();
    ASSERT_TRUE(tests::turns_done(engine, "chat-1", 1)) << engine.process().child().err();
    ASSERT_TRUE(engine.stop());
  }
  Engine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  EXPECT_EQ(listed(engine).count("chat-1"), 1u);
  EXPECT_EQ(tests::turns_of(engine.transcript("chat-1")).user_texts,
            std::vector<std::string>{"deep"});
  EXPECT_TRUE(engine.stop());
}

}  // namespace
}  // namespace kept_values_e2e
}  // namespace rovedizi
