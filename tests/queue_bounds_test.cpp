// A queued message's lists against a real engine process: a message with a million attachment
// entries is refused as an over-long text is, and one at the bound is queued.
#include <gtest/gtest.h>

#include "app/testing/child.h"
#include "tests/mcp_process.h"
#include "tests/testing/engine_process.h"

namespace rovedizi {
namespace {
using app::testing::TempDir;
using tests::engine_calls;
using tests::RunningEngine;

// Builds the params as text. The first entry goes in without a comma and each later one brings its
// own, so 0 gives [] and 2 gives ["a","a"]; only the list's length differs between calls.
std::string message_with(std::size_t attachments) {
  std::string params = R"({"chatId":"chat-q","text":"look","holdForTurnEnd":true,"attachments":[)";
  for (std::size_t i = 0; i < attachments; ++i) params += i == 0 ? R"("a")" : R"(,"a")";
  return params + "]}";
}

TEST(QueueBounds, AMillionAttachmentsAreRefusedAndTheBoundIsTaken) {
  TempDir dir;
  RunningEngine engine(dir);
  ASSERT_TRUE(engine.listening()) << engine.child().err();
  const std::string create = R"({"op":"createChat","chatId":"chat-q","deviceId":")" +
                             engine.device_id() +
                             R"(","config":{"harness":"mock","sandbox":"read-only"}})";
  // 257 and 256 sit on either side of the limit, so an off-by-one in the check fails one of them.
  // The million entries make about 4 MB of params and must get the same list error as 257, not a
  // failure over the request's size.
  auto replies = tests::run(engine_calls(engine.port(), engine.token(),
                                         {{"Mutate", create},
                                          {"QueueMessage", message_with(1'000'000)},
                                          {"QueueMessage", message_with(257)},
                                          {"QueueMessage", message_with(256)}}));
  // Stops the test here on a missing reply, since the checks below index up to replies[3].
  ASSERT_EQ(replies.size(), 4u) << replies.front();
  // rfind from position 0 matches only a reply that starts with "error"; the word further in does
  // not count.
  EXPECT_EQ(replies[0].rfind("error", 0), std::string::npos) << replies[0];
  EXPECT_EQ(replies[1], "error: bad params: message lists exceed the 256-entry limit");
  EXPECT_EQ(replies[2], "error: bad params: message lists exceed the 256-entry limit");
  EXPECT_NE(replies[3].find("\"id\""), std::string::npos) << replies[3];
}

}  // namespace
}  // namespace rovedizi
