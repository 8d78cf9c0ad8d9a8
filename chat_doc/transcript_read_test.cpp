/*
 * Checks the transcript reader against documents filled with hand-written stored JSON, intact and
 * damaged. store_raw plants the entries, read wraps it for a fresh document, and the fixture swaps
 * in a memory logger so that tests can assert what was logged or that nothing was. The tests go
 * from single parts to whole entries and on to the tail read compared with the full read; the last
 * two, on the id hash and the merging of continuations, need no document.
 */
#include "chat_doc/transcript_read.h"
#include "chat_doc/testing/builders.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

#include "chat_doc/meta.h"
#include "chat_doc/recovered_id.h"
#include "chat_doc/transcript_write.h"
#include "util/json_read.h"

namespace rovedizi::chat_doc::schema {
namespace {

// Writes `entry` into "messages" as the writer lays entries out (maps as containers, "parts" as
// a list, text and reasoning strings as rich text, the rest plain) without checking it, so that
// tests can plant damaged entries.
void store_raw(ChatDoc& doc, std::string_view json) {
  // JSON that does not parse makes value() throw, so a typo in a test literal fails the test
  // instead of passing unnoticed.
  boost::json::value v = util::json_parse(json).value();
  auto messages = doc.messages();
  if (!v.is_object()) {
    // A failed ASSERT returns from this helper and marks the test as failed, but the calling test
    // keeps running, and the commit is then skipped.
    ASSERT_TRUE(messages.push(crdt::from_json(v)).has_value());
    commit(doc);
    return;
  }
  auto map = messages.insert_container<crdt::MapHandle>(messages.size()).value();
  for (const auto& member : v.get_object()) {
    // A "parts" value that is not an array is planted as a plain value, so a broken parts field
    // can be stored too.
    if (member.key() != "parts" || !member.value().is_array()) {
      ASSERT_TRUE(map.insert(member.key(), crdt::from_json(member.value())).has_value());
      continue;
    }
    auto parts = map.insert_container<crdt::ListHandle>("parts").value();
    for (const auto& p : member.value().get_array()) {
      // A part that is not an object also goes in as a plain value, such as the "not a part"
      // string in the damage test.
      if (!p.is_object()) {
        ASSERT_TRUE(parts.push(crdt::from_json(p)).has_value());
        continue;
      }
      auto part = parts.insert_container<crdt::MapHandle>(parts.size()).value();
      for (const auto& field : p.get_object()) {
        // Rich text is chosen by key and string type alone, without looking at the part's kind, so
        // a "mystery" part with a text gets a text container as well.
        bool rich =
            (field.key() == "text" || field.key() == "reasoning") && field.value().is_string();
        if (rich) {
          auto text = part.insert_container<crdt::TextHandle>(field.key()).value();
          ASSERT_TRUE(text.insert(0, field.value().get_string()).has_value());
        } else {
          ASSERT_TRUE(part.insert(field.key(), crdt::from_json(field.value())).has_value());
        }
      }
    }
  }
  commit(doc);
}

class TranscriptReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Holds up to 64 messages; older ones are pushed out, so a test that logs more would lose its
    // first ones.
    sink_ = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
    // The default logger is global to the process, so the old one is kept and put back in
    // TearDown; otherwise later tests would go on logging into this sink.
    previous_ = spdlog::default_logger();
    spdlog::set_default_logger(std::make_shared<spdlog::logger>("test", sink_));
  }
  void TearDown() override { spdlog::set_default_logger(previous_); }

  // Joins the lines into one string, so a search need not know which line a message is in, and an
  // empty result means nothing was logged.
  std::string log() const {
    std::string all;
    for (const auto& line : sink_->last_formatted()) all += line;
    return all;
  }

  // Starts from a fresh document holding just the given entries, so indexes in the result follow
  // the order of the arguments as long as none is skipped.
  std::vector<SessionMessageEntry> read(std::initializer_list<std::string_view> stored) {
    auto doc = write_schema_version("chat-r").value();
    for (auto s : stored) store_raw(*doc, s);
    return read_messages(*doc).value();
  }

  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  std::shared_ptr<spdlog::logger> previous_;
};

using ::rovedizi::chat_doc::testing::text;

