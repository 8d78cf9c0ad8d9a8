/*
 * Checks that the light outline of a transcript entry agrees with the full reader, both on single
 * entries and on whole reset frames. Each input goes through both paths: they must succeed or fail
 * together, give the same fields, and the entry built from an outline must equal the one read
 * directly. The full reader is the yardstick, so a rule changed in only one of the two paths fails
 * here.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "chat_doc/message_part.h"
#include "chat_doc/transcript_delta.h"

namespace rovedizi::chat_doc {
namespace {

namespace json = boost::json;

// An entry around `parts` (a JSON list), with `extra` members after deviceId.
std::string entry(std::string_view parts, std::string_view extra = "") {
  // Joins the pieces as raw text without checking them. `extra` must therefore begin with its own
  // comma, as in `,"status":"done"`, because it follows the deviceId member directly.
  return std::string(R"({"id":"e1","role":"assistant","parts":)") + std::string(parts) +
         R"(,"createdAt":1760000000000,"deviceId":"d1")" + std::string(extra) + "}";
}

struct OutlineCase {
  std::string text;
  // Not looked at for entries that fail to read, so those rows leave it at false.
  bool open_question = false;  // for the entries that read
};

// Entries of every part kind, escapes and non-ASCII text, and entries that fail in each way the
// entry reader knows: the outline reads exactly those that deserialize reads, and fails on the
// others with the same error.
TEST(EntryOutline, ReadsWhatDeserializeReadsAndFailsAsItFails) {
  // Shared by two rows that differ only in "resolved":true. The unresolved one counts as an open
  // question, the resolved one does not.
  const std::string question = R"([{"id":"q","header":"h","question":"?","options":["a"]}])";
  // The rows under "Not read" mostly break one thing at a time, so that the two errors can be
  // compared for that cause. Null is fine for status, continuationOf and durationMs, and an
  // unknown member is ignored, but a wrong type or an unknown status word is refused.
  const std::vector<OutlineCase> cases = {
      // Read.
      {entry(R"([{"kind":"text","id":"p","text":"hello"}])")},
      {entry(R"([{"kind":"text","id":"p","text":"tab\there \"quoted\" \u00e9\ud83d\ude00"}])")},
      {entry("[{\"kind\":\"text\",\"id\":\"p\xc3\xa9\",\"text\":\"\xe6\x97\xa5\xe6\x9c\xac\"}]")},
      {entry(
          R"([{"kind":"reasoning","id":"r","text":"thinking"},{"kind":"text","id":"t","text":"x"}])")},
      {entry(R"([{"kind":"image","id":"p","path":"/a.png","name":"a","mimeType":"image/png"}])")},
      {entry(R"([{"kind":"visual","id":"p","path":"/v","title":"V"}])")},
      {entry(R"([{"kind":"htmlPage","id":"p","path":"/h","title":"H"}])")},
      {entry(
          R"([{"kind":"tool","id":"p","call":{"kind":"exec","command":"ls"},"isError":false,"resolved":true,"output":"a\nb"}])")},
      {entry(R"([{"kind":"input","id":"p","requestId":"r","questions":)" + question + "}]"), true},
      {entry(R"([{"kind":"input","id":"p","requestId":"r","questions":)" + question +
             R"(,"resolved":true}])")},
      {entry(R"([{"kind":"error","id":"p","message":"boom"}])")},
      {entry(R"([{"kind":"fork","id":"p","sourceChatId":"c","sourceTitle":"T"}])")},
      {entry(
          R"([{"kind":"switch","id":"p","from":"a","to":"b","fromHarness":null,"toHarness":"codex"}])")},
      {entry("[]", R"(,"status":"streaming","continuationOf":"e0","durationMs":12)")},
      {entry("[]", R"(,"status":null,"continuationOf":null,"durationMs":null,"future":[1])")},
      // Not read.
      {R"(["e1"])"},
      {R"({"role":"user","parts":[],"createdAt":1,"deviceId":"d"})"},
      {R"({"id":7,"role":"user","parts":[],"createdAt":1,"deviceId":"d"})"},
      {R"({"id":"e","role":"robot","parts":[],"createdAt":1,"deviceId":"d"})"},
      {R"({"id":"e","role":"user","createdAt":1,"deviceId":"d"})"},
      {R"({"id":"e","role":"user","parts":{},"createdAt":1,"deviceId":"d"})"},
      {entry(R"([{"id":"p","text":"no kind"}])")},
      {entry(R"([{"kind":"poem","id":"p"}])")},
      {entry(R"(["text"])")},
      {entry(R"([{"kind":"text","id":"p","text":3}])")},
      {entry(R"([{"kind":"reasoning","id":"p"}])")},
      {entry(R"([{"kind":"image","id":"p","path":"/a.png","name":"a"}])")},
      {entry(R"([{"kind":"htmlPage","id":"p","path":"/h","title":null}])")},
      {entry(R"([{"kind":"error","message":"boom"}])")},
      {entry(R"([{"kind":"fork","id":"p","sourceChatId":"c"}])")},
      {entry(R"([{"kind":"switch","id":"p","from":"a","to":"b","toHarness":5}])")},
      {entry(R"([{"kind":"tool","id":"p","call":{"kind":"exec"}}])")},
      {entry(R"([{"kind":"tool","id":"p","call":{"kind":"exec","command":"ls"},"isError":"no"}])")},
      {entry(R"([{"kind":"input","id":"p","requestId":"r"}])")},
      {entry(R"([{"kind":"input","id":"p","requestId":"r","questions":[{"id":"q"}]}])")},
      {entry(R"([{"kind":"text","id":"p","text":"ok"},{"kind":"text","id":"q"}])")},
      {R"({"id":"e","role":"user","parts":[],"createdAt":"1","deviceId":"d"})"},
      {R"({"id":"e","role":"user","parts":[],"createdAt":1.5,"deviceId":"d"})"},
      {R"({"id":"e","role":"user","parts":[],"createdAt":1})"},
      {entry("[]", R"(,"status":"done")")},
      {entry("[]", R"(,"continuationOf":5)")},
      {entry("[]", R"(,"durationMs":"12")")},
  };
  int read = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // json::parse throws on malformed text, so every row must be valid JSON; the failures meant
    // here come from the entry readers. The value is a named local because the outline points into
    // it.
    const json::value stored = json::parse(c.text);
    auto built = SessionMessageEntry::deserialize(stored);
    auto outline = EntryOutline::read(stored);
    // An assertion, not an expectation: the lines below dereference both results or take both
    // errors, which needs them to agree.
    ASSERT_EQ(outline.has_value(), built.has_value());
    if (!built) {
      // Matching messages also show that both readers stop at the same problem, not merely that
      // both refuse.
      EXPECT_EQ(outline.error().message, built.error().message);
      continue;
    }
    ++read;
    EXPECT_EQ(outline->id, built->id);
    EXPECT_EQ(outline->role, built->role);
    EXPECT_EQ(outline->created_at, built->created_at);
    EXPECT_EQ(outline->device_id, built->device_id);
    EXPECT_EQ(outline->status, built->status);
    EXPECT_EQ(outline->continuation_of.has_value(), built->continuation_of.has_value());
    if (built->continuation_of) {
      EXPECT_EQ(*outline->continuation_of, *built->continuation_of);
    }
    EXPECT_EQ(outline->duration_ms, built->duration_ms);
    EXPECT_EQ(outline->open_question, c.open_question);
    // The outline refers to the caller's JSON value and holds no copy of it, so that value has to
    // outlive any use of the pointer.
    EXPECT_EQ(outline->stored, &stored);
    // Building from the outline must give the full entry, parts included, which the field checks
    // above do not cover.
    EXPECT_EQ(outline->build().value(), *built);
  }
  // The number of rows under "Read". Without it, both readers could refuse a good row together and
  // the loop would still pass. Adding a readable row means raising it.
  EXPECT_EQ(read, 15);
}

// A reset frame is outlined as read_untagged_frame reads it: the same entries, whatever the
// members beside them hold; a frame it does not read as a reset (a delta, a reset whose entries
// do not read, no frame at all) is not outlined.
TEST(EntryOutline, ResetFramesAreOutlinedAsTheyAreRead) {
  const std::string one = entry(R"([{"kind":"text","id":"p","text":"a"}])");
  // The flag says whether the frame is outlined. The first row repeats the same entry, and both
  // copies must come through. One unreadable entry after a good one refuses the whole frame, while
  // an odd contextUsage or a negative baseline beside the entries does not.
  const std::vector<std::pair<std::string, bool>> frames = {
      {"{\"reset\":[" + one + "," + one + "],\"contextUsage\":null}", true},
      {R"({"reset":[]})", true},
      {R"({"reset":{}})", false},
      {"{\"reset\":[" + one + R"(,{"id":"x"}]})", false},
      {"{\"reset\":[" + one + R"(],"contextUsage":"full"})", true},
      {"{\"reset\":[" + one + R"(],"replayBaseline":{"entries":{"e1":{"p":-1}}}})", true},
      {"{\"reset\":[" + one + R"(],"replayBaseline":{"entries":{"e1":{"p":1}}}})", true},
      {R"([1])", false},
  };
  for (const auto& [text, outlined] : frames) {
    SCOPED_TRACE(text);
    const json::value frame = json::parse(text);
    auto read = transcript_delta::read_untagged_frame(frame);
    auto outline = transcript_delta::outline_untagged_reset(frame);
    // Null both when the frame did not read and when it read as something other than a reset. The
    // pointer leads into `read`, which stays alive for the rest of the loop body.
    const auto* reset = read ? std::get_if<TranscriptFrame::Reset>(&read->value) : nullptr;
    // Checks the full reader against the table first, so a wrong expectation is told apart from a
    // disagreement between the two paths.
    ASSERT_EQ(reset != nullptr, outlined);
    ASSERT_EQ(outline.has_value(), outlined);
    if (!reset) continue;
    // The lengths must match before the loop indexes both lists with the same i.
    ASSERT_EQ(outline->size(), reset->entries.size());
    for (std::size_t i = 0; i < reset->entries.size(); ++i)
      EXPECT_EQ((*outline)[i].build().value(), reset->entries[i]);
  }
  // The parsed frame is a temporary that is gone after this statement, so only the presence of a
  // result is looked at afterwards.
  auto delta = transcript_delta::outline_untagged_reset(
      json::parse(R"({"upsert":[],"append":[],"remove":[],"count":0})"));
  EXPECT_FALSE(delta.has_value());
}

}  // namespace
}  // namespace rovedizi::chat_doc
