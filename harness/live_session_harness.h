#pragma once

// The facts shared by the families whose program keeps one live session across turns: it
// reports the end of every turn and of the continuations it starts by itself, and may be parked
// between turns. What it is and how it takes steering is its family's record (family_harness.h).

#include "harness/family_harness.h"

namespace rovedizi::harness {

class LiveSessionHarness : public FamilyHarness {
 public:
  using FamilyHarness::FamilyHarness;

  bool reports_turn_end() const override { return true; }
  bool reports_continuation_end() const override { return true; }
  bool parks_between_turns() const override { return true; }
};

}  // namespace rovedizi::harness