// The entry passes the strict read, so this exercises part_from_stored and not the salvage path;
// the empty log at the end confirms it, since a salvage writes a warning.
TEST_F(TranscriptReadTest, StoredPartsConvertByKind) {
  auto entries = read({R"({"id":"e","role":"user","createdAt":-5,"deviceId":"d","parts":[
    {"id":"1","kind":"image","path":"/a.png","name":"a.png","mimeType":"image/png"},
    {"id":"2","kind":"image","path":"/a.svg","name":"a.svg","mimeType":"image/svg+xml"},
    {"id":"3","kind":"image","path":"/a.png","name":"","mimeType":"image/png"},
    {"id":"4","kind":"visual","name":"V"},
    {"id":"5","kind":"html","path":"/p.html"},
    {"id":"6","kind":"mystery","text":"hello"},
    {"id":"7","kind":"mystery"},
    {"id":"8","kind":"tool","call":{"kind":"nope"}},
    {"id":"9","kind":"tool","call":{"kind":"exec","command":"ls"},"isError":false,"diffStats":{"x":1},"subagentStatus":"odd"},
    {"id":"10","kind":"tool","call":{"kind":"exec","command":"ls"},"output":"o"},
    {"id":"11","kind":"input","questions":[{"id":"q","header":"h","question":"?","options":[]},{"id":"bad"}],"resolved":true},
    {"id":"12","kind":"switch","fromProvider":"a","toHarness":"codex"},
    {"id":"13","kind":"fork"},
    {"id":"14","kind":"error"},
    {"id":"15","kind":"reasoning","reasoning":"think"}]})"});
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].created_at, -5);
  const auto& p = entries[0].parts;
  // One stored part gives one typed part, so the part with id "n" sits at index n - 1 below.
  ASSERT_EQ(p.size(), 15u);
  auto error = [](const char* id, const char* message) {
    return MessagePart{MessagePart::Error{id, message}};
  };
  EXPECT_EQ(p[0], (MessagePart{MessagePart::Image{"1", "/a.png", "a.png", "image/png"}}));
  EXPECT_EQ(p[1], error("2", "Generated image unavailable"));
  EXPECT_EQ(p[2], error("3", "Generated image unavailable"));
  EXPECT_EQ(p[3], error("4", "Visual unavailable"));
  EXPECT_EQ(p[4], (MessagePart{MessagePart::HtmlPage{"5", "/p.html", ""}}));
  EXPECT_EQ(p[5], text("6", "hello"));
  EXPECT_EQ(p[6], text("7", ""));
  EXPECT_EQ(p[7], text("8", ""));
  // "isError":false is present, which alone makes the call resolved; part 10 lacks the key and so
  // stays unresolved despite its output.
  const auto& resolved = std::get<MessagePart::Tool>(p[8].value);
  EXPECT_TRUE(resolved.resolved);
  EXPECT_FALSE(resolved.is_error);
  // Unusable optional data, here a wrong diffStats object and an unknown status word, is dropped
  // without failing the tool part.
  EXPECT_FALSE(resolved.diff_stats.has_value());
  EXPECT_FALSE(resolved.subagent_status.has_value());
  EXPECT_FALSE(std::get<MessagePart::Tool>(p[9].value).resolved);
  const auto& input = std::get<MessagePart::Input>(p[10].value);
  EXPECT_EQ(input.request_id, "11");
  EXPECT_TRUE(input.questions.empty()) << "one bad question empties the list";
  EXPECT_TRUE(input.resolved);
  EXPECT_EQ(p[11], (MessagePart{MessagePart::Switch{"12", "a", "", std::nullopt, "codex"}}));
  EXPECT_EQ(p[12], (MessagePart{MessagePart::Fork{"13", "", ""}}));
  EXPECT_EQ(p[13], error("14", ""));
  EXPECT_EQ(p[14], (MessagePart{MessagePart::Reasoning{"15", "think"}}));
  EXPECT_EQ(log(), "") << "well-formed entries are not logged";
}

