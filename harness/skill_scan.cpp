#include "harness/skill_scan.h"

namespace rovedizi::harness {

std::optional<std::vector<SkillInfo>> scan_skill_folders(const std::filesystem::path&,
                                                         HarnessKind) {
  return std::nullopt;
}

}  // namespace rovedizi::harness
