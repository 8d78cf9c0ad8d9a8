/*
 * Feeds JSON texts to the reader of Mutate params and checks what comes out: a typed edit or one
 * error text. One helper reduces a read to its message, the other hands back the edit as the
 * expected alternative so that its fields can be checked. Error texts are compared word for word,
 * so their wording is part of the contract and a changed phrase in the reader fails here. No
 * registry takes part, and the tests share no state and can run in any order.
 */
#include "registry/mutate_params.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include <string>

#include "util/json_depth.h"
#include "util/json_write.h"
#include "util/testing/nested_json.h"

namespace rovedizi::registry::mutate {
namespace {

// Success becomes "ok", so a text that was expected to be refused but reads shows up as a plain
// string mismatch. The input has to be valid JSON, because parse throws on malformed text before
// the reader is reached.
std::string error_of(std::string_view params) {
  auto read = read_mutate_params(boost::json::parse(params));
  return read ? std::string("ok") : read.error().message;
}

// T has to be one of the alternatives of MutateParams, or std::get does not compile. The edit is
// returned by value, since the read result it comes from ends with this function.
template <class T>
T read_as(std::string_view params) {
  auto read = read_mutate_params(boost::json::parse(params));
  EXPECT_TRUE(read) << (read ? "" : read.error().message);
  EXPECT_TRUE(std::holds_alternative<T>(*read));
  return std::get<T>(*read);
}

TEST(MutateParams, RefusalTexts) {
  // Each row isolates one refusal. An integer outside the target range is an "invalid value",
  // while any floating point number is an "invalid type", even a whole one: 3.0 is refused for
  // days by its kind, 4294967296 (one more than a u32 holds) by its size. 18446744073709551615 is
  // the largest unsigned 64-bit number, so it parses as a JSON integer and fails only at the i64
  // step.
  const std::pair<const char*, const char*> cases[] = {
      {"null", "invalid type: null, expected internally tagged enum MutateParams"},
      {R"("createChat")",
       "invalid type: string \"createChat\", expected internally tagged enum MutateParams"},
      {R"({"chatId":1,"spaceId":true})", "missing field `op`"},
      {R"({"op":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"op":"createchat"})", nullptr},  // the unknown-variant text, checked below
      {R"({"op":"createSpace","name":"x"})", "missing field `spaceId`"},
      {R"({"op":"createSpace","spaceId":"s","path":"/p"})", "missing field `deviceId`"},
      {R"({"op":"createChat","chatId":5})", "invalid type: integer `5`, expected a string"},
      {R"({"op":"createChat","chatId":"c","cloud":"yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"op":"renameChat","chatId":"c","title":null})", "invalid type: null, expected a string"},
      {R"({"op":"setChatActivity","chatId":"c","createdAt":18446744073709551615})",
       "invalid value: integer `18446744073709551615`, expected i64"},
      {R"({"op":"setChatActivity","chatId":"c","createdAt":"5"})",
       "invalid type: string \"5\", expected i64"},
      {R"({"op":"setSettleIdleDays","days":[1]})", "invalid type: sequence, expected u32"},
      {R"({"op":"setSettleIdleDays","days":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"op":"setSettleIdleDays","days":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"op":"setSettleIdleDays","days":3.0})",
       "invalid type: floating point `3.0`, expected u32"},
      {R"({"op":"markChatSeen","chatId":"c","at":1.5})",
       "invalid type: floating point `1.5`, expected i64"},
      {R"({"op":"setChatSnooze","chatId":"c","until":2.5})",
       "invalid type: floating point `2.5`, expected i64"},
      {R"({"op":"createChat","chatId":"c","cloud":null})",
       "invalid type: null, expected a boolean"},
      {R"({"op":"setChatArchived","chatId":"c"})", "missing field `archived`"},
      {R"({"op":"setChatConfig","chatId":"c","config":"codex"})",
       "invalid type: string \"codex\", expected struct ChatConfig"},
      {R"({"op":"setChatConfig","chatId":"c","config":{"harness":"codex"}})",
       "missing field `sandbox`"},
      {R"({"op":"setChatConfig","chatId":"c","config":{"harness":"codex","sandbox":"read-only","modelOptions":null}})",
       "invalid type: null, expected a map"},
      {R"({"op":"setChatConfig","chatId":"c","config":{"harness":7,"sandbox":"read-only"}})",
       "invalid type: integer `7`, expected variant identifier"},
      {R"({"op":"changeSidebarPin","change":[]})",
       "invalid type: sequence, expected internally tagged enum SidebarPinChange"},
      {R"({"op":"changeSidebarPin","change":{"action":"section","change":{"action":"Create"}}})",
       "unknown variant `Create`, expected one of `create`, `rename`, `collapse`, `delete`, "
       "`assign`, `import`, `move`"},
      {R"({"op":"changeSidebarPin","change":{"action":"section","change":{"action":"collapse","id":"s"}}})",
       "missing field `collapsed`"},
      {R"({"op":"changeSidebarPin","change":{"action":"section","change":{"action":"import","sections":{}}}})",
       "invalid type: map, expected a sequence"},
      {R"({"op":"changeSidebarPin","change":{"action":"section","change":{"action":"import","sections":[5]}}})",
       "invalid type: integer `5`, expected struct SidebarSection"},
      {R"({"op":"changeSidebarPin","change":{"action":"section","change":{"action":"import","sections":[{"name":"n"}]}}})",
       "missing field `id`"},
      {R"({"op":"changeSidebarPin","change":{"action":"section","change":{"action":"import","sections":[{"id":"i","name":"n","session_ids":[1]}]}}})",
       "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [params, text] : cases) {
    // A null text marks the row whose message is too long to spell out here; comparing a string
    // with a null pointer would be undefined.
    if (text) {
      EXPECT_EQ(error_of(params), text) << params;
    }
  }
  // Op words are case-sensitive, so "createchat" is unknown. Only the start and the end of the
  // list are compared, which pins the variant order at both ends without repeating all 25 words.
  const std::string unknown = error_of(R"({"op":"createchat"})");
  EXPECT_TRUE(
      unknown.starts_with("unknown variant `createchat`, expected one of `createChat`, "
                          "`createSpace`, `renameSpace`, "))
      << unknown;
  EXPECT_TRUE(unknown.ends_with("`unlinkChatPullRequest`, `markChatSeen`"));
}

// Model options are kept with the chat: as deep as the stores keep, and refused past that.
TEST(MutateParams, ModelOptionsNestAtMostAsDeepAsTheStoresKeep) {
  // One text serves both ops: setChatConfig does not declare "deviceId" and skips it. Both are run
  // because config is optional in one edit and required in the other.
  for (const char* op : {"createChat", "setChatConfig"}) {
    // The middle pair sits on the boundary: 64 levels are kept and 65 are refused. The large
    // depths show that the refusal is still an ordinary error when the value nests far past the
    // limit.
    for (std::size_t levels : {std::size_t{1}, std::size_t{60}, util::kMaxKeptJsonDepth,
                               util::kMaxKeptJsonDepth + 1, std::size_t{123}, std::size_t{5000}}) {
      SCOPED_TRACE(std::string(op) + " " + std::to_string(levels));
      const std::string params = std::string(R"({"op":")") + op +
                                 R"(","chatId":"c","deviceId":"d","config":{"harness":"codex",)"
                                 R"("sandbox":"read-only","modelOptions":)" +
                                 util::json_compact(util::testing::nested_json(levels)) + "}}";
      // The parser's own default limit is 32 levels, so without this the deeper texts would throw
      // in parse and never reach the reader. The extra 8 leaves room for the params and config
      // objects around the nested value.
      boost::json::parse_options deep;
      deep.max_depth = levels + 8;
      auto read = read_mutate_params(boost::json::parse(params, {}, deep));
      if (levels <= util::kMaxKeptJsonDepth) {
        EXPECT_TRUE(read) << read.error().message;
      } else {
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().message,
                  "invalid value: map, expected a value nesting at most 64 levels");
      }
    }
  }
}

TEST(MutateParams, AnOpErrorWinsOverFieldErrorsAndTheFirstBadEntryWins) {
  // The tag is settled before any field is read, so the wrong type of "chatId" goes unreported
  // although it stands first. The 24 characters are the message up to the list of known words.
  EXPECT_EQ(error_of(R"({"chatId":5,"op":"nope"})").substr(0, 24), "unknown variant `nope`, ");
  // Entries are read in their order: the bad "cloud" comes before the missing "chatId".
  EXPECT_EQ(error_of(R"({"op":"createChat","cloud":1})"),
            "invalid type: integer `1`, expected a boolean");
}

TEST(MutateParams, PresenceRules) {
  // For an optional key null and absence give the same result: "config" is null here and "spaceId"
  // is missing, and both read as not given.
  auto create = read_as<CreateChat>(R"({"op":"createChat","chatId":"c","config":null})");
  EXPECT_FALSE(create.config);
  EXPECT_FALSE(create.cloud);
  EXPECT_FALSE(create.space_id);
  // All keys of setMesh are optional, so the bare op reads. Whether the combination makes sense is
  // decided when the edit is applied.
  auto mesh = read_as<SetMesh>(R"({"op":"setMesh"})");
  EXPECT_FALSE(mesh.agents || mesh.device_id || mesh.takes_work);
  // The reader takes the whole i64 range, so a negative time comes through unchanged.
  auto seen = read_as<MarkChatSeen>(R"({"op":"markChatSeen","chatId":"c","at":-5})");
  EXPECT_EQ(seen.at, -5);
  // Undeclared keys, and declared keys spelt in another case, are skipped.
  EXPECT_EQ(error_of(R"({"op":"deleteChat","ChatId":"c","targetDeviceId":"d"})"),
            "missing field `chatId`");
  auto link = read_as<LinkChatPullRequest>(
      R"({"op":"linkChatPullRequest","chatId":"c","url":"u","targetDeviceId":"d"})");
  EXPECT_FALSE(link.by_agent);
  // The same presence rules hold one level down, inside the config: a null "model" is not given
  // and the undeclared "extra" is skipped.
  auto config = read_as<SetChatConfig>(
      R"({"op":"setChatConfig","chatId":"c","config":{"harness":"codex","sandbox":"read-only","model":null,"extra":1}})");
  EXPECT_EQ(config.config.harness, proto::HarnessKind::Codex);
  EXPECT_FALSE(config.config.model);
}

TEST(MutateParams, SidebarChanges) {
  // The first "change" is the one the accessor names; a section action carries a second one inside
  // it, hence change.change below.
  auto pin = read_as<ChangeSidebarPin>(
      R"({"op":"changeSidebarPin","change":{"action":"pin","sessionId":"c","after":null}})");
  EXPECT_EQ(pin.change.action, SidebarPinChange::Action::Pin);
  EXPECT_FALSE(pin.change.after);
  auto unpin = read_as<ChangeSidebarPin>(
      R"({"op":"changeSidebarPin","change":{"action":"unpin","sessionId":"c","after":"x"}})");
  EXPECT_EQ(unpin.change.action, SidebarPinChange::Action::Unpin);
  auto import = read_as<ChangeSidebarPin>(
      R"({"op":"changeSidebarPin","change":{"action":"section","change":{"action":"import","sections":[{"id":"s","name":"S","sessionIds":["x"]}]}}})");
  // ASSERT, not EXPECT, because the next checks index the first section.
  ASSERT_EQ(import.change.change.sections.size(), 1u);
  // A section's key is spelt session_ids, unlike the camel-case sessionId of the pin actions.
  // "sessionIds" is therefore an undeclared key and is skipped, and the list stays empty instead
  // of holding "x".
  EXPECT_TRUE(import.change.change.sections[0].session_ids.empty());
  EXPECT_FALSE(import.change.change.sections[0].collapsed);
  auto assign = read_as<ChangeSidebarPin>(
      R"({"op":"changeSidebarPin","change":{"action":"section","change":{"action":"assign","sessionId":"c"}}})");
  // An assign without a section still reads; the missing id is passed on as an empty optional.
  EXPECT_FALSE(assign.change.change.section_id);
}

}  // namespace
}  // namespace rovedizi::registry::mutate
