#pragma once

// The mock family, whose scripted runs take steering at the next step.

#include "harness/family_traits.h"

namespace rovedizi::harness::mock {

inline const FamilyTraits& family_traits() {
  using R = ReasoningEffort;
  static const FamilyTraits traits{.kind = proto::HarnessKind::Mock,
                                   .display_name = "Mock",
                                   .program_name = "mock",
                                   .reasoning_levels = {R::Medium},
                                   .named_only = true,
                                   .title_run = TitleRun::KeepsFallback,
                                   .installed_name = "mock"};
  return traits;
}

}  // namespace rovedizi::harness::mock
