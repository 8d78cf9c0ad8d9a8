#pragma once

// What an agent family is, as the family list and the family's adapter both say it: its kind,
// its listed name, its reasoning levels and how it takes steering. Each adapter defines its
// family's one record in its own folder (`harness/<adapter>/traits.h`), answers its `Harness`
// operations from it, and the registry's seed list and the catalog read the same record, so
// the list never says something else before the adapter is built than after.
//
// The records are made once, never changed, and read from any thread.

#include <string>
#include <vector>

#include "harness/run_settings.h"
#include "proto/harness_kind.h"

namespace rovedizi::harness {

struct FamilyTraits {
  proto::HarnessKind kind;
  std::string display_name;
  std::vector<ReasoningEffort> reasoning_levels;
  bool supports_steering = true;
  // True when a steering message is taken only at the end of the running turn; false when it
  // lands at the turn's next step.
  bool steers_at_turn_boundary = false;
};

}  // namespace rovedizi::harness
