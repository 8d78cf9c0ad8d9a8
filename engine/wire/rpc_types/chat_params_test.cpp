/*
 * Checks how JSON params become typed chat records, and pins the exact wording of each refusal.
 * Successful reads go through read_ok and are examined field by field; tables of ReadCase pairs go
 * through read_message, which yields "ok" or the error text. Where a test needs the failure itself
 * or builds its input as a JSON value, it calls read_params directly. The same rules recur across
 * the records: object or positional array form, defaults for absent optional fields, and errors
 * that name what was expected.
 */
#include "engine/wire/rpc_types/chat_params.h"

#include <gtest/gtest.h>

#include <string>

#include "engine/wire/rpc_types/testing/support.h"
#include "util/json_depth.h"
#include "util/testing/nested_json.h"

namespace rovedizi::rpc_types {
namespace {

using testing::json;
using testing::read_message;
using testing::read_ok;
using testing::ReadCase;

// Both forms fill the same record. In the object form the two absent fields take their defaults,
// an empty list and false; in the array form the position decides the field, in the order chatId,
// text, attachments, holdForTurnEnd.
TEST(ChatParamsRead, ObjectAndArrayForms) {
  auto object = read_ok<QueueMessageParams>(R"({"chatId":"c1","text":"hi"})");
  EXPECT_EQ(object.chatId, "c1");
  EXPECT_EQ(object.text, "hi");
  EXPECT_TRUE(object.attachments->empty());
  EXPECT_FALSE(*object.holdForTurnEnd);

  auto array = read_ok<QueueMessageParams>(R"(["c1","hi",["a","b"],true])");
  EXPECT_EQ(array.attachments.value, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(*array.holdForTurnEnd);

  // Trailing optional elements may be left off, so two of the four positions are enough.
  EXPECT_EQ(read_ok<QueueMessageParams>(R"(["c1","hi"])").text, "hi");
}

TEST(ChatParamsRead, QueueMessageFailures) {
  // A short array is refused only when a required position is missing: ["c1"] lacks text, yet the
  // message counts all 4 fields, optional ones included. A fifth element is refused too, whereas
  // an unknown object key such as zzz passes with its whole value. When several fields are missing
  // the first one is named, so {} reports chatId and not text. An optional field may be absent but
  // not null, as holdForTurnEnd shows.
  const ReadCase cases[] = {
      {R"(["c1"])", "invalid length 1, expected struct QueueMessageParams with 4 elements"},
      {R"(["c1","hi",[],false,1])", "invalid length 5, expected fewer elements in array"},
      {R"({"text":"hi","chatId":5})", "invalid type: integer `5`, expected a string"},
      {R"({"chatId":"c1"})", "missing field `text`"},
      {R"({})", "missing field `chatId`"},
      {R"({"chatId":null,"text":"hi"})", "invalid type: null, expected a string"},
      {R"(null)", "invalid type: null, expected struct QueueMessageParams"},
      {R"("c1")", "invalid type: string \"c1\", expected struct QueueMessageParams"},
      {R"(true)", "invalid type: boolean `true`, expected struct QueueMessageParams"},
      {R"(1.5)", "invalid type: floating point `1.5`, expected struct QueueMessageParams"},
      {R"({"chatId":"c1","text":"hi","holdForTurnEnd":null})",
       "invalid type: null, expected a boolean"},
      {R"({"chatId":"c1","text":"hi","attachments":"a"})",
       "invalid type: string \"a\", expected a sequence"},
      {R"({"chatId":"c1","text":"hi","attachments":["a",2]})",
       "invalid type: integer `2`, expected a string"},
      {R"({"chatId":"c1","text":"hi","attachments":{}})", "invalid type: map, expected a sequence"},
      {R"({"chatId":"c1","text":"hi","attachments":[[]]})",
       "invalid type: sequence, expected a string"},
      {R"({"chatId":"say \"hi\"\n","text":4})", "invalid type: integer `4`, expected a string"},
      {R"({"chatId":"c1","text":"hi","zzz":{"deep":[1,2]}})", "ok"},
  };
  // The input is streamed into the failure output because the table rows share one expectation
  // line.
  for (const auto& c : cases) {
    EXPECT_EQ(read_message<QueueMessageParams>(c.params), c.message) << c.params;
  }
}

TEST(ChatParamsRead, UnknownKeysPassAndAMissingFieldIsNamed) {
  auto read = read_ok<ChatParams>(R"({"chatId":"c1","targetDeviceId":"d2","extra":{"x":1}})");
  EXPECT_EQ(read.chatId, "c1");
  // Reads without the helper to show that the failure carries its text in error().message; the
  // assert keeps error() from being used on a successful read.
  auto failure = read_params<ChatParams>(json("{}"));
  ASSERT_FALSE(failure);
  EXPECT_EQ(failure.error().message, "missing field `chatId`");
  EXPECT_EQ(read_message<ChatParams>("[]"),
            "invalid length 0, expected struct ChatParams with 1 element");
  EXPECT_EQ(read_message<SetViewportFocusParams>(R"({"viewportId":"v"})"),
            "missing field `focused`");
  // The expected name is "struct Params", not the C++ type's name, so renaming the type must not
  // change this wording. The count also agrees in number: "1 element" for ChatParams, "2 elements"
  // here.
  EXPECT_EQ(read_message<SetViewportFocusParams>("[]"),
            "invalid length 0, expected struct Params with 2 elements");
}

TEST(ChatParamsRead, UnsignedIndex) {
  // Only integer tokens count as an index, so 1.0 is refused although its value is whole, and 1e2
  // is reported as the float 100.0. The last two rows sit on the 64-bit limit:
  // 18446744073709551615 is 2^64 - 1 and fits, while one more no longer parses as an integer and
  // is reported as a rounded float.
  const ReadCase cases[] = {
      {R"({"chatId":"c1","id":"m1","toIndex":-1})", "invalid value: integer `-1`, expected usize"},
      {R"({"chatId":"c1","id":"m1","toIndex":1.0})",
       "invalid type: floating point `1.0`, expected usize"},
      {R"({"chatId":"c1","id":"m1","toIndex":1e2})",
       "invalid type: floating point `100.0`, expected usize"},
      {R"({"chatId":"c1","id":"m1","toIndex":"1"})", "invalid type: string \"1\", expected usize"},
      {R"({"chatId":"c1","id":"m1","toIndex":18446744073709551615})", "ok"},
      {R"({"chatId":"c1","id":"m1","toIndex":18446744073709551616})",
       "invalid type: floating point `1.8446744073709552e19`, expected usize"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_message<QueuedMessageParams>(c.params), c.message) << c.params;
  }
  // Absent toIndex and text read as 0 and the empty string, so after reading, these values do not
  // tell an omitted field from one sent with its default.
  auto read = read_ok<QueuedMessageParams>(R"({"chatId":"c1","id":"m1"})");
  EXPECT_EQ(read.toIndex->value, 0u);
  EXPECT_EQ(*read.text, "");
  EXPECT_EQ(read_ok<QueuedMessageParams>(R"(["c1","m1","t",7])").toIndex->value, 7u);
}

TEST(ChatParamsRead, EnumWords) {
  // An action is either a bare word or a map with exactly one key, the word, whose value must be
  // null. Words are case-sensitive, so Commit is unknown. An empty map and a two-key map get the
  // same message, and {"commit":1} fails on its value because the variant carries no data. With
  // three elements the required fourth position, action, is missing.
  const ReadCase cases[] = {
      {R"(["c","m","l","Commit"])",
       "unknown variant `Commit`, expected one of `commit`, `cancel`, `discard`, "
       "`releaseUnchanged`"},
      {R"(["c","m","l",{"commit":1}])", "invalid type: integer `1`, expected unit variant"},
      {R"(["c","m","l",{"nope":null}])",
       "unknown variant `nope`, expected one of `commit`, `cancel`, `discard`, "
       "`releaseUnchanged`"},
      {R"(["c","m","l",{}])", "invalid value: map, expected map with a single key"},
      {R"(["c","m","l",{"commit":null,"cancel":null}])",
       "invalid value: map, expected map with a single key"},
      {R"(["c","m","l",3])", "invalid type: integer `3`, expected string or map"},
      {R"(["c","m","l",null])", "invalid type: null, expected string or map"},
      {R"(["c","m","l"])",
       "invalid length 3, expected struct FinishQueuedMessageEditParams with 7 elements"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_message<FinishQueuedMessageEditParams>(c.params), c.message) << c.params;
  }
  // The map form with a null value gives the same enumerator as the bare word would.
  auto object = read_ok<FinishQueuedMessageEditParams>(
      R"({"chatId":"c","id":"m","leaseId":"l","action":{"releaseUnchanged":null}})");
  EXPECT_EQ(object.action, QueuedMessageEditAction::releaseUnchanged);
  auto array = read_ok<FinishQueuedMessageEditParams>(R"(["c","m","l","discard"])");
  EXPECT_EQ(array.action, QueuedMessageEditAction::discard);
  // The three fields after action stay empty when left off, so absence remains distinct from an
  // empty text or an empty attachment list.
  EXPECT_FALSE(array.text);
  EXPECT_FALSE(array.expectedTextHash);
  EXPECT_FALSE(array.attachments);
  // A null holds the place of expectedTextHash, which lets attachments be given in the seventh
  // position while the hash stays empty.
  auto full = read_ok<FinishQueuedMessageEditParams>(R"(["c","m","l","commit","t",null,["a"]])");
  EXPECT_EQ(full.text, "t");
  EXPECT_FALSE(full.expectedTextHash);
  EXPECT_EQ(full.attachments, (std::vector<std::string>{"a"}));
}

// A command is kept in the chat's document: with its run's model options it nests at most as deep
// as the stores keep, and deeper is refused before anything is kept.
TEST(ChatParamsRead, ACommandNestsAtMostAsDeepAsTheStoresKeep) {
  // The command, its request and the options around the options' own levels.
  constexpr std::size_t kAround = 2;
  // The middle pair brackets the limit. With the 64 levels named in the message, 62 + 2 = 64 is
  // accepted and 63 + 2 = 65 is refused; 5000 checks that far deeper input still ends in the same
  // ordinary error.
  for (std::size_t levels :
       {std::size_t{1}, std::size_t{60}, util::kMaxKeptJsonDepth - kAround,
        util::kMaxKeptJsonDepth - kAround + 1, std::size_t{123}, std::size_t{5000}}) {
    // Adds the level count to any failure below, since the iterations share the same expectations.
    SCOPED_TRACE(levels);
    boost::json::object request{{"prompt", "hi"},
                                {"cwd", "/tmp"},
                                {"sandbox", "workspace-write"},
                                {"modelOptions", util::testing::nested_json(levels)}};
    boost::json::object params{
        {"chatId", "c"},
        {"command",
         boost::json::object{{"kind", "run"}, {"messageId", "m"}, {"request", request}}}};
    auto read = read_params<QueueCommandParams>(boost::json::value(params));
    if (levels + kAround <= util::kMaxKeptJsonDepth) {
      // The streamed text is evaluated only if the expectation fails, so error() is not called on
      // a successful read.
      EXPECT_TRUE(read) << read.error().message;
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().message,
                "invalid value: map, expected a value nesting at most 64 levels");
    }
  }
}

TEST(ChatParamsRead, ForkAndNestedRecords) {
  // parentChatId is empty both when its position is left off and when it is sent as null; only a
  // string in the third position sets it.
  EXPECT_FALSE(read_ok<ForkParams>(R"(["new","src"])").parentChatId);
  EXPECT_FALSE(
      read_ok<ForkParams>(R"({"chatId":"n","sourceChatId":"s","parentChatId":null})").parentChatId);
  EXPECT_EQ(read_ok<ForkParams>(R"(["n","s","p"])").parentChatId, "p");

  // The elements of one transfers list may mix forms: the first is an object, the second a
  // positional pair whose second element is the file name.
  auto command = read_ok<QueueCommandParams>(
      R"({"chatId":"c","command":{"kind":"interrupt"},"transfers":[{"uploadId":"u","fileName":"f"},["u2","g"]]})");
  ASSERT_EQ(command.transfers->size(), 2u);
  EXPECT_EQ(command.transfers.value[1].fileName, "g");
  EXPECT_FALSE(command.agentOrigin);
  EXPECT_TRUE(command.command.is_interrupt());
  EXPECT_EQ(read_message<QueueCommandParams>(
                R"({"chatId":"c","command":{"kind":"interrupt"},"transfers":[{"uploadId":"u"}]})"),
            "missing field `fileName`");
  EXPECT_EQ(read_message<QueueCommandParams>(
                R"({"chatId":"c","command":{"kind":"interrupt"},"transfers":[7]})"),
            "invalid type: integer `7`, expected struct AttachmentTransfer");
  // The document layer's own reader refuses a payload without its tag.
  EXPECT_NE(read_message<QueueCommandParams>(R"({"chatId":"c","command":{}})"), "ok");
  EXPECT_EQ(read_message<QueueCommandParams>(R"(["c"])"),
            "invalid length 1, expected struct QueueCommandParams with 4 elements");
  EXPECT_EQ(read_message<RelayCommandParams>(R"({"chatId":"c"})"), "missing field `entry`");

  // Serializes an entry, places it in the params and reads it back. Comparing whole entries
  // catches a field that the writer and the reader treat differently.
  chat_doc::SessionCommandEntry entry;
  entry.id = "cmd-1";
  entry.payload.value = chat_doc::SessionCommandPayload::Interrupt{};
  entry.issued_by = "dev-1";
  entry.issued_at = 1700000000000;
  boost::json::object relay{{"chatId", "c"},
                            {"entry", chat_doc::SessionCommandEntry::serialize(entry)}};
  auto relayed = read_params<RelayCommandParams>(boost::json::value(relay));
  ASSERT_TRUE(relayed) << relayed.error().message;
  EXPECT_EQ(relayed->entry, entry);
}

TEST(ChatParamsRead, AgentOriginIsATypedRecord) {
  // The text stops right after the agentOrigin key, so each use appends a value and the closing
  // brace.
  const std::string head = R"({"chatId":"c","command":{"kind":"interrupt"},"agentOrigin":)";
  // Unlike a transfer, this record has no array form, so ["d","x"] is refused as a sequence. Only
  // deviceId is required: chatId may be absent or null, unknown keys pass, and null in place of
  // the record means no origin.
  const ReadCase cases[] = {
      {R"({"deviceId":"d","chatId":"x"})", "ok"},
      {R"({"deviceId":"d"})", "ok"},
      {R"({"deviceId":"d","chatId":null,"extra":1})", "ok"},
      {"null", "ok"},
      {"7", "invalid type: integer `7`, expected struct AgentOrigin"},
      {R"("d")", R"(invalid type: string "d", expected struct AgentOrigin)"},
      {R"(["d","x"])", "invalid type: sequence, expected struct AgentOrigin"},
      {"{}", "missing field `deviceId`"},
      {R"({"deviceId":3})", "invalid type: integer `3`, expected a string"},
      {R"({"deviceId":"d","chatId":false})", "invalid type: boolean `false`, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_message<QueueCommandParams>(head + std::string(c.params) + "}"), c.message)
        << c.params;
  }
  auto full = read_ok<QueueCommandParams>(head + R"({"deviceId":"d","chatId":"x"}})");
  ASSERT_TRUE(full.agentOrigin);
  EXPECT_EQ(full.agentOrigin->device_id, "d");
  EXPECT_EQ(full.agentOrigin->chat_id, "x");
  // A missing inner chatId leaves the origin present with an empty chat_id, while the null on the
  // next line leaves no origin at all.
  EXPECT_FALSE(read_ok<QueueCommandParams>(head + R"({"deviceId":"d"}})").agentOrigin->chat_id);
  EXPECT_FALSE(read_ok<QueueCommandParams>(head + "null}").agentOrigin);
  // The outer params still accept the array form, with the origin as an object in the fourth
  // position after an empty transfers list.
  auto array = read_ok<QueueCommandParams>(R"(["c",{"kind":"interrupt"},[],{"deviceId":"d"}])");
  ASSERT_TRUE(array.agentOrigin);
  EXPECT_EQ(array.agentOrigin->device_id, "d");
}

// Works on raw JSON and answers a plain bool, so wrong input gives false and not an error. Only an
// object whose openingTail is the boolean true counts; the string "true", a missing key, an array
// and null do not.
TEST(ChatParamsRead, OpeningTail) {
  EXPECT_TRUE(opening_tail(json(R"({"chatId":"c","openingTail":true})")));
  EXPECT_FALSE(opening_tail(json(R"({"chatId":"c","openingTail":"true"})")));
  EXPECT_FALSE(opening_tail(json(R"({"chatId":"c"})")));
  EXPECT_FALSE(opening_tail(json(R"([true])")));
  EXPECT_FALSE(opening_tail(json("null")));
}

}  // namespace
}  // namespace rovedizi::rpc_types
