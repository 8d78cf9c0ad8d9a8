#pragma once

// An adapter that answers kind, display_name, supports_steering, steers_at_turn_boundary,
// reasoning_levels and discover_skills from its family's record (family_traits.h), which the
// family list reads too. The record outlives every adapter (each is made once, at first use).

#include "harness/family_traits.h"
#include "harness/harness.h"

namespace rovedizi::harness {

// The skills the family's record names folders for, visible from `cwd` (`scan_skill_folders`),
// scanned on the blocking pool; none for a family without skill folders. `family` outlives the
// scan.
boost::asio::awaitable<HarnessResult<std::optional<std::vector<SkillInfo>>>> discover_family_skills(
    const FamilyTraits& family, std::filesystem::path cwd);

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
  boost::asio::awaitable<HarnessResult<std::optional<std::vector<SkillInfo>>>> discover_skills(
      std::filesystem::path cwd) const override {
    return discover_family_skills(traits_, std::move(cwd));
  }

 private:
  const FamilyTraits& traits_;
};

}  // namespace rovedizi::harness
