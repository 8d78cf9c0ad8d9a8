/*
 * Pins the exact JSON text of the chat-level results, including key order. Records are filled by
 * hand or through chat_result, turned into text by written, and compared as strings. Reordering a
 * described field list or swapping OrNull for Omitted therefore shows up here.
 */
#include "engine/wire/rpc_types/chat_results.h"

#include <gtest/gtest.h>

#include "engine/wire/rpc_types/testing/support.h"

namespace rovedizi::rpc_types {
namespace {

using namespace std::chrono;
using testing::json;
using testing::written;

TEST(ChatResultsWrite, ChatNullsInPlaceAndOmissions) {
  Chat chat;
  chat.id = "c";
  chat.deviceId = "d";
  chat.createdAt = sys_days{2026y / 4 / 1} + 2h;
  // Shows the two kinds of empty field side by side: title, cwd and config are written as null in
  // their places, while sourceContext and everything after createdAt have no key at all.
  EXPECT_EQ(written(chat),
            R"({"id":"c","deviceId":"d","title":null,"archived":false,"cwd":null,"branch":null,)"
            R"("checkoutId":null,"config":null,"lastMessagePreview":null,"lastMessageAt":null,)"
            R"("createdAt":"2026-04-01T02:00:00Z"})");
  chat.title = "T";
  chat.sourceContext = json(R"({"checkoutId":"k","branch":"main"})");
  chat.config = json(R"({"harness":"codex","model":"m"})");
  // Fractions of a second appear only when present: 123456 microseconds gives .123456Z, whereas
  // the whole-second times end directly in Z.
  chat.lastMessageAt = sys_days{2026y / 4 / 2} + 123456us;
  chat.harnessSessionId = "h";
  chat.harnessSessionCwd = "/w";
  chat.harnessSessionHarness = "codex";
  chat.spaceId = "s";
  chat.lastSeenAt = sys_days{2026y / 4 / 3};
  // The largest 32-bit unsigned value, which would come out negative if it were written as a
  // signed 32-bit number.
  chat.roomGen = 4294967295u;
  chat.parentChatId = "p";
  EXPECT_EQ(written(chat),
            R"({"id":"c","deviceId":"d","title":"T","archived":false,"cwd":null,"branch":null,)"
            R"("checkoutId":null,"sourceContext":{"checkoutId":"k","branch":"main"},)"
            R"("config":{"harness":"codex","model":"m"},"lastMessagePreview":null,)"
            R"("lastMessageAt":"2026-04-02T00:00:00.123456Z","createdAt":"2026-04-01T02:00:00Z",)"
            R"("harnessSessionId":"h","harnessSessionCwd":"/w","harnessSessionHarness":"codex",)"
            R"("spaceId":"s","lastSeenAt":"2026-04-03T00:00:00Z","roomGen":4294967295,)"
            R"("parentChatId":"p"})");
  EXPECT_EQ(written(std::vector<Chat>{}), "[]");
}

// Follows a sparsely filled row through chat_result and the writer. The start, the config and the
// end are checked separately, so the remaining config fields are not pinned here.
TEST(ChatResultsWrite, FromRegistryRow) {
  registry::Chat row;
  row.id = "c";
  row.device_id = "d";
  row.title = "T";
  row.created_at = sys_days{2026y / 4 / 1};
  row.config = registry::ChatConfig{};
  row.config->harness = proto::HarnessKind::Codex;
  row.parent_chat_id = "p";
  auto chat = chat_result(row);
  auto text = written(chat);
  EXPECT_TRUE(text.starts_with(R"({"id":"c","deviceId":"d","title":"T","archived":false,)"))
      << text;
  EXPECT_NE(text.find(R"("config":{"harness":"codex")"), std::string::npos) << text;
  EXPECT_EQ(text.find("sourceContext"), std::string::npos);
  // The end of the text shows that the unset optional fields between createdAt and parentChatId
  // left no keys behind.
  EXPECT_TRUE(text.ends_with(R"("createdAt":"2026-04-01T00:00:00Z","parentChatId":"p"})")) << text;
}

TEST(ChatResultsWrite, SmallAnswersAndModels) {
  EXPECT_EQ(written(RegenerateChatTitleResult{"New", {}}), R"({"title":"New","previous":null})");
  EXPECT_EQ(written(TitleSettings{}), R"({"harness":null,"model":null})");
  TitleSettings chosen;
  chosen.harness = proto::HarnessKind::ClaudeCode;
  chosen.model = "haiku";
  EXPECT_EQ(written(chosen), R"({"harness":"claude-code","model":"haiku"})");
  EXPECT_EQ(written(LocalImportStatusResult{3, 1, true}),
            R"({"availableChats":3,"availableSpaces":1,"importedBefore":true})");
  // The empty third initializer is the description, whose key disappears from the output, while
  // the two empty lists after it are written as [].
  Model plain{"m1", "M1", {}, {}, {}};
  Model rich{"m2",
             "M2",
             std::string("fast"),
             {ReasoningEffort::Minimal, ReasoningEffort::Ultrathink},
             {{"ctx", "Context", {{"1m", "1M"}, {"200k", "200K"}}, "200k"}}};
  EXPECT_EQ(
      written(std::vector<Model>{plain, rich}),
      R"([{"id":"m1","label":"M1","reasoningLevels":[],"options":[]},)"
      R"({"id":"m2","label":"M2","description":"fast","reasoningLevels":["minimal","ultrathink"],)"
      R"("options":[{"id":"ctx","label":"Context","choices":[{"id":"1m","label":"1M"},)"
      R"({"id":"200k","label":"200K"}],"defaultChoice":"200k"}]}])");
}

}  // namespace
}  // namespace rovedizi::rpc_types
