/*
 * Checks the text rules for quotes, labels and note times on literal input, without touching the
 * disk.
 */
#include "engine/automations/prompt_files.h"

#include <gtest/gtest.h>

namespace rovedizi::automations {
namespace {

using namespace std::chrono;

// The rows mix quote kinds to show that the ends are independent; inner quotes, typographic quotes
// and inner spaces must survive.
TEST(TrimQuotes, StripsEachEndOnItsOwn) {
  struct Case {
    std::string_view in, out;
  } cases[] = {
      {R"("name')", "name"},
      {R"('"a"b"')", R"(a"b)"},
      {R"(" spaced ")", " spaced "},
      {R"("'")", ""},
      {"plain", "plain"},
      {"\u201Ctypo\u201D", "\u201Ctypo\u201D"},
      {R"(it's)", "it's"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(prompt_template::trim_quotes(c.in), c.out) << c.in;
}

TEST(PromptLabels, KeepsNameAndDescription) {
  auto labels = read_prompt_labels(
      "name: \"Nightly\"\r\ndescription: first\ndescription: 'second'\r\nother: x\n", "n.md");
  EXPECT_EQ(labels.name, "Nightly");
  EXPECT_EQ(labels.description, "second");

  // The value "'" trims to nothing, and a key written with quotes is not `name`, so the file name
  // is used. The empty description must leave "kept" in place.
  auto fallback = read_prompt_labels(
      "name: \"'\"\n\"name\": Quoted\ndescription: kept\n"
      "description: \"\"\nno colon here\n",
      "weekly-report.md");
  EXPECT_EQ(fallback.name, "weekly-report");
  EXPECT_EQ(fallback.description, "kept");
  // Keys are case-sensitive: "Name" sets nothing.
  EXPECT_FALSE(read_prompt_labels("Name: x\n", "a.md").description);
  EXPECT_EQ(read_prompt_labels("Name: x\n", "a.md").name, "a");
  // The bytes are a no-break space and an ideographic space in UTF-8, which an ASCII-only trim
  // would leave.
  EXPECT_EQ(read_prompt_labels("name:\xC2\xA0 spaced \xE3\x80\x80\n", "a.md").name, "spaced");
  EXPECT_EQ(read_prompt_labels("name: a: b\n", "a.md").name, "a: b");
  // A key is trimmed of any white space too.
  EXPECT_EQ(read_prompt_labels("\xC2\xA0name\xE3\x80\x80: spaced\n", "a.md").name, "spaced");
}

TEST(RescheduleNoteTime, CutsSecondsAndStaysOnTheDay) {
  // One millisecond before midnight: rounding instead of cutting would give 1 November.
  auto at = sys_days{2026y / 10 / 31} + 23h + 59min + 59s + 999ms;
  EXPECT_EQ(reschedule_note_time(at), "2026-10-31 23:59 UTC");
  EXPECT_EQ(reschedule_note_time(sys_days{2026y / 11 / 2} + 9h + 30min + 59s),
            "2026-11-02 09:30 UTC");
}

}  // namespace
}  // namespace rovedizi::automations
