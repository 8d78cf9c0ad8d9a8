#pragma once

// An adapter that answers kind, display_name, supports_steering, steers_at_turn_boundary and
// reasoning_levels from its family's record (family_traits.h), which the family list reads
// too. The record outlives every adapter (each is made once, at first use).

#include "harness/family_traits.h"
#include "harness/harness.h"

namespace rovedizi::harness {

class FamilyHarness : public Harness {
 public:
  explicit FamilyHarness(const FamilyTraits& traits) : traits_(traits) {}

  HarnessKind kind() const override { return traits_.kind; }
  std::string_view display_name() const override { return traits_.display_name; }
  bool supports_steering() const override { return traits_.supports_steering; }
  bool steers_at_turn_boundary() const override { return traits_.steers_at_turn_boundary; }
  std::vector<ReasoningEffort> reasoning_levels() const override {
    return traits_.reasoning_levels;
  }

 private:
  const FamilyTraits& traits_;
};

}  // namespace rovedizi::harness
