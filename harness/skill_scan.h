#pragma once

// The skill-folder scan behind the default `discover_skills`. Blocking (it walks folders); run
// it on the blocking pool. Until the families' skill folders are known here it finds none.

#include <filesystem>
#include <optional>
#include <vector>

#include "harness/model.h"
#include "proto/harness_kind.h"

namespace rovedizi::harness {

using proto::HarnessKind;

// The skills of `kind` visible from `cwd`, or none for a family without skill folders.
std::optional<std::vector<SkillInfo>> scan_skill_folders(const std::filesystem::path& cwd,
                                                         HarnessKind kind);

}  // namespace rovedizi::harness
