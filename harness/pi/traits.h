#pragma once

// The Pi family: its RPC mode takes steering within a turn; it offers no reasoning levels.

#include "harness/family_traits.h"

namespace rovedizi::harness::pi {

inline const FamilyTraits& family_traits() {
  static const FamilyTraits traits{proto::HarnessKind::Pi, "Pi", {}, true, false};
  return traits;
}

}  // namespace rovedizi::harness::pi
