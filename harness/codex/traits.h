#pragma once

// The Codex family: one live app-server thread, so steering lands at the next step.

#include "harness/family_traits.h"

namespace rovedizi::harness::codex {

inline const FamilyTraits& family_traits() {
  using R = ReasoningEffort;
  static const FamilyTraits traits{
      proto::HarnessKind::Codex,
      "Codex",
      {R::Minimal, R::Low, R::Medium, R::High, R::Xhigh, R::Max, R::Ultra},
      true,
      false};
  return traits;
}

}  // namespace rovedizi::harness::codex
