/*
 * Pins the JSON forms of tool calls, tool diffs and diff statistics, including the exact key order
 * and the wording of key errors. Tables of literal inputs run through the value reader, and the
 * accepted ones then go through both writers and back through the text reader. Separate tests
 * cover what a table of values cannot show: keys repeated in the text, and an input that is null
 * rather than absent.
 */
#include "chat_doc/tool_call.h"

#include <gtest/gtest.h>

#include "chat_doc/testing/json.h"
#include "chat_doc/tool_diff.h"

namespace rovedizi::chat_doc {
namespace {

using testing::compact;
using testing::parse;

// The expected text is compared as a string, so key order and spacing count too.
struct RoundTrip {
  const char* input;
  const char* written;
};

// Reading then writing gives the canonical form; reading that again gives the same call.
TEST(ToolCallTest, ReadsAndWritesEveryKind) {
  const RoundTrip cases[] = {
      {R"({"kind":"exec","command":""})", R"({"kind":"exec","command":""})"},
      {R"({"command":"ls","extra":1,"kind":"exec"})", R"({"kind":"exec","command":"ls"})"},
      {R"({"kind":"readFile","path":"a","content":"x"})", R"({"kind":"readFile","path":"a"})"},
      {R"({"kind":"writeFile","path":"a","content":null})", R"({"kind":"writeFile","path":"a"})"},
      {R"({"kind":"editFile","path":"p","new_string":"n"})",
       R"({"kind":"editFile","path":"p","new_string":"n"})"},
      {R"({"kind":"applyPatch"})", R"({"kind":"applyPatch"})"},
      {R"({"kind":"search","pattern":"x","path":"src"})",
       R"({"kind":"search","pattern":"x","path":"src"})"},
      {R"({"kind":"glob","pattern":"*.c"})", R"({"kind":"glob","pattern":"*.c"})"},
      {R"({"kind":"webFetch","url":"u","prompt":"p"})",
       R"({"kind":"webFetch","url":"u","prompt":"p"})"},
      {R"({"kind":"webSearch","query":"q"})", R"({"kind":"webSearch","query":"q"})"},
      {R"({"kind":"todo"})", R"({"kind":"todo","items":[]})"},
      {R"({"kind":"todo","items":[{"text":"a","done":false,"status":"in_progress"}]})",
       R"({"kind":"todo","items":[{"text":"a","done":false}]})"},
      {R"({"kind":"todo","items":[{"status":"inProgress","text":"a","done":true}]})",
       R"({"kind":"todo","items":[{"text":"a","done":true,"status":"inProgress"}]})"},
      {R"({"kind":"todo","items":[{"text":"a","done":true,"status":{"completed":null}}]})",
       R"({"kind":"todo","items":[{"text":"a","done":true,"status":"completed"}]})"},
      {R"({"kind":"todo","items":[{"text":"a","done":true,"status":"Pending"}]})",
       R"({"kind":"todo","items":[{"text":"a","done":true}]})"},
      {R"({"kind":"mcp","server":"s","tool":"t","input":null})",
       R"({"kind":"mcp","server":"s","tool":"t"})"},
      {R"({"kind":"mcp","server":"s","tool":"t","input":{"b":1,"a":2}})",
       R"({"kind":"mcp","server":"s","tool":"t","input":{"b":1,"a":2}})"},
      {R"({"kind":"unknown","name":"Agent","input":[1,"x"]})",
       R"({"kind":"unknown","name":"Agent","input":[1,"x"]})"},
  };
  for (const auto& c : cases) {
    // Names the failing row by its input, as the assertions below are shared by all rows.
    SCOPED_TRACE(c.input);
    auto call = ToolCall::deserialize(parse(c.input));
    ASSERT_TRUE(call.has_value()) << call.error().message;
    boost::json::value written = ToolCall::serialize(*call);
    // Text is compared because equality of Boost.JSON objects ignores the order of keys.
    EXPECT_EQ(compact(written), c.written);
    // write_json appends, so each row needs a fresh, empty string.
    std::string text;
    ToolCall::write_json(*call, text);
    EXPECT_EQ(text, c.written);
    auto again = ToolCall::read_json(text);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *call);
  }
}

// The fragment need only occur somewhere in the message, which leaves the rest of the wording free
// to change.
struct Failure {
  const char* input;
  const char* fragment;
};

TEST(ToolCallTest, RejectsMalformedCalls) {
  // Kind words must match exactly: one capital letter or a trailing space is enough to fail.
  // "items":null fails although leaving "items" out is accepted, and one bad item fails the whole
  // call.
  const Failure cases[] = {
      {R"({"kind":"exec"})", "missing field `command`"},
      {R"({"command":"ls"})", "missing field `kind`"},
      {R"({"kind":"Exec","command":"ls"})", "unknown variant `Exec`"},
      {R"({"kind":"exec ","command":"ls"})", "unknown variant `exec `"},
      {R"({"kind":5})", "invalid type"},
      {R"("exec")", "invalid type"},
      {R"(null)", "invalid type"},
      {R"({"kind":"exec","command":3})", "invalid type"},
      {R"({"kind":"writeFile","path":"a","content":4})", "invalid type"},
      {R"({"kind":"todo","items":null})", "invalid type"},
      {R"({"kind":"todo","items":[{"text":"a","status":"pending"}]})", "missing field `done`"},
      {R"({"kind":"todo","items":[{"text":"a","done":"true"}]})", "invalid type"},
      {R"({"kind":"todo","items":["a"]})", "invalid type"},
      {R"({"kind":"mcp","server":"s"})", "missing field `tool`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto call = ToolCall::deserialize(parse(c.input));
    // Must stop the test here: calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(call.has_value());
    EXPECT_NE(call.error().message.find(c.fragment), std::string::npos) << call.error().message;
  }
}

TEST(ToolCallTest, UnknownKindListsEveryWord) {
  auto call = ToolCall::read_json(R"({"kind":"shell","command":"ls"})");
  ASSERT_FALSE(call.has_value());
  // The words appear in kToolKinds order, so adding, renaming or moving a kind changes this text.
  EXPECT_EQ(call.error().message,
            "unknown variant `shell`, expected one of `exec`, `readFile`, `writeFile`, "
            "`editFile`, `applyPatch`, `search`, `glob`, `webFetch`, `webSearch`, `todo`, "
            "`mcp`, `unknown`");
}

TEST(ToolCallTest, TextReaderRejectsRepeatedKeys) {
  // The second text repeats "kind" with the same value, which shows that the repetition itself is
  // the error, not a conflict between values.
  for (const char* text : {R"({"kind":"readFile","path":"a","path":"b"})",
                           R"({"kind":"exec","kind":"exec","command":"ls"})"}) {
    auto call = ToolCall::read_json(text);
    ASSERT_FALSE(call.has_value()) << text;
    EXPECT_NE(call.error().message.find("duplicate"), std::string::npos) << call.error().message;
  }
  auto diff = ToolDiff::read_json(R"({"path":"a","path":"a","newText":""})");
  ASSERT_FALSE(diff.has_value());
  EXPECT_NE(diff.error().message.find("path"), std::string::npos) << diff.error().message;
}

// An input holding JSON null differs from an unset one when written, but reading turns both into
// unset. Such a call therefore does not survive a round trip unchanged.
TEST(ToolCallTest, InputNullBuiltInCodeIsWrittenAndReadsBackAbsent) {
  ToolCall call{ToolCall::Mcp{"s", "t", boost::json::value(nullptr)}};
  std::string text;
  ToolCall::write_json(call, text);
  EXPECT_EQ(text, R"({"kind":"mcp","server":"s","tool":"t","input":null})");
  auto back = ToolCall::read_json(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_FALSE(std::get<ToolCall::Mcp>(back->value).input.has_value());
}

TEST(ToolDiffTest, ReadsAndWritesDiffsAndStats) {
  // The null old text and the unlisted "x" are dropped, and "path" moves to the front although it
  // came after "newText".
  auto diff = ToolDiff::deserialize(parse(R"({"newText":"n","oldText":null,"path":"p","x":1})"));
  ASSERT_TRUE(diff.has_value());
  EXPECT_EQ(compact(ToolDiff::serialize(*diff)), R"({"path":"p","newText":"n"})");
  // Setting the optional member shows its place in the output, between the two required ones.
  diff->old_text = "o";
  std::string text;
  ToolDiff::write_json(*diff, text);
  EXPECT_EQ(text, R"({"path":"p","oldText":"o","newText":"n"})");
  EXPECT_EQ(ToolDiff::read_json(text).value(), *diff);
  // Fails for want of "newText"; the next line fails because a bare string is not an object.
  EXPECT_FALSE(ToolDiff::deserialize(parse(R"({"path":"p"})")).has_value());
  EXPECT_FALSE(ToolDiff::deserialize(parse(R"("p")")).has_value());

  auto stats = ToolDiffStat::deserialize(parse(R"([{"path":"a","additions":3,"deletions":0}])"));
  ASSERT_TRUE(stats.has_value());
  EXPECT_EQ(compact(ToolDiffStat::serialize(*stats)),
            R"([{"path":"a","additions":3,"deletions":0}])");
  // Counts must be written as non-negative integers: 3.0 and 1e1 are whole numbers but parse as
  // doubles, and -1 has no unsigned value. The other rows lack "deletions", give an object in
  // place of the list, or a number in place of an item.
  for (const char* bad : {R"([{"path":"a","additions":3.0,"deletions":0}])",
                          R"([{"path":"a","additions":-1,"deletions":0}])",
                          R"([{"path":"a","additions":1e1,"deletions":0}])",
                          R"([{"path":"a","additions":1}])", R"({"path":"a"})", R"([3])"}) {
    EXPECT_FALSE(ToolDiffStat::deserialize(parse(bad)).has_value()) << bad;
  }
}

}  // namespace
}  // namespace rovedizi::chat_doc