// The entries break the strict read in different ways: the first lacks "deviceId", the second has
// an unknown role among other bad values, and the third has no id and several bad parts. All three
// come back with what was readable.
TEST_F(TranscriptReadTest, DamagedEntriesAreSalvaged) {
  auto entries = read({
      R"({"id":"old","role":"assistant","createdAt":7,"parts":[{"id":"p","kind":"text","text":"hi"}]})",
      R"({"id":"r","role":"robot","createdAt":1.5,"deviceId":"d","status":"Done","durationMs":"x"})",
      R"({"role":"user","createdAt":3,"deviceId":"d","parts":[
        {"id":"ok","kind":"text","text":"a"},
        {"kind":"reasoning","reasoning":"why"},
        {"id":7,"kind":"input","resolved":true},
        {"kind":"tool","call":{"kind":"exec","command":"ls"},"resolved":false,"isError":"no","output":"o"},
        {"id":"img","kind":"image","path":5},
        "not a part",
        {"kind":"x","message":"m"}]})",
  });
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].id, "old");
  EXPECT_EQ(entries[0].device_id, "");
  EXPECT_EQ(entries[0].parts, std::vector<MessagePart>{text("p", "hi")});
  EXPECT_EQ(entries[0].created_at, 7);

  EXPECT_EQ(entries[1].role, EntryRole::Assistant);
  // 1.5 is not an integer, so the time falls back to 0.
  EXPECT_EQ(entries[1].created_at, 0);
  EXPECT_FALSE(entries[1].status.has_value());
  EXPECT_FALSE(entries[1].duration_ms.has_value());

  const auto& e = entries[2];
  ASSERT_TRUE(e.id.starts_with("recovered-"));
  // Sixteen characters follow the prefix: the 64-bit hash in hexadecimal.
  EXPECT_EQ(e.id.size(), std::string("recovered-").size() + 16);
  EXPECT_EQ(e.role, EntryRole::User);
  // Seven elements go in and five come out: the one at index 2 holds no field that salvage_part
  // looks for, and the one at index 5 is a string.
  ASSERT_EQ(e.parts.size(), 5u);
  EXPECT_EQ(e.parts[0], text("ok", "a"));
  EXPECT_EQ(e.parts[1], (MessagePart{MessagePart::Reasoning{e.id + "#recovered-1", "why"}}));
  MessagePart::Tool tool;
  // The suffix is index 3 of the stored list, although this is the third part to survive and sits
  // at index 2 of the result.
  tool.id = e.id + "#recovered-3";
  tool.call = ToolCall{ToolCall::Exec{"ls"}};
  tool.resolved = false;
  tool.output = "o";
  EXPECT_EQ(e.parts[2], MessagePart{tool});
  // The image keeps its own id; a path of 5 is not a string, so image_part falls back to its
  // error.
  EXPECT_EQ(e.parts[3], (MessagePart{MessagePart::Error{"img", "Generated image unavailable"}}));
  EXPECT_EQ(e.parts[4], (MessagePart{MessagePart::Error{e.id + "#recovered-6", "m"}}));

  std::string logged = log();
  EXPECT_NE(logged.find("transcript entry failed strict parse; salvaged entry=old"),
            std::string::npos)
      << logged;
  EXPECT_NE(logged.find("salvaged_parts=5 dropped_parts=2"), std::string::npos) << logged;
}

// Two reads of an unchanged document must agree on the id, or callers could not refer to the entry
// from one read to the next. The string and the number are not objects, so of three stored
// elements one entry remains.
TEST_F(TranscriptReadTest, RecoveredIdsAreStableAndUnsalvageableEntriesSkipped) {
  auto doc = write_schema_version("chat-s").value();
  store_raw(*doc, R"({"role":"user","createdAt":3,"deviceId":"d"})");
  store_raw(*doc, R"("just text")");
  store_raw(*doc, R"(42)");
  auto first = read_messages(*doc).value();
  auto second = read_messages(*doc).value();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].id, second[0].id);
  // The id hashes the entry's compact JSON as the document yields it (keys in byte order).
  EXPECT_EQ(first[0].id, recovered_entry_id(R"({"createdAt":3,"deviceId":"d","role":"user"})"));
  EXPECT_NE(log().find("skipping unsalvageable transcript entry chat=chat-s"), std::string::npos);
}

