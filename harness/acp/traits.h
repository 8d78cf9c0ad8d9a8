#pragma once

// The four families spoken to over the Agent Client Protocol. Grok and Devin lack the steering
// extension and take a steer by cancelling the running prompt, so it lands at the next step;
// Hermes and Antigravity take it when the turn ends.

#include "harness/family_traits.h"

namespace rovedizi::harness::acp {

inline const FamilyTraits& antigravity_traits() {
  static const FamilyTraits traits{proto::HarnessKind::Antigravity, "Antigravity", {}, true, true};
  return traits;
}

inline const FamilyTraits& grok_traits() {
  using R = ReasoningEffort;
  static const FamilyTraits traits{
      proto::HarnessKind::Grok, "Grok", {R::Low, R::Medium, R::High}, true, false};
  return traits;
}

inline const FamilyTraits& devin_traits() {
  static const FamilyTraits traits{proto::HarnessKind::Devin, "Devin", {}, true, false};
  return traits;
}

inline const FamilyTraits& hermes_traits() {
  static const FamilyTraits traits{proto::HarnessKind::Hermes, "Hermes", {}, true, true};
  return traits;
}

}  // namespace rovedizi::harness::acp
