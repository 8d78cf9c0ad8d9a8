/*
 * Checks that a frame diffed from two entry lists turns the first into the second, and that a
 * delta which does not fit a viewer's list fails with an exact message. The small tests fix the
 * JSON text of frames and when an append, an upsert, a reset or nothing is sent. The two
 * randomised tests run a producer over shared or chunked entries beside one over plain lists and
 * compare their JSON step by step. A producer remembers what it last sent, so the order of calls
 * on it matters.
 */
#include "chat_doc/transcript_delta.h"
#include "chat_doc/testing/builders.h"

#include <gtest/gtest.h>

#include "util/json_write.h"

namespace rovedizi::chat_doc {
namespace {

using transcript_delta::apply_frame;
using transcript_delta::diff_frame;

using ::rovedizi::chat_doc::testing::text;

// Role, time and device are fixed, so two entries built here differ just in the id, parts and
// status a test passes.
SessionMessageEntry delta_entry(std::string id, std::vector<MessagePart> parts = {},
                                std::optional<EntryStatus> status = std::nullopt) {
  SessionMessageEntry e;
  e.id = std::move(id);
  e.role = EntryRole::Assistant;
  e.parts = std::move(parts);
  e.created_at = 1000;
  e.device_id = "dev";
  e.status = status;
  return e;
}

MessagePart tool(std::string id) {
  MessagePart::Tool t;
  t.id = std::move(id);
  t.call = ToolCall{ToolCall::Exec{"ls"}};
  return MessagePart{std::move(t)};
}

// std::get throws std::bad_variant_access on a reset, so a test that expects a delta fails here.
// The reference points into `f`, which must outlive it.
const TranscriptFrame::Delta& as_delta(const TranscriptFrame& f) {
  return std::get<TranscriptFrame::Delta>(f.value);
}

// Every frame, applied to the previous transcript, must give the current one.
void expect_reproduces(const std::vector<SessionMessageEntry>& before,
                       const std::vector<SessionMessageEntry>& after) {
  TranscriptFrame frame = diff_frame(&before, after);
  std::vector<SessionMessageEntry> local = before;
  auto applied = apply_frame(local, frame);
  // ASSERT_TRUE returns from this helper, not from the calling test; it keeps the comparison below
  // from running on a list that a failed apply has made useless.
  ASSERT_TRUE(applied.has_value()) << applied.error().message();
  EXPECT_EQ(local, after);
  // The JSON form carries the same frame.
  auto read = transcript_delta::read_frame(transcript_delta::write_frame(frame, {}, {}));
  ASSERT_TRUE(read.has_value()) << read.error().message;
  EXPECT_EQ(read->frame, frame);
}

TEST(TranscriptDeltaTest, FirstFrameIsResetWithBaseline) {
  std::vector<SessionMessageEntry> now = {delta_entry("a", {text("t0", "hey"), tool("tool1")})};
  TranscriptFrame frame = diff_frame(nullptr, now);
  ASSERT_TRUE(std::holds_alternative<TranscriptFrame::Reset>(frame.value));
  transcript_delta::FrameProducer producer;
  auto sent = producer.next(now, nullptr, ContextUsage{5, 10});
  ASSERT_TRUE(sent.has_value());
  // The baseline counts bytes: "hey" is 3, and the tool part, which has no text, is still listed
  // with 0.
  EXPECT_EQ(util::json_compact(sent->at("replayBaseline")),
            R"({"entries":{"a":{"t0":3,"tool1":0}}})");
  EXPECT_EQ(util::json_compact(sent->at("contextUsage")), R"({"tokens":5,"window":10})");
  // Nothing new: nothing is sent.
  EXPECT_FALSE(producer.next(now, nullptr, ContextUsage{5, 10}).has_value());
  // Only the context usage changed: an empty delta goes out.
  auto usage_only = producer.next(now, nullptr, ContextUsage{6, 10});
  ASSERT_TRUE(usage_only.has_value());
  EXPECT_EQ(
      util::json_compact(*usage_only),
      R"({"upsert":[],"append":[],"remove":[],"count":1,"contextUsage":{"tokens":6,"window":10}})");
  // New replay marks: a baseline merged with the first one, larger length winning.
  auto marks =
      std::make_shared<const ReplayBaseline>(ReplayBaseline{{"a", {{"t0", 2}}}, {"b", {{"x", 7}}}});
  // For t0 the marks say 2 and the first baseline 3, so 3 is kept; tool1 comes from the first
  // baseline and b from the marks. The entries and usage are unchanged, so the new marks object
  // alone causes this frame.
  auto with_marks = producer.next(now, marks, ContextUsage{6, 10});
  ASSERT_TRUE(with_marks.has_value());
  EXPECT_EQ(util::json_compact(with_marks->at("replayBaseline")),
            R"({"entries":{"a":{"t0":3,"tool1":0},"b":{"x":7}}})");
  EXPECT_FALSE(producer.next(now, marks, ContextUsage{6, 10}).has_value());
}

TEST(TranscriptDeltaTest, GrowingTextIsOneAppend) {
  std::vector<SessionMessageEntry> before = {
      delta_entry("a", {text("t0", "abc")}, EntryStatus::Streaming)};
  std::vector<SessionMessageEntry> after = {
      delta_entry("a", {text("t0", "abcde")}, EntryStatus::Streaming)};
  TranscriptFrame frame = diff_frame(&before, after);
  const auto& d = as_delta(frame);
  ASSERT_EQ(d.append.size(), 1u);
  EXPECT_TRUE(d.upsert.empty());
  // Just the two new bytes travel, while len is the whole text after them: 3 + 2 = 5. A viewer
  // checks its own result against it and so notices a copy that began at another length.
  EXPECT_EQ(d.append[0], (TextAppend{"a", "t0", "de", 5}));
  EXPECT_EQ(
      util::json_compact(transcript_delta::write_frame(frame, std::nullopt, std::nullopt)),
      R"({"upsert":[],"append":[{"entry":"a","part":"t0","text":"de","len":5}],"remove":[],"count":1,"contextUsage":null})");
  expect_reproduces(before, after);
}

// An append carries nothing but a text tail, so a changed status or duration, a second growing
// part, a new part or replaced text makes the whole entry an upsert. Reasoning text grows by an
// append as plain text does.
TEST(TranscriptDeltaTest, ChangesThatAreNotASingleAppendAreUpserts) {
  auto grown = delta_entry("a", {text("t0", "abcde")}, EntryStatus::Complete);
  struct Case {
    const char* name;
    std::vector<SessionMessageEntry> before;
    std::vector<SessionMessageEntry> after;
    std::size_t upserts;
    std::size_t appends;
  };
  const Case cases[] = {
      {"growth with status change",
       {delta_entry("a", {text("t0", "abc")}, EntryStatus::Streaming)},
       {grown},
       1,
       0},
      {"growth with the duration set",
       {delta_entry("a", {text("t0", "abc")}, EntryStatus::Complete)},
       {[&] {
         auto timed = grown;
         timed.duration_ms = 42;
         return timed;
       }()},
       1,
       0},
      {"two parts growing",
       {delta_entry("a", {text("t0", "a"), text("t1", "b")})},
       {delta_entry("a", {text("t0", "aa"), text("t1", "bb")})},
       1,
       0},
      {"text replaced",
       {delta_entry("a", {text("t0", "abc")})},
       {delta_entry("a", {text("t0", "xyz")})},
       1,
       0},
      {"part added",
       {delta_entry("a", {text("t0", "abc")})},
       {delta_entry("a", {text("t0", "abc"), tool("x")})},
       1,
       0},
      {"swapped entries",
       {delta_entry("a"), delta_entry("b"), delta_entry("c")},
       {delta_entry("b"), delta_entry("a"), delta_entry("c")},
       3,
       0},
      {"reasoning grows",
       {delta_entry("a", {MessagePart{MessagePart::Reasoning{"r0", "th"}}})},
       {delta_entry("a", {MessagePart{MessagePart::Reasoning{"r0", "think"}}})},
       0,
       1},
  };
  // The swap gives three upserts though two entries changed places, because an entry is sent again
  // when its predecessor changes. From a, b, c to b, a, c, the predecessor of b goes from a to
  // none, that of a from none to b, and that of c from b to a.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TranscriptFrame frame = diff_frame(&c.before, c.after);
    ASSERT_TRUE(std::holds_alternative<TranscriptFrame::Delta>(frame.value));
    EXPECT_EQ(as_delta(frame).upsert.size(), c.upserts);
    EXPECT_EQ(as_delta(frame).append.size(), c.appends);
    expect_reproduces(c.before, c.after);
  }
  // A moved entry names its new predecessor.
  std::vector<SessionMessageEntry> before = {delta_entry("a"), delta_entry("b"), delta_entry("c")};
  std::vector<SessionMessageEntry> after = {delta_entry("a"), delta_entry("c"), delta_entry("b")};
  TranscriptFrame moved = diff_frame(&before, after);
  const auto& d = as_delta(moved);
  ASSERT_EQ(d.upsert.size(), 2u);
  EXPECT_EQ(d.upsert[0].after, std::optional<std::string>("a"));
  EXPECT_EQ(d.upsert[0].entry.id, "c");
}

TEST(TranscriptDeltaTest, ResetRuleAndRemovals) {
  // Gives n entries, the last `fresh` of them named new and the others old, with the index in the
  // id: many(6, 2) is old0 to old3, then new4 and new5.
  auto many = [](std::size_t n, std::size_t fresh) {
    std::vector<SessionMessageEntry> out;
    for (std::size_t i = 0; i < n; ++i) {
      out.push_back(delta_entry((i < n - fresh ? "old" : "new") + std::to_string(i)));
    }
    return out;
  };
  struct Case {
    std::size_t total;
    std::size_t fresh;
    bool reset;
  };
  // Among six entries, three new ones bring a reset and two a delta; three new among five also
  // bring a reset. The 4/4 row starts from an empty list, and there even a wholly new transcript
  // goes out as a delta.
  const Case cases[] = {{4, 4, false}, {6, 3, true}, {6, 2, false}, {5, 3, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.total) + "/" + std::to_string(c.fresh));
    auto before = many(c.total - c.fresh, 0);
    auto after = many(c.total, c.fresh);
    // Keep the old entries' ids the same in both lists.
    for (std::size_t i = 0; i < before.size(); ++i) after[i] = before[i];
    TranscriptFrame frame = diff_frame(&before, after);
    EXPECT_EQ(std::holds_alternative<TranscriptFrame::Reset>(frame.value), c.reset);
    expect_reproduces(before, after);
  }
  std::vector<SessionMessageEntry> before = {delta_entry("a"), delta_entry("b")};
  std::vector<SessionMessageEntry> none;
  // Emptying the transcript is a delta, not a reset: it names both ids, and its count of 0 is the
  // length the viewer must end with.
  TranscriptFrame cleared = diff_frame(&before, none);
  const auto& d = as_delta(cleared);
  EXPECT_EQ(d.remove, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(d.count, 0u);
  expect_reproduces(before, none);
}

TEST(TranscriptDeltaTest, DesyncReasons) {
  std::vector<SessionMessageEntry> base = {delta_entry("a", {text("t0", "abc"), tool("k")})};
  auto delta = [](TranscriptFrame::Delta d) { return TranscriptFrame{std::move(d)}; };
  struct Case {
    TranscriptFrame frame;
    const char* message;
  };
  // Apart from the last row, each count is the length a fitting delta would leave, 2 after adding
  // b and 1 otherwise, so a wrong count is not what fails there. Part k exists but is a tool, with
  // no text to extend. In the fourth row "abc" plus "de" is 5 bytes, not 4.
  const Case cases[] = {
      {delta({{{std::string("zz"), delta_entry("b")}}, {}, {}, 2}),
       "transcript delta desync: missing anchor zz"},
      {delta({{}, {{"q", "t0", "d", 4}}, {}, 1}),
       "transcript delta desync: missing append entry q"},
      {delta({{}, {{"a", "k", "d", 4}}, {}, 1}), "transcript delta desync: missing append part k"},
      {delta({{}, {{"a", "t0", "de", 4}}, {}, 1}),
       "transcript delta desync: append length mismatch on a#t0: have 5, expected 4"},
      {delta({{}, {}, {}, 3}), "transcript delta desync: count mismatch: have 1, expected 3"},
  };
  for (const auto& c : cases) {
    std::vector<SessionMessageEntry> local = base;
    auto r = apply_frame(local, c.frame);
    ASSERT_FALSE(r.has_value()) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
}

// An upsert takes out the first entry of its id (only that one) before it looks up its anchor.
TEST(TranscriptDeltaTest, UpsertsMoveTheFirstEntryOfTheirId) {
  // `count` is the length the list must have after the upsert. Moving an entry leaves the length
  // as it was, so each case passes the length it starts with.
  auto upsert = [](std::optional<std::string> after, SessionMessageEntry entry,
                   std::uint64_t count) {
    return TranscriptFrame{
        TranscriptFrame::Delta{{{std::move(after), std::move(entry)}}, {}, {}, count}};
  };
  const auto moved = delta_entry("a", {text("t0", "new")});
  struct Case {
    const char* name;
    std::vector<SessionMessageEntry> local;
    TranscriptFrame frame;
    std::vector<std::string> ids;
    const char* first_text;  // the text of the first entry after the delta
  };
  // In the third case a, b, a becomes b, a when the first copy goes, then b, a, a once the new one
  // is put after b. The second and third cases end with b in front, which has no parts, hence the
  // empty text.
  const std::vector<Case> cases = {
      {"no anchor places it first",
       {delta_entry("b"), delta_entry("a", {text("t0", "old")})},
       upsert(std::nullopt, moved, 2),
       {"a", "b"},
       "new"},
      {"an anchor moves it after the anchor",
       {delta_entry("a", {text("t0", "old")}), delta_entry("b"), delta_entry("c")},
       upsert(std::string("c"), moved, 3),
       {"b", "c", "a"},
       ""},
      {"a repeated id loses only its first copy",
       {delta_entry("a", {text("t0", "old")}), delta_entry("b"), delta_entry("a")},
       upsert(std::string("b"), moved, 3),
       {"b", "a", "a"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto local = c.local;
    auto applied = apply_frame(local, c.frame);
    ASSERT_TRUE(applied.has_value()) << applied.error().message();
    std::vector<std::string> ids;
    for (const auto& e : local) ids.push_back(e.id);
    EXPECT_EQ(ids, c.ids);
    const auto* first = local.front().parts.empty() ? nullptr : local.front().parts[0].text();
    EXPECT_EQ(first ? *first : std::string(), c.first_text);
  }
  // The entry's own id as its anchor names the copy just taken out.
  std::vector<SessionMessageEntry> local = {delta_entry("a"), delta_entry("b")};
  auto own = apply_frame(local, upsert(std::string("a"), moved, 2));
  ASSERT_FALSE(own.has_value());
  EXPECT_EQ(own.error().message(), "transcript delta desync: missing anchor a");
}

// The shared-entry producer diffs only the changed window; its frames must be the ones the
// whole-list producer sends, whatever the edit.
TEST(TranscriptDeltaTest, SharedEntriesGiveTheSameFramesAsWholeLists) {
  transcript_delta::FrameProducer whole;
  transcript_delta::FrameProducer shared;
  std::vector<SharedEntry> entries;
  auto values = [&] {
    std::vector<SessionMessageEntry> out;
    for (const auto& e : entries) out.push_back(*e);
    return out;
  };
  // One marks object serves the whole run. Marks are compared by pointer, so a new one at each
  // step would force a frame out and hide the steps where neither producer should send one.
  auto marks = std::make_shared<const ReplayBaseline>();
  auto expect_same = [&](const std::string& step) {
    auto a = whole.next(values(), marks, std::nullopt);
    auto b = shared.next(std::span<const SharedEntry>(entries), marks, std::nullopt);
    ASSERT_EQ(a.has_value(), b.has_value()) << step;
    if (a) {
      EXPECT_EQ(util::json_compact(*a), util::json_compact(*b)) << step;
    }
  };
  auto make = [](std::string id, std::string body) {
    return std::make_shared<const SessionMessageEntry>(
        delta_entry(std::move(id), {text("t0", std::move(body))}));
  };
  expect_same("empty");
  // A fixed seed makes the steps the same on each run, so a failing step can be repeated. The
  // product wraps modulo 2^32, and the result is taken from bits 16 to 30 because the low bits of
  // such a generator repeat in short cycles.
  std::uint32_t seed = 7;
  auto next_random = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  int made = 0;
  for (int step = 0; step < 400; ++step) {
    const auto op = next_random() % 6;
    const std::size_t n = entries.size();
    const std::size_t at = n ? next_random() % n : 0;
    // Below three entries the step appends whatever was drawn, so the later branches can rely on
    // back() and entries[at] being there.
    if (op == 0 || n < 3) {
      entries.push_back(make("e" + std::to_string(made++), "x"));
    } else if (op == 1) {  // text grows in the last entry
      SessionMessageEntry e = *entries.back();
      // The first part is a text in each entry, since make puts it there and tool parts are added
      // behind it; this get therefore finds its type.
      std::get<MessagePart::Text>(e.parts[0].value).text += "yz";
      // The entry is replaced by a new object, not changed in place: the shared producer takes an
      // unchanged pointer to mean an unchanged entry.
      entries.back() = std::make_shared<const SessionMessageEntry>(std::move(e));
    } else if (op == 2) {  // an entry in the middle changes
      SessionMessageEntry e = *entries[at];
      e.parts.push_back(tool("tool" + std::to_string(step)));
      entries[at] = std::make_shared<const SessionMessageEntry>(std::move(e));
    } else if (op == 3) {
      entries.insert(entries.begin() + static_cast<std::ptrdiff_t>(at),
                     make("e" + std::to_string(made++), "m"));
    } else if (op == 4) {
      entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(at));
    } else {  // a new value equal to the old one
      // The pointer changes but the value does not, so the entry falls inside the changed window
      // and must still yield no difference; neither producer may send a frame.
      entries[at] = std::make_shared<const SessionMessageEntry>(*entries[at]);
    }
    expect_same("step " + std::to_string(step));
  }
}

// The chunked form over lists long enough for several chunks, changed the way the transcript
// tracker changes them (entries replaced in place or appended, the list rebuilt for an insert
// or removal): the frames are the whole-list producer's, at chunk edges too, and a list taken
// earlier keeps its entries while its source changes.
TEST(TranscriptDeltaTest, ChunkedListsGiveTheSameFramesAsWholeLists) {
  constexpr std::size_t kChunk = SharedEntryList::kChunk;
  transcript_delta::FrameProducer whole;
  transcript_delta::FrameProducer chunked;
  std::vector<SharedEntry> model;
  SharedEntryList list;
  auto marks = std::make_shared<const ReplayBaseline>();
  int made = 0;
  auto make = [&](std::string body) {
    return std::make_shared<const SessionMessageEntry>(
        delta_entry("c" + std::to_string(made++), {text("t0", std::move(body))}));
  };
  auto changed = [](const SharedEntry& e) {
    SessionMessageEntry copy = *e;
    std::get<MessagePart::Text>(copy.parts[0].value).text += "+";
    return std::make_shared<const SessionMessageEntry>(std::move(copy));
  };
  for (int i = 0; i < 3; ++i) {
    for (std::size_t k = 0; k < kChunk; ++k) {
      model.push_back(make("x"));
      list.push_back(model.back());
    }
  }
  std::uint32_t seed = 11;
  auto next_random = [&] {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 16) & 0x7fff;
  };
  for (int step = 0; step < 300; ++step) {
    // Both copies are taken before the edit and compared at the end of the step: set and push_back
    // on `list` must not show through in chunks that `earlier` shares with it.
    const SharedEntryList earlier = list;
    const std::vector<SharedEntry> earlier_model = model;
    const std::size_t n = model.size();
    // Mostly at the edges of chunks: the first and last entry of one, and the list's ends.
    const std::size_t edges[] = {
        0, kChunk - 1, kChunk, 2 * kChunk - 1, n - 1, static_cast<std::size_t>(next_random()) % n};
    // An erase needs more than 2 * kChunk entries, so the list never gets shorter than that and
    // the listed edges exist.
    const std::size_t at = std::min(edges[next_random() % 6], n - 1);
    const auto op = next_random() % 6;
    if (op < 3) {
      model[at] = changed(model[at]);
      list.set(at, model[at]);
      if (op == 2) {  // two chunks at once
        const std::size_t other = (at + kChunk + 1) % n;
        model[other] = changed(model[other]);
        list.set(other, model[other]);
      }
    } else if (op == 3) {
      model.push_back(make("y"));
      list.push_back(model.back());
    } else {
      if (op == 4) {
        model.insert(model.begin() + static_cast<std::ptrdiff_t>(at), make("m"));
      } else if (n > 2 * kChunk) {
        model.erase(model.begin() + static_cast<std::ptrdiff_t>(at));
      }
      list = SharedEntryList(model);
    }
    ASSERT_EQ(list.size(), model.size());
    std::vector<SessionMessageEntry> values;
    for (const auto& e : model) values.push_back(*e);
    auto a = whole.next(values, marks, std::nullopt);
    auto b = chunked.next(list, marks, std::nullopt);
    ASSERT_EQ(a.has_value(), b.has_value()) << "step " << step;
    if (a) {
      EXPECT_EQ(util::json_compact(*a), util::json_compact(*b)) << "step " << step;
    }
    ASSERT_EQ(earlier.size(), earlier_model.size());
    for (std::size_t i = 0; i < earlier.size(); ++i) {
      ASSERT_EQ(earlier[i], earlier_model[i]) << "step " << step << " entry " << i;
    }
  }
}

}  // namespace
}  // namespace rovedizi::chat_doc