// The tail read from the end is exactly what the whole read gives from its last user entry on.
TEST_F(TranscriptReadTest, UserTailIsTheWholeReadFromTheLastUserEntry) {
  const std::string u1 = R"({"id":"u1","role":"user","createdAt":1,"deviceId":"d"})";
  const std::string a1 = R"({"id":"a1","role":"assistant","createdAt":2,"deviceId":"d"})";
  const std::string u2 =
      R"({"id":"u2","role":"user","createdAt":3,"deviceId":"d","parts":[{"kind":"text","id":"t0","text":"again"}]})";
  const std::string a2 = R"({"id":"a2","role":"assistant","createdAt":4,"deviceId":"d"})";
  struct Case {
    const char* name;
    std::vector<std::string> stored;
    std::vector<std::string> ids;
  };
  // A case lists what is stored and which ids the tail should hold; the damaged 42 has to
  // disappear without ending the walk back to u2.
  const std::vector<Case> cases = {
      {"empty", {}, {}},
      {"no user entry", {a1, a2}, {}},
      {"user last", {u1, a1, u2}, {"u2"}},
      {"answered", {u1, a1, u2, a2}, {"u2", "a2"}},
      {"damaged entry in the tail", {u1, u2, R"(42)", a2}, {"u2", "a2"}},
  };
  for (const auto& c : cases) {
    auto doc = write_schema_version("chat-t").value();
    for (const auto& s : c.stored) store_raw(*doc, s);
    auto tail = read_user_tail(*doc);
    std::vector<std::string> ids;
    for (const auto& e : tail) ids.push_back(e.id);
    EXPECT_EQ(ids, c.ids) << c.name;
    auto all = read_messages(*doc).value();
    // Without a user entry there is no tail to compare, though the full read may still return
    // entries, as it does for a1 and a2.
    if (tail.empty()) continue;
    ASSERT_GE(all.size(), tail.size()) << c.name;
    // Lines the tail up with the end of the full read: with 4 entries and a tail of 2, tail index
    // 0 is compared with index 2.
    for (std::size_t i = 0; i < tail.size(); ++i) {
      EXPECT_EQ(tail[i], all[all.size() - tail.size() + i]) << c.name;
    }
  }
}

TEST(RecoveredIdTest, MatchesSipHash13Reference) {
  // Reference values of SipHash-1-3 (zero keys) over the bytes followed by 0xFF.
  EXPECT_EQ(entry_content_hash(""), 0x30406ea523c53defULL);
  EXPECT_EQ(entry_content_hash(R"({"role":"user"})"), 0xc1a3b2833a29f821ULL);
  EXPECT_EQ(recovered_entry_id(""), "recovered-30406ea523c53def");
}

TEST(FoldContinuationsTest, MergesIntoEarlierEntries) {
  // The part text doubles as the part id, so a merged list shows which entry a part came from.
  auto make = [](std::string id, std::optional<std::string> cont, std::optional<std::int64_t> dur,
                 std::string part) {
    SessionMessageEntry e;
    e.id = std::move(id);
    e.continuation_of = std::move(cont);
    e.duration_ms = dur;
    e.parts = {text(part, part)};
    return e;
  };
  std::vector<SessionMessageEntry> plain = {make("a", {}, 5, "p")};
  EXPECT_EQ(fold_continuations(plain), plain);
  // "b" merges into "a", and its 900 replaces the 5. "c" continues the unknown "x" and stays; "d"
  // continues "c", which is itself a continuation and so is no merge target.
  auto folded = fold_continuations({make("a", {}, 5, "p1"), make("b", "a", 900, "p2"),
                                    make("c", "x", {}, "p3"), make("d", "c", {}, "p4")});
  ASSERT_EQ(folded.size(), 3u);
  EXPECT_EQ(folded[0].id, "a");
  EXPECT_EQ(folded[0].parts, (std::vector<MessagePart>{text("p1", "p1"), text("p2", "p2")}));
  EXPECT_EQ(folded[0].duration_ms, 900);
  EXPECT_EQ(folded[1].id, "c");
  EXPECT_EQ(folded[2].id, "d") << "a continuation of a continuation stays separate";
}

}  // namespace
}  // namespace rovedizi::chat_doc::schema
