#pragma once

// The OpenCode family: its server takes a steering message at the next step of a running turn.

#include "harness/family_traits.h"

namespace rovedizi::harness::opencode {

inline const FamilyTraits& family_traits() {
  using R = ReasoningEffort;
  static const FamilyTraits traits{proto::HarnessKind::Opencode,
                                   "OpenCode",
                                   {R::Low, R::Medium, R::High, R::Xhigh, R::Max},
                                   true,
                                   false};
  return traits;
}

}  // namespace rovedizi::harness::opencode
