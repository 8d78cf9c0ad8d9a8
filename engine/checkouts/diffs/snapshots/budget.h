#pragma once

// The size budget of a turn snapshot: which untracked folders are small enough to take whole,
// and which files and groups of files a snapshot leaves out so that it stays within 10,000
// files and 256 MiB. Both jobs read file metadata only and never fail: unreadable entries are
// skipped. Blocking: run them on the pool.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "util/cancel_token.h"

namespace rovedizi::turn_snapshot {

inline constexpr std::uint64_t kFileBudget = 10000;
inline constexpr std::uint64_t kByteBudget = 256ull * 1024 * 1024;
// A larger file adds nothing to a folder's byte total and is left out of a snapshot by itself.
inline constexpr std::uint64_t kLargestFile = 8ull * 1024 * 1024;

// Untracked paths as git lists them, sorted; a path ending in "/" is a folder.
struct UntrackedSplit {
  std::vector<std::string> over_budget;    // folders whose contents exceed a budget
  std::vector<std::string> within_budget;  // folders within both budgets
  std::vector<std::string> other;          // paths that are not folders
};

// Walks every untracked folder with git's ignore rules (hidden entries included, .ignore files
// not read, ".git" entries neither counted nor entered, links not followed), stopping at the
// first entry beyond a budget. Checks `cancel` before each path and returns what it has when
// it is set.
UntrackedSplit measure_untracked(const std::filesystem::path& root,
                                 const std::vector<std::string>& paths,
                                 const util::CancelToken& cancel);

// A named list of checkout-relative file paths.
struct FileGroup {
  std::string name;
  std::vector<std::string> paths;
};

struct BudgetCut {
  std::vector<std::string> oversized;       // files over 8 MiB, in the order met
  std::vector<std::string> dropped_groups;  // groups left out, largest budget share first
};

// Tallies the groups' files (lstat; a link or other non-regular entry counts one file of 0
// bytes) and, over budget, drops groups by their share of the budget, largest first (stable
// for equal shares), until the rest fits.
BudgetCut trim_to_budget(const std::filesystem::path& root, const std::vector<FileGroup>& groups);

}  // namespace rovedizi::turn_snapshot
