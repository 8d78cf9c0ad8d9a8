// The automations file and a run's record keep texts and numbers at the limits of what a call or
// a run can hand them: what their writers write reads back unchanged.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/automations/defs_file.h"
#include "engine/automations/run_record.h"
#include "util/testing/edge_texts.h"

namespace rovedizi::automations {
// A namespace of its own: the module's tests compile in batches.
namespace stored_limits {
namespace {

using util::testing::edge_texts;

TEST(AutomationStoredLimits, TheFileKeepsLongTextsManyKeysAndLargeNumbers) {
  DefsFile defs;
  const std::vector<std::string> all = edge_texts();
  for (std::size_t i = 0; i < all.size(); ++i) {
    AutomationState state;
    state.consecutiveFailures = std::numeric_limits<std::uint32_t>::max();
    state.pausedError = all[i];
    state.seenShas[std::string(64 << 10, 'k')] = all[i];
    defs.state["aut_" + std::to_string(i) + all[i].substr(0, 64)] = std::move(state);
  }
  AutomationState many;
  for (int i = 0; i < 20000; ++i) many.seenShas["sha" + std::to_string(i)] = std::to_string(i);
  defs.state["many"] = std::move(many);
  defs.settings.maxConcurrentRuns = std::numeric_limits<std::uint32_t>::max();
  auto back = read_defs_file(write_defs_file(defs));
  ASSERT_TRUE(back) << to_string(back.error());
  EXPECT_TRUE(*back == defs);
}

TEST(AutomationStoredLimits, ARunRecordKeepsLongTextsAndManyNotes) {
  for (const std::string& text : edge_texts()) {
    SCOPED_TRACE(text.substr(0, 16));
    RunTrigger trigger;
    trigger.label = text;
    auto run = new_run("aut_1", trigger, proto::AutomationRunStatus::Queued, Instant{});
    run.summary = text;
    run.error = text;
    run.branch = text;
    run.notes.assign(1000, text.substr(0, 1024));
    auto back = decode_run(encode_run(run));
    ASSERT_TRUE(back) << to_string(back.error());
    EXPECT_TRUE(*back == run);
  }
}

}  // namespace
}  // namespace stored_limits
}  // namespace rovedizi::automations
