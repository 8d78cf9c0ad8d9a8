#pragma once

// The skills and slash commands an agent family reads from its configuration folders and from
// the project: a `SKILL.md` in a folder, Markdown files under a "commands" folder, and (for Pi
// and OpenCode) Markdown files directly in a skills root. The scan walks each family's roots
// under one shared budget of 4096 folder entries, 12 levels deep, reads files of at most
// 262,144 bytes and their YAML front matter, and answers one entry per name in ascending name
// order, later roots overriding earlier ones (the project's folders last, innermost last).
//
// Blocking and never failing: unreadable folders and files are logged and skipped. Run it on
// the blocking pool (`discover_family_skills` does). Thread-safe: a scan shares
// no state.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "harness/family_traits.h"
#include "harness/model.h"
#include "util/env.h"

namespace rovedizi::harness {

struct SkillRoot {
  std::filesystem::path path;
  std::string prefix;  // "plugin:" for Claude plugin folders, else empty
  bool operator==(const SkillRoot&) const = default;
};

// The roots in scanning order (home folders, the family's own folders, Claude plugins, then the
// project's ancestors from the outermost inwards).
std::vector<SkillRoot> skill_roots(const FamilyTraits& family, const std::filesystem::path& project,
                                   const std::filesystem::path& home, const util::EnvLookup& env);

std::vector<SkillInfo> scan_skill_dirs(const FamilyTraits& family,
                                       const std::filesystem::path& project,
                                       const std::filesystem::path& home,
                                       const util::EnvLookup& env = util::process_env());

// The skills of the family visible from `cwd` with the user's home folder and environment, or
// none for a family without skill folders (mock).
std::optional<std::vector<SkillInfo>> scan_skill_folders(const std::filesystem::path& cwd,
                                                         const FamilyTraits& family);

}  // namespace rovedizi::harness
