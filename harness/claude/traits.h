#pragma once

// The Claude Code family: one live session across turns, so steering lands at the next step.

#include "harness/family_traits.h"

namespace rovedizi::harness::claude {

inline const FamilyTraits& family_traits() {
  using R = ReasoningEffort;
  static const FamilyTraits traits{proto::HarnessKind::ClaudeCode,
                                   "Claude Code",
                                   {R::Low, R::Medium, R::High, R::Xhigh, R::Max},
                                   true,
                                   false};
  return traits;
}

}  // namespace rovedizi::harness::claude
