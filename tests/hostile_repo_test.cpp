// A chat whose folder is a repository with a hostile configuration (programs and hooks named in
// its .git/config and .git/hooks, as an agent could write one), against a real engine process
// running the mock agent: a turn and the application's diff calls start none of them.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "app/testing/child.h"
#include "engine/checkouts/repos/testing/hostile_config.h"
#include "tests/testing/chat_engine.h"
#include "util/json_write.h"

namespace rovedizi {
namespace {
namespace json = boost::json;
using app::testing::eventually;
using app::testing::TempDir;

TEST(HostileRepo, ATurnAndTheDiffCallsStartNothingTheRepositoryNames) {
  repos::testing::HostileConfigRepo hostile;
  TempDir dir;
  tests::Engine engine(dir, {{"ROVEDIZI_ADAPTER_PREWARM", "0"}});
  ASSERT_TRUE(engine.listening()) << engine.process().child().err();
  tests::create_chat_in(engine, "chat-1", hostile.repo);
  engine.queue("chat-1", "hello");
  // The chat is idle before its turn starts too: the turn has ended once the agent's answer
  // follows the message in the transcript and the chat is idle again.
  ASSERT_TRUE(eventually(
      [&] {
        return engine.transcript("chat-1").size() >= 2 && engine.session_status("chat-1") == "idle";
      },
      tests::kLong));

  const std::string cwd = util::json_compact(json::value(hostile.repo.string()));
  for (const std::string extra : {"", R"(,"mode":"turn","chatId":"chat-1")"}) {
    auto diff = engine.value("GetCheckoutDiff", R"({"cwd":)" + cwd + extra + "}");
    ASSERT_TRUE(diff.is_object()) << util::json_compact(diff);
  }
  auto stats = engine.first("WatchCheckoutDiffStats", R"({"cwd":)" + cwd + "}");
  EXPECT_TRUE(stats) << "no diff stats";
  EXPECT_EQ(hostile.ran(), "");
}

}  // namespace
}  // namespace rovedizi
