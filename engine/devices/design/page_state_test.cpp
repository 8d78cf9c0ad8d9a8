/*
 * Drives DesignPageTable through its public calls, feeding JSON report bodies in and reading the
 * stored state back, then checks the helpers of page_checks directly. The two small helpers build
 * a report body and send a console report. Tables are local to a test or to one case of it, so no
 * state passes between tests.
 */
#include "engine/devices/design/page_state.h"

#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "engine/devices/design/page_checks.h"

namespace rovedizi::design {
namespace {

namespace json = boost::json;

// Throws on invalid JSON or on a value that is not an object, so a badly written payload fails the
// test instead of reaching the table.
json::object body(std::string_view text) {
  return json::parse(text).as_object();
}

std::optional<std::string> console(DesignPageTable& table, const std::string& chat,
                                   std::string_view payload) {
  return table.parse_report(chat, "console", body(payload));
}

TEST(DesignPageTable, KeepsTheNewest200EntriesAndALoadReportEmptiesThem) {
  DesignPageTable table;
  // Sends m0 to m204, five more than the table keeps, so m0 to m4 must be gone and m5 must be the
  // oldest.
  for (int i = 0; i < 205; ++i)
    ASSERT_EQ(console(table, "c", R"({"message":"m)" + std::to_string(i) + R"("})"), std::nullopt);
  // Read without clearing, so the empty console seen after the load report can come only from that
  // report.
  auto read = table.page_console("c", false);
  ASSERT_EQ(read.entries.size(), 200u);
  EXPECT_EQ(read.entries.front().message, "m5");
  EXPECT_EQ(read.entries.back().message, "m204");
  ASSERT_EQ(table.parse_report("c", "loaded", body(R"({"path":"designs/a.html"})")), std::nullopt);
  read = table.page_console("c", false);
  EXPECT_TRUE(read.entries.empty());
  ASSERT_TRUE(read.page);
  // The whole body of the load report is handed back, not just its path.
  EXPECT_EQ(*read.page, json::parse(R"({"path":"designs/a.html"})"));
}

TEST(DesignPageTable, NormalisesLevelsAndMarksErrorsUncaught) {
  struct Case {
    const char* kind;
    const char* payload;
    const char* level;
    bool uncaught;
  };
  // The last case sends level "info" with kind "error": the kind must win over the level in the
  // body.
  const Case cases[] = {
      {"console", R"({"level":"warning","message":"x"})", "warn", false},
      {"console", R"({"level":"WARN","message":"x"})", "warn", false},
      {"console", R"({"level":"Trace","message":"x"})", "debug", false},
      {"console", R"({"level":"debug","message":"x"})", "debug", false},
      {"console", R"({"level":"info","message":"x"})", "info", false},
      {"console", R"({"level":"Error","message":"x"})", "error", false},
      {"console", R"({"level":"verbose","message":"x"})", "log", false},
      {"console", R"({"message":"x"})", "log", false},
      {"error", R"({"level":"info","message":"x"})", "error", true},
  };
  for (const auto& c : cases) {
    // A new table for each case keeps entries[0] the entry of that case.
    DesignPageTable table;
    ASSERT_EQ(table.parse_report("c", c.kind, body(c.payload)), std::nullopt) << c.payload;
    auto read = table.page_console("c", false);
    ASSERT_EQ(read.entries.size(), 1u);
    EXPECT_EQ(read.entries[0].level, c.level) << c.payload;
    EXPECT_EQ(read.entries[0].uncaught.value, c.uncaught) << c.payload;
    // The arrival time depends on the clock, so the test asks only that it was set.
    EXPECT_GT(read.entries[0].at, 0u);
  }
}

TEST(DesignPageTable, RefusesReportsThatDoNotFitAndChangesNothing) {
  DesignPageTable table;
  // A line number sent as text must refuse the whole report, although its message is usable.
  auto refused = console(table, "c", R"({"message":"x","line":"12"})");
  ASSERT_TRUE(refused);
  // rfind with position 0 tests for a prefix, which leaves the parameter reader's own wording
  // open.
  EXPECT_EQ(refused->rfind("bad console report: ", 0), 0u) << *refused;
  refused = table.parse_report("c", "error", body(R"({"message":5})"));
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->rfind("bad error report: ", 0), 0u) << *refused;
  EXPECT_EQ(table.parse_report("c", "zap", {}), "unknown design report kind: zap");
  // None of the three refusals may have created a state for "c".
  EXPECT_EQ(table.size(), 0u);
  // A report without a message stores an empty one.
  ASSERT_EQ(console(table, "c", R"({"source":"app.js","line":3})"), std::nullopt);
  auto read = table.page_console("c", false);
  ASSERT_EQ(read.entries.size(), 1u);
  EXPECT_EQ(read.entries[0].message, "");
  EXPECT_EQ(read.entries[0].source, std::optional<std::string>("app.js"));
  EXPECT_EQ(read.entries[0].line, std::optional<std::uint32_t>(3));
}

TEST(DesignPageTable, CutsLongMessagesAndStacks) {
  DesignPageTable table;
  // Exactly at the message limit, so it must come back whole and without "…".
  const std::string exact(2000, 'm');
  const std::string stack(5000, 's');
  // 2,499 letters and one two-byte character make 2,500 characters; the cut falls among the
  // letters, so 2,000 of them remain, followed by "…".
  const std::string long_message = std::string(2499, 'a') + "\u00e9";
  ASSERT_EQ(console(table, "c", R"({"message":")" + exact + R"("})"), std::nullopt);
  ASSERT_EQ(table.parse_report(
                "c", "error",
                body(R"({"message":")" + long_message + R"(","stack":")" + stack + R"("})")),
            std::nullopt);
  auto read = table.page_console("c", false);
  ASSERT_EQ(read.entries.size(), 2u);
  EXPECT_EQ(read.entries[0].message, exact);
  EXPECT_EQ(read.entries[1].message, std::string(2000, 'a') + "\u2026");
  // Stacks have a limit of their own: 4,000 of the 5,000 characters stay, where a message would be
  // cut at 2,000.
  EXPECT_EQ(read.entries[1].stack, std::optional<std::string>(std::string(4000, 's') + "\u2026"));
}

TEST(DesignPageTable, SelectionIsReplacedAndCleared) {
  DesignPageTable table;
  // The value under "selection" is stored without its wrapper.
  ASSERT_EQ(table.parse_report("c", "selection", body(R"({"selection":{"tag":"h1"}})")),
            std::nullopt);
  EXPECT_EQ(table.page_selection("c"), std::optional<json::value>(json::parse(R"({"tag":"h1"})")));
  // With no "selection" key the body itself becomes the selection and replaces the earlier one.
  ASSERT_EQ(table.parse_report("c", "selection", body(R"({"selector":"#a","tag":"div"})")),
            std::nullopt);
  EXPECT_EQ(table.page_selection("c"),
            std::optional<json::value>(json::parse(R"({"selector":"#a","tag":"div"})")));
  ASSERT_EQ(table.parse_report("c", "selection", body(R"({"selection":null})")), std::nullopt);
  EXPECT_EQ(table.page_selection("c"), std::nullopt);
  // A selection need not be an object. This one is stored so that the empty body on the next line
  // has something to clear.
  ASSERT_EQ(table.parse_report("c", "selection", body(R"({"selection":3})")), std::nullopt);
  ASSERT_EQ(table.parse_report("c", "selection", {}), std::nullopt);
  EXPECT_EQ(table.page_selection("c"), std::nullopt);
}

TEST(DesignPageTable, DropsTheChatUsedLongestAgoAndReadsCountAsUses) {
  DesignPageTable table;
  // Fills the table to its limit with chat-0 as the oldest; these 64 reports give the use numbers
  // 1 to 64.
  for (int i = 0; i < 64; ++i)
    ASSERT_EQ(console(table, "chat-" + std::to_string(i), R"({"message":"x"})"), std::nullopt);
  // Reading chat-0 makes chat-1 the one used longest ago.
  EXPECT_EQ(table.page_console("chat-0", false).entries.size(), 1u);
  // The 65th chat needs a place. Chat-0 was renewed by the read above, so chat-1, now with the
  // lowest use number, has to go.
  ASSERT_EQ(console(table, "chat-64", R"({"message":"x"})"), std::nullopt);
  EXPECT_EQ(table.size(), 64u);
  EXPECT_EQ(table.page_console("chat-0", false).entries.size(), 1u);
  // An empty answer here means the state is gone, since chat-1 had stored one entry.
  EXPECT_TRUE(table.page_console("chat-1", false).entries.empty());
  EXPECT_EQ(table.size(), 64u);  // reading never creates a state
}

TEST(DesignPageTable, ClearTakesTheEntriesOnceAndKeepsThePage) {
  DesignPageTable table;
  // A chat that never reported gives an empty result rather than an error, with `clear` too.
  EXPECT_TRUE(table.page_console("never", true).entries.empty());
  EXPECT_FALSE(table.page_console("never", true).page);
  ASSERT_EQ(table.parse_report("c", "loaded", body(R"({"path":"designs/Home.HTM"})")),
            std::nullopt);
  ASSERT_EQ(console(table, "c", R"({"message":"x"})"), std::nullopt);
  EXPECT_EQ(table.page_console("c", true).entries.size(), 1u);
  // The second clearing read finds no entries, yet still returns the page from the load report.
  auto again = table.page_console("c", true);
  EXPECT_TRUE(again.entries.empty());
  EXPECT_TRUE(again.page);
  // The extension matches in any case, and the path comes back with its own capitals.
  EXPECT_EQ(table.open_design_path("c"), std::optional<std::string>("designs/Home.HTM"));
  table.forget_chat("c");
  EXPECT_FALSE(table.page_console("c", false).page);
  EXPECT_EQ(table.open_design_path("c"), std::nullopt);
}

TEST(DesignPageTable, OpenDesignIsAnHtmlPathOnly) {
  // The flag says whether a path is expected: the suffix must end the path, and a "path" that is a
  // number or missing gives none.
  const std::pair<const char*, bool> cases[] = {
      {R"({"path":"designs/home.html"})", true},
      {R"({"path":"designs/Home.HTM"})", true},
      {R"({"path":"designs/home.html.bak"})", false},
      {R"({"path":7})", false},
      {R"({"title":"x"})", false},
  };
  for (const auto& [payload, open] : cases) {
    DesignPageTable table;
    // The load report is accepted in each case; a path that can't be used shows only when it is
    // asked for.
    ASSERT_EQ(table.parse_report("c", "loaded", body(payload)), std::nullopt);
    EXPECT_EQ(table.open_design_path("c").has_value(), open) << payload;
  }
}

TEST(DesignPageChecks, PageSizeAndBlankness) {
  using Kind = engine::EngineError::Call::Kind;
  // Whitespace alone counts as blank.
  const auto blank = check_page_html(" \n\t");
  ASSERT_FALSE(blank);
  EXPECT_EQ(engine::to_string(blank.error()), "The page is empty.");
  EXPECT_EQ(blank.error().call_kind(), Kind::BadParams);
  // The limit itself is allowed; the first refused size is one byte more.
  EXPECT_TRUE(check_page_html(std::string(kPageLimit, 'a')));
  const auto over = check_page_html(std::string(kPageLimit + 1, 'a'));
  ASSERT_FALSE(over);
  // 4,194,305 bytes round up to 4.1, so the message never shows a size equal to the limit.
  EXPECT_EQ(engine::to_string(over.error()),
            "This page is 4.1 MiB with its assets inlined; the limit is 4 MiB. Use smaller "
            "images or fewer libraries.");
  EXPECT_EQ(over.error().call_kind(), Kind::BadParams);
  EXPECT_TRUE(is_appearance("dark"));
  // The words must match exactly: neither case nor surrounding spaces are forgiven.
  EXPECT_FALSE(is_appearance("Dark"));
  EXPECT_FALSE(is_appearance(" light"));
}

TEST(DesignPageChecks, CutTextCountsCharacters) {
  // Three characters in six bytes: a cut by bytes would shorten this text.
  EXPECT_EQ(cut_text("\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u00e9");
  EXPECT_EQ(cut_text("\u00e9\u00e9\u00e9\u00e9", 3), "\u00e9\u00e9\u00e9\u2026");
  // With a limit of 0 an empty text still gets no "…", because nothing was cut off.
  EXPECT_EQ(cut_text("", 0), "");
}

TEST(DesignPageChecks, PreviewConsoleKeepsTheNewest200) {
  // 250 lines are 50 too many, so the first kept message is m50.
  std::vector<rpc_types::PageConsoleLine> lines(250);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    lines[i].level = "log";
    lines[i].message = "m" + std::to_string(i);
  }
  lines.back().message = std::string(2500, 'x');
  // One character over the limit, the shortest source that must be cut.
  lines.back().source = std::string(2001, 'y');
  auto trimmed = trim_preview_console(std::move(lines));
  ASSERT_EQ(trimmed.size(), 200u);
  EXPECT_EQ(trimmed.front().message, "m50");
  EXPECT_EQ(trimmed.back().message, std::string(2000, 'x') + "\u2026");
  EXPECT_EQ(trimmed.back().source, std::optional<std::string>(std::string(2000, 'y') + "\u2026"));
}

}  // namespace
}  // namespace rovedizi::design
