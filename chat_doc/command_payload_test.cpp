/*
 * Pins the JSON form of user questions, answers and session commands, and the parsing of pending
 * upload references. Most checks are tables of input text and expected output: the input is
 * parsed, read into structs, written back and compared as compact text, then read once more to see
 * that nothing was lost. A null expected output marks input that must be refused. Separate tests
 * fix the wording of some errors and the split of upload references.
 */
#include "chat_doc/command_payload.h"

#include <gtest/gtest.h>

#include "chat_doc/testing/json.h"
#include "chat_doc/user_input.h"

namespace rovedizi::chat_doc {
namespace {

using testing::compact;
using testing::parse;

// The written text is compared character for character, so it fixes key order and which unset
// members appear as null or not at all.
struct Case {
  const char* input;
  const char* written;  // nullptr: the input is rejected
};

TEST(UserInputTest, QuestionsAndAnswersRoundTrip) {
  // Null is judged member by member: a null prefill reads as none, while null for options,
  // multiSelect or optionDetails is refused. An empty optionDetails list is dropped on writing,
  // whereas the two false flags are always spelled out. One question without a header rejects the
  // whole list, even after a good one.
  const Case questions[] = {
      {R"([{"id":"q","header":"h","question":"?","options":[]}])",
       R"([{"id":"q","header":"h","question":"?","options":[],"multiSelect":false,"multiline":false}])"},
      {R"([{"id":"q","header":"h","question":"?","options":["a"],"prefill":null,"future":1,"optionDetails":[]}])",
       R"([{"id":"q","header":"h","question":"?","options":["a"],"multiSelect":false,"multiline":false}])"},
      {R"([{"optionDetails":[{},{"preview":"p","description":"d"}],"multiline":true,"multiSelect":true,"prefill":"x","options":["a","b"],"question":"?","header":"h","id":"q"}])",
       R"([{"id":"q","header":"h","question":"?","options":["a","b"],"multiSelect":true,"prefill":"x","multiline":true,"optionDetails":[{},{"description":"d","preview":"p"}]}])"},
      {R"([{"id":"q","header":"h","question":"?"}])", nullptr},
      {R"([{"id":"q","header":"h","question":"?","options":[],"multiSelect":null}])", nullptr},
      {R"([{"id":"q","header":"h","question":"?","options":[],"optionDetails":null}])", nullptr},
      {R"([{"id":"q","header":"h","question":"?","options":null}])", nullptr},
      {R"([{"id":"q","header":"h","question":"?","options":[]},{"id":"r","question":"?","options":[]}])",
       nullptr},
      {R"({"id":"q"})", nullptr},
  };
  for (const auto& c : questions) {
    SCOPED_TRACE(c.input);
    auto read = read_questions(parse(c.input));
    if (c.written == nullptr) {
      // Only the refusal is checked here; the wording of errors is covered by separate assertions.
      EXPECT_FALSE(read.has_value());
      continue;
    }
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(compact(write_questions(*read)), c.written);
    // Reading the written form again must give an equal value. The text comparison alone would not
    // show that the writer's output is acceptable to the reader.
    EXPECT_EQ(read_questions(write_questions(*read)).value(), *read);
  }
  // The same header omission as in the table, this time to check that the message names the member
  // in backquotes.
  auto missing = read_questions(parse(R"([{"id":"q","question":"?","options":[]}])"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().message.find("`header`"), std::string::npos);

  // An empty labels list is valid and is kept, the unknown member x is dropped, and questionId is
  // written first although it was read second. Leaving labels out, as in the last check, is an
  // error.
  auto answers = read_answers(parse(R"([{"labels":[],"questionId":"q","x":2}])"));
  ASSERT_TRUE(answers.has_value());
  EXPECT_EQ(compact(write_answers(*answers)), R"([{"questionId":"q","labels":[]}])");
  EXPECT_FALSE(read_answers(parse(R"([{"questionId":"q"}])")).has_value());
}

TEST(CommandPayloadTest, PayloadsRoundTrip) {
  // Inputs put members in varied order, with kind sometimes last, because reading must not depend
  // on order. The run with only the required members shows the defaults: null model, reasoning and
  // resume, empty modelOptions, autoApprove false. A null harness reads as none and is left out
  // again. Among the rejected ones, words are matched exactly, so "Run" and "High" fail, and null
  // is no substitute for modelOptions or autoApprove.
  const Case cases[] = {
      {R"({"kind":"interrupt","prompt":"x"})", R"({"kind":"interrupt"})"},
      {R"({"prompt":"go","kind":"steer"})", R"({"kind":"steer","prompt":"go","messageId":null})"},
      {R"({"kind":"steer","prompt":"go","messageId":null})",
       R"({"kind":"steer","prompt":"go","messageId":null})"},
      // A steer's cap: kept, a word that does not read holds it to read-only, null is none.
      {R"({"kind":"steer","prompt":"go","sandboxCap":"workspace-write"})",
       R"({"kind":"steer","prompt":"go","messageId":null,"sandboxCap":"workspace-write"})"},
      {R"({"kind":"steer","prompt":"go","sandboxCap":"Loose"})",
       R"({"kind":"steer","prompt":"go","messageId":null,"sandboxCap":"read-only"})"},
      {R"({"kind":"steer","prompt":"go","sandboxCap":7})",
       R"({"kind":"steer","prompt":"go","messageId":null,"sandboxCap":"read-only"})"},
      {R"({"kind":"steer","prompt":"go","sandboxCap":null})",
       R"({"kind":"steer","prompt":"go","messageId":null})"},
      {R"({"kind":"respondInput","requestId":"r","answers":[]})",
       R"({"kind":"respondInput","requestId":"r","answers":[]})"},
      // An answer's cap is read as a steer's.
      {R"({"kind":"respondInput","requestId":"r","answers":[],"sandboxCap":"workspace-write"})",
       R"({"kind":"respondInput","requestId":"r","answers":[],"sandboxCap":"workspace-write"})"},
      {R"({"kind":"respondInput","requestId":"r","answers":[],"sandboxCap":"Loose"})",
       R"({"kind":"respondInput","requestId":"r","answers":[],"sandboxCap":"read-only"})"},
      {R"({"messageId":"m","request":{"prompt":"p","cwd":"/w","sandbox":"read-only"},"kind":"run"})",
       R"({"kind":"run","request":{"prompt":"p","model":null,"reasoning":null,"modelOptions":{},"cwd":"/w","sandbox":"read-only","autoApprove":false,"resume":null},"messageId":"m"})"},
      {R"({"kind":"run","messageId":"m","request":{"prompt":"p","harness":"codex","model":"gpt","reasoning":"xhigh","modelOptions":{"z":{"a":[1,2]},"b":3},"cwd":"/w","sandbox":"danger-full-access","autoApprove":true,"resume":"s1","attachments":["pending://u1/a.png","/tmp/x"],"worktree":{"repoPath":"/r","base":"main"},"mcp":{"name":"n","command":"c","args":["-v"],"env":{"A":"1"}}}})",
       R"({"kind":"run","request":{"prompt":"p","harness":"codex","model":"gpt","reasoning":"xhigh","modelOptions":{"z":{"a":[1,2]},"b":3},"cwd":"/w","sandbox":"danger-full-access","autoApprove":true,"resume":"s1","attachments":["pending://u1/a.png","/tmp/x"],"worktree":{"repoPath":"/r","base":"main"},"mcp":{"name":"n","command":"c","args":["-v"],"env":{"A":"1"}}},"messageId":"m"})"},
      {R"({"kind":"run","messageId":"m","request":{"prompt":"p","harness":null,"cwd":"/w","sandbox":"read-only","worktree":{"repoPath":"/r","base":"b","spaceId":"s"}}})",
       R"({"kind":"run","request":{"prompt":"p","model":null,"reasoning":null,"modelOptions":{},"cwd":"/w","sandbox":"read-only","autoApprove":false,"resume":null,"worktree":{"repoPath":"/r","base":"b","spaceId":"s"}},"messageId":"m"})"},
      // Rejected payloads.
      {R"({"prompt":"x"})", nullptr},
      {R"({"kind":"Run"})", nullptr},
      {R"({"kind":"respondInput","requestId":"r"})", nullptr},
      {R"({"kind":"run","messageId":"m","request":{"prompt":"p","cwd":"/w"}})", nullptr},
      {R"({"kind":"run","messageId":"m","request":{"prompt":"p","cwd":"/w","sandbox":"read-only","reasoning":"High"}})",
       nullptr},
      {R"({"kind":"run","messageId":"m","request":{"prompt":"p","cwd":"/w","sandbox":"read-only","reasoning":"x-high"}})",
       nullptr},
      {R"({"kind":"run","messageId":"m","request":{"prompt":"p","cwd":"/w","sandbox":"read-only","modelOptions":null}})",
       nullptr},
      {R"({"kind":"run","messageId":"m","request":{"prompt":"p","cwd":"/w","sandbox":"read-only","autoApprove":null}})",
       nullptr},
      {R"({"kind":"run","messageId":"m","request":{"prompt":"p","cwd":"/w","sandbox":"read-only","harness":"gemini"}})",
       nullptr},
      {R"({"kind":"run","messageId":"m","request":{"prompt":"p","cwd":"/w","sandbox":"read-only","worktree":{"repoPath":"/r"}}})",
       nullptr},
      {R"({"kind":"run","messageId":"m","request":{"prompt":"p","cwd":"/w","sandbox":"read-only","mcp":{"name":"n","command":"c","env":{"A":1}}}})",
       nullptr},
      {R"({"kind":"run","messageId":"m","request":{"prompt":"p","cwd":"/w","sandbox":"sandboxed"}})",
       nullptr},
  };
  for (const auto& c : cases) {
    // Adds the input text to any failure message, which tells the table rows apart.
    SCOPED_TRACE(c.input);
    auto read = SessionCommandPayload::deserialize(parse(c.input));
    if (c.written == nullptr) {
      EXPECT_FALSE(read.has_value());
      continue;
    }
    // The assertion stops the test before *read is used below, as dereferencing an expected that
    // holds an error is undefined.
    ASSERT_TRUE(read.has_value()) << read.error().message;
    boost::json::value written = SessionCommandPayload::serialize(*read);
    EXPECT_EQ(compact(written), c.written);
    // Compares values, not text. For a cap read from "Loose" the first read gives read-only, which
    // is written as a word that reads back to the same mode.
    EXPECT_EQ(SessionCommandPayload::deserialize(written).value(), *read);
  }
}

// These messages are compared in full, so a change of wording in the shared JSON helpers shows up
// here too.
TEST(CommandPayloadTest, ErrorsNameWhatFailed) {
  auto no_kind = SessionCommandPayload::deserialize(parse(R"({"prompt":"x"})"));
  ASSERT_FALSE(no_kind.has_value());
  EXPECT_EQ(no_kind.error().message, "missing field `kind`");
  auto bad_kind = SessionCommandPayload::deserialize(parse(R"({"kind":"stop"})"));
  ASSERT_FALSE(bad_kind.has_value());
  // The expected list repeats the kind table in its order, so adding or moving a kind changes this
  // text.
  EXPECT_EQ(bad_kind.error().message,
            "unknown variant `stop`, expected one of `run`, `steer`, `interrupt`, `respondInput`");
  // Prompt and cwd are given because they are checked before the sandbox; without them the error
  // would name one of those instead.
  auto no_sandbox = RunRequest::deserialize(parse(R"({"prompt":"p","cwd":"/w"})"));
  ASSERT_FALSE(no_sandbox.has_value());
  EXPECT_EQ(no_sandbox.error().message, "missing field `sandbox`");
}

TEST(CommandPayloadTest, UploadReferences) {
  struct Upload {
    const char* entry;
    std::optional<PendingUpload> expected;
  };
  const Upload uploads[] = {
      {"pending://abc/file name.png", PendingUpload{"abc", "file name.png"}},
      {"pending://abc/dir/f", PendingUpload{"abc", "dir/f"}},
      {"pending:///f", std::nullopt},
      {"pending://abc/", std::nullopt},
      {"pending://abc", std::nullopt},
      {"/tmp/pending://x/y", std::nullopt},
  };
  // Compares whole optionals, so a refused entry and a wrong split both fail, with the entry
  // printed.
  for (const auto& u : uploads) EXPECT_EQ(parse_pending_upload(u.entry), u.expected) << u.entry;
}

}  // namespace
}  // namespace rovedizi::chat_doc
