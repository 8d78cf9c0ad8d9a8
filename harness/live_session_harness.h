#pragma once

// The facts shared by the families whose program keeps one live session across turns: it takes
// steering within a turn (not only at its end), reports the end of every turn and of the
// continuations it starts by itself, and may be parked between turns.

#include "harness/harness.h"

namespace rovedizi::harness {

class LiveSessionHarness : public Harness {
 public:
  // What the family list reports before the adapter is built, too.
  static constexpr bool kSteersAtTurnBoundary = false;

  bool supports_steering() const override { return true; }
  bool steers_at_turn_boundary() const override { return kSteersAtTurnBoundary; }
  bool reports_turn_end() const override { return true; }
  bool reports_continuation_end() const override { return true; }
  bool parks_between_turns() const override { return true; }
};

}  // namespace rovedizi::harness
