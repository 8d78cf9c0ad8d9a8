/*
 * Checks that words and values convert both ways and that other text gives the full error message.
 */
#include "proto/run_settings.h"

#include <cstddef>

#include <gtest/gtest.h>

namespace rovedizi::proto {
namespace {

TEST(RunSettings, EveryWordReadsBackAsItsValue) {
  for (std::size_t i = 0; i < kReasoningEffortWords.size(); ++i) {
    const auto effort = static_cast<ReasoningEffort>(i);
    EXPECT_EQ(reasoning_effort_from(reasoning_effort_word(effort)), effort);
  }
  for (std::size_t i = 0; i < kSandboxModeWords.size(); ++i) {
    const auto mode = static_cast<SandboxMode>(i);
    EXPECT_EQ(sandbox_mode_from(sandbox_mode_word(mode)), mode);
  }
  // The loops above would still pass if two words changed places in an array; these fixed pairs
  // tie the last words to their values.
  EXPECT_EQ(reasoning_effort_word(ReasoningEffort::Ultrathink), "ultrathink");
  EXPECT_EQ(sandbox_mode_word(SandboxMode::DangerFullAccess), "danger-full-access");
}

TEST(RunSettings, OtherWordsAreUnknownVariants) {
  // Matching is case-sensitive, and the message lists the accepted words in value order.
  EXPECT_EQ(sandbox_mode_from("Read-Only").error().message,
            "unknown variant `Read-Only`, expected one of `read-only`, `workspace-write`, "
            "`danger-full-access`");
  EXPECT_EQ(reasoning_effort_from("").error().message,
            "unknown variant ``, expected one of `minimal`, `low`, `medium`, `high`, `xhigh`, "
            "`max`, `ultra`, `ultracode`, `ultrathink`");
}

}  // namespace
}  // namespace rovedizi::proto
