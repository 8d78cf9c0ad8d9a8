/*
 * Checks where a released value is destroyed and how a frame of the stream is read. The first test
 * hands release_on a move-only value that notes the thread destroying it, once with an executor
 * and once without. The second reads a table of JSON texts and compares a short summary of each
 * result, then looks at the defaults of parts that leave members out. No engine link or stream is
 * opened.
 */
#include "mcp/transcript/watch.h"

#include <gtest/gtest.h>

#include <memory>
#include <thread>

#include <boost/asio/thread_pool.hpp>
#include <boost/json/parse.hpp>

#include "chat_doc/transcript_delta.h"

namespace rovedizi::mcp::transcript {
namespace {

// Records the thread that destroys it.
struct Witness {
  std::shared_ptr<std::thread::id> freed_on;
  // With copying deleted, a release_on that copied its argument instead of moving it would not
  // compile.
  Witness(const Witness&) = delete;
  Witness(Witness&& other) noexcept = default;
  explicit Witness(std::shared_ptr<std::thread::id> where) : freed_on(std::move(where)) {}
  ~Witness() {
    // A move leaves the source's pointer null, so the shells left behind on the way into the pool
    // write nothing and only the last holder records its thread.
    if (freed_on) *freed_on = std::this_thread::get_id();
  }
};

TEST(ReleaseOn, FreesOnTheExecutorOrLeavesTheValueToItsOwner) {
  boost::asio::thread_pool pool(1);
  auto freed_on = std::make_shared<std::thread::id>();
  {
    Witness value(freed_on);
    release_on(pool.get_executor(), std::move(value));
    EXPECT_FALSE(value.freed_on);  // taken
  }
  // Waits until the posted handler has run and been destroyed, so the id is read only after it was
  // written.
  pool.join();
  // A default id stands for no thread, so this shows that the value was freed at all.
  EXPECT_NE(*freed_on, std::thread::id());
  EXPECT_NE(*freed_on, std::this_thread::get_id());

  auto kept = std::make_shared<std::thread::id>();
  {
    Witness value(kept);
    // std::move is only a cast; with an empty executor release_on returns before it takes anything
    // from `value`.
    release_on({}, std::move(value));
    EXPECT_TRUE(value.freed_on);  // still the owner's
    EXPECT_EQ(*kept, std::thread::id());
  }
  EXPECT_EQ(*kept, std::this_thread::get_id());
}

// What a frame reads as: "reset <entries>", "delta <count>", or "bad".
std::string read_as(const std::string& frame) {
  // parse throws on text that is not JSON, so each case has to be valid JSON and "bad" speaks only
  // of its shape.
  auto read = chat_doc::transcript_delta::read_untagged_frame(boost::json::parse(frame));
  if (!read) return "bad";
  if (const auto* reset = std::get_if<chat_doc::TranscriptFrame::Reset>(&read->value))
    return "reset " + std::to_string(reset->entries.size());
  const auto& delta = std::get<chat_doc::TranscriptFrame::Delta>(read->value);
  return "delta " + std::to_string(delta.count);
}

// `parts` and `extra` are pasted in as raw JSON, so a non-empty `extra` has to begin with its own
// comma.
std::string entry_with(const std::string& parts, const std::string& extra = "") {
  return R"({"id":"e1","role":"assistant","parts":)" + parts + R"(,"createdAt":1,"deviceId":"d")" +
         extra + "}";
}

TEST(TranscriptFrames, ReadAsResetElseDeltaAndRejectWhatNeitherIs) {
  const std::string text = R"([{"kind":"text","id":"p","text":"hi"}])";
  struct Case {
    std::string frame;
    std::string read;
  };
  // A list that reads as a reset wins even beside a count. A failed one falls back to a delta,
  // which needs a count, so a broken entry gives "delta 0" with a count of 0 and "bad" without
  // one. A null status reads as absent, but a null upsert is rejected. An extra member on a text
  // part is passed over, while an unknown part kind fails the whole frame.
  const std::vector<Case> cases = {
      {R"({"count":0})", "delta 0"},
      {R"({"reset":[]})", "reset 0"},
      {R"({"reset":[)" + entry_with(text) + R"(],"count":1})", "reset 1"},
      // A reset list with a broken entry beside a valid count reads as a delta.
      {R"({"reset":[{"id":"e1"}],"count":0})", "delta 0"},
      {R"({"reset":[{"id":"e1","role":"assistant","parts":[],"createdAt":1}]})", "bad"},
      {R"({"reset":[{"id":"e1","role":"assistant","parts":[],"createdAt":1.5,"deviceId":"d"}]})",
       "bad"},
      {R"({"reset":[)" + entry_with(text, R"(,"status":null,"continuationOf":null)") + "]}",
       "reset 1"},
      {R"({"reset":[)" +
           entry_with(R"([{"kind":"tool","id":"p","call":{"kind":"exec","command":"ls"}}])") + "]}",
       "reset 1"},
      {R"({"reset":[)" +
           entry_with(R"([{"kind":"input","id":"p","requestId":"r","questions":[]}])") + "]}",
       "reset 1"},
      {R"({"reset":[)" +
           entry_with(
               R"([{"kind":"switch","id":"p","from":"a","to":"b","fromProvider":1,"toProvider":2}])") +
           "]}",
       "reset 1"},
      {R"({"reset":[)" + entry_with(R"([{"kind":"text","id":"p","text":"hi","path":"x"}])") + "]}",
       "reset 1"},
      {R"({"reset":[)" + entry_with(R"([{"kind":"widget","id":"p"}])") + "]}", "bad"},
      // The engine writes a tool part's diff stats as a list, one per file.
      {R"({"reset":[)" +
           entry_with(R"([{"kind":"tool","id":"p","call":{"kind":"exec","command":"ls"},)"
                      R"("diffStats":[{"path":"a","additions":1,"deletions":0}]}])") +
           "]}",
       "reset 1"},
      {R"({"reset":[)" +
           entry_with(R"([{"kind":"tool","id":"p","call":{"kind":"exec","command":"ls"},)"
                      R"("diffStats":{"path":"a","additions":1,"deletions":0}}])") +
           "]}",
       "bad"},
      {R"({"reset":[)" +
           entry_with(R"([{"kind":"input","id":"p","requestId":"r","questions":[)"
                      R"({"id":"q","question":"?","options":[]}]}])") +
           "]}",
       "bad"},
      {R"({"count":-1})", "bad"},
      {R"({"upsert":null,"count":0})", "bad"},
      {R"({"remove":[],"append":[],"upsert":[],"count":2,"contextUsage":{}})", "delta 2"},
      {R"("text")", "bad"},
      {"5", "bad"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_as(c.frame), c.read) << c.frame;

  // Defaults of a tool part and an input part read without them.
  auto tool = chat_doc::transcript_delta::read_untagged_frame(boost::json::parse(
      R"({"reset":[)" +
      entry_with(R"([{"kind":"tool","id":"p","call":{"kind":"exec","command":"ls"}},)"
                 R"({"kind":"input","id":"q","requestId":"r","questions":[]}])",
                 R"(,"status":null)") +
      "]}"));
  ASSERT_TRUE(tool);
  const auto& entry = std::get<chat_doc::TranscriptFrame::Reset>(tool->value).entries.at(0);
  EXPECT_FALSE(entry.status);
  const auto& call = std::get<chat_doc::MessagePart::Tool>(entry.parts.at(0).value);
  // With neither flag set, tool_line shows such a part as (running).
  EXPECT_FALSE(call.resolved);
  EXPECT_FALSE(call.is_error);
  EXPECT_FALSE(call.output);
  EXPECT_FALSE(std::get<chat_doc::MessagePart::Input>(entry.parts.at(1).value).resolved);
}

}  // namespace
}  // namespace rovedizi::mcp::transcript
