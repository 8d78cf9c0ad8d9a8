#pragma once

// The mock family, whose scripted runs take steering at the next step.

#include "harness/family_traits.h"

namespace rovedizi::harness::mock {

inline const FamilyTraits& family_traits() {
  using R = ReasoningEffort;
  static const FamilyTraits traits{proto::HarnessKind::Mock, "Mock", {R::Medium}, true, false};
  return traits;
}

}  // namespace rovedizi::harness::mock
