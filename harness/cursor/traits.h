#pragma once

// The Cursor family: the shim takes steering within a turn; it offers no reasoning levels.

#include "harness/family_traits.h"

namespace rovedizi::harness::cursor {

inline const FamilyTraits& family_traits() {
  static const FamilyTraits traits{proto::HarnessKind::Cursor, "Cursor", {}, true, false};
  return traits;
}

}  // namespace rovedizi::harness::cursor
