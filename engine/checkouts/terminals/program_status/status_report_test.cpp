#include "engine/checkouts/terminals/program_status/status_report.h"

#include <gtest/gtest.h>

#include "engine/checkouts/terminals/program_status/activity.h"
#include "util/base64.h"

namespace rovedizi::terminals::program_status {
namespace {

const TimePoint kT0 = TimePoint(std::chrono::milliseconds(1'700'000'000'000));

std::string osc(std::string_view body, bool st = false) {
  return "\x1b]" + std::string(body) + (st ? "\x1b\\" : "\x07");
}

TEST(ProgramStatusScan, ReportThenClearWithTheEmptyId) {
  ScannerState state;
  auto r = scan_output(state, "text " + osc("7501;state=working", true) + " more", kT0);
  EXPECT_TRUE(r.changed);
  ASSERT_EQ(state.reports.size(), 1u);
  EXPECT_EQ(state.reports.begin()->first, "");
  EXPECT_EQ(state.reports.begin()->second.report.state, ProgramState::Working);
  r = scan_output(state, osc("7501;state=clear"), kT0);
  EXPECT_TRUE(r.changed);
  EXPECT_TRUE(state.reports.empty());
}

struct ParseCase {
  std::string fields;
  bool accepted;
  std::optional<int> progress;
  std::optional<ProgramKind> kind;
};

TEST(ProgramStatusParse, FieldRules) {
  const std::string long_key(17, 'a');
  const std::vector<ParseCase> cases = {
      {"id=build:state=working:progress=050", true, 50, {}},
      {"id=build:state=working:progress=101", true, {}, {}},
      {"id=build:state=working:progress=+5", true, {}, {}},
      {"id=build:state=done:progress=5", true, {}, {}},
      {"state=blocked:kind=question", true, {}, ProgramKind::Question},
      {"state=working:kind=question", true, {}, {}},
      {"id=build", false, {}, {}},
      {"state=paused", false, {}, {}},
      {"state=working:" + long_key + "=1", false, {}, {}},
      {"state=working:STATE=done:novalue", true, {}, {}},
      {"id=a,b:state=working", false, {}, {}},
      {"id=a/b/c/d/e/f/g/h:state=working", true, {}, {}},
      {"id=a/b/c/d/e/f/g/h/i:state=working", false, {}, {}},
      {"id=" + std::string(33, 'x') + ":state=working", false, {}, {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_report(c.fields);
    ASSERT_EQ(parsed.has_value(), c.accepted) << c.fields;
    if (!parsed) continue;
    const auto& report = std::get<ProgramStatus>(*parsed);
    EXPECT_EQ(report.progress ? std::optional<int>(*report.progress) : std::nullopt, c.progress)
        << c.fields;
    EXPECT_EQ(report.kind, c.kind) << c.fields;
  }
}

TEST(ProgramStatusParse, TextFieldsDecodeAndRefuseControls) {
  auto title = [](std::string text) {
    return parse_report("state=working:title=" + util::base64_encode(text));
  };
  EXPECT_FALSE(title("two\nlines"));
  auto bidi = title("a\u202Eb");
  ASSERT_TRUE(bidi);
  EXPECT_EQ(std::get<ProgramStatus>(*bidi).title, "ab");
  // Unpadded Base64 is accepted too.
  auto unpadded = parse_report("state=done:msg=aGk");
  ASSERT_TRUE(unpadded);
  EXPECT_EQ(std::get<ProgramStatus>(*unpadded).message, "hi");
}

TEST(ProgramStatusScan, QueriesSplitAcrossBatchesAndCountedOncePerBatch) {
  ScannerState state;
  EXPECT_FALSE(scan_output(state, "abc\x1b", kT0).reply_due);
  EXPECT_TRUE(scan_output(state, "]7501;?\x07", kT0).reply_due);
  std::string ten;
  for (int i = 0; i < 10; ++i) ten += osc("7501;?");
  EXPECT_TRUE(scan_output(state, ten, kT0).reply_due);
  EXPECT_EQ(kQueryReply.size(), 80u);
}

TEST(ProgramStatusScan, SequenceLengthLimit) {
  // ESC ] + body + BEL of exactly 4096 bytes is read; one byte more is not.
  std::string body = "7501;state=working:pad=";
  body += std::string(4096 - 3 - body.size(), 'x');
  ScannerState state;
  EXPECT_TRUE(scan_output(state, osc(body), kT0).changed);
  ScannerState longer;
  EXPECT_FALSE(scan_output(longer, osc(body + "x"), kT0).changed);
  EXPECT_TRUE(longer.reports.empty());
}

TEST(ProgramStatusScan, PromptMarkAndResetClearReports) {
  ScannerState state;
  scan_output(state,
              osc("7501;id=a:state=working") + osc("7501;id=b:state=done") +
                  osc("7501;id=c:state=error") + osc("7501;id=d:state=blocked"),
              kT0);
  ASSERT_EQ(state.reports.size(), 4u);
  EXPECT_TRUE(scan_output(state, osc("133;A;cl=m"), kT0).changed);
  EXPECT_EQ(state.reports.size(), 2u);
  EXPECT_TRUE(state.reports.contains("b") && state.reports.contains("c"));
  EXPECT_TRUE(scan_output(state,
                          "\x1b"
                          "c",
                          kT0)
                  .changed);
  EXPECT_TRUE(state.reports.empty());
}

TEST(ProgramStatusScan, EvictionAndRepeatedReports) {
  ScannerState state;
  for (int i = 0; i < 256; ++i)
    scan_output(state, osc("7501;id=r" + std::to_string(i) + ":state=working"), kT0);
  // r0 is received again: same report, so no change and no new updatedAt, but newer recency.
  const TimePoint later = kT0 + std::chrono::seconds(5);
  EXPECT_FALSE(scan_output(state, osc("7501;id=r0:state=working"), later).changed);
  EXPECT_EQ(state.reports.at("r0").updated_at, kT0);
  EXPECT_TRUE(scan_output(state, osc("7501;id=new:state=working"), later).changed);
  EXPECT_EQ(state.reports.size(), 256u);
  EXPECT_TRUE(state.reports.contains("r0"));
  EXPECT_FALSE(state.reports.contains("r1"));
}

TEST(ProgramStatusChoice, PriorityUnseenAndInheritedApp) {
  ScannerState state;
  scan_output(state, osc("7501;id=x:state=done"), kT0);
  auto choice = choose_report(state.reports, std::nullopt);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->report.id, "x");
  // Seen after its update: not shown.
  EXPECT_FALSE(choose_report(state.reports, kT0 + std::chrono::seconds(1)));
  EXPECT_TRUE(choose_report(state.reports, kT0 - std::chrono::seconds(1)));

  ScannerState apps;
  scan_output(apps,
              osc("7501;state=idle:app=root") + osc("7501;id=build:state=idle:app=make") +
                  osc("7501;id=build/test:state=blocked"),
              kT0);
  choice = choose_report(apps.reports, std::nullopt);
  ASSERT_TRUE(choice);
  EXPECT_EQ(choice->report.id, "build/test");
  EXPECT_EQ(choice->report.app, "make");
  scan_output(apps, osc("7501;id=build:state=idle"), kT0);
  EXPECT_EQ(choose_report(apps.reports, std::nullopt)->report.app, "root");
}

}  // namespace
}  // namespace rovedizi::terminals::program_status
