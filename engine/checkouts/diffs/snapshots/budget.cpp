/*
 * Measures untracked content in two separate passes that share no state but the header's limits.
 * measure_untracked splits paths by their trailing slash and walks each folder until it proves too
 * big. The snapshot planner turns that result into groups and hands them to trim_to_budget, which
 * totals every listed file and then takes whole groups out of the totals until they fit.
 */
#include "engine/checkouts/diffs/snapshots/budget.h"

#include <sys/stat.h>

#include <algorithm>
#include <numeric>

#include "engine/checkouts/fs_walk/walk.h"

namespace rovedizi::turn_snapshot {

namespace fs = std::filesystem;

namespace {

// Walks one untracked folder; false once it holds more than the budgets allow.
bool folder_within_budget(const fs::path& folder) {
  fs_walk::WalkOptions options;
  options.include_hidden = true;
  options.standard_filters = true;
  options.dot_ignore_files = false;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  bool over = false;
  fs_walk::walk(folder, options,
                [&](const std::expected<fs_walk::WalkEntry, fs_walk::WalkError>& entry) {
                  // An unreadable entry is passed over and the walk goes on, so it can't push a
                  // folder over.
                  if (!entry) return fs_walk::Visit::Continue;
                  if (entry->name == ".git") return fs_walk::Visit::SkipChildren;
                  if (entry->type == fs_walk::EntryType::Directory) return fs_walk::Visit::Continue;
                  if (entry->type == fs_walk::EntryType::File) {
                    struct stat st {};
                    if (::lstat(entry->path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                        static_cast<std::uint64_t>(st.st_size) <= kLargestFile)
                      bytes += static_cast<std::uint64_t>(st.st_size);
                  }
                  // The count is tested before it grows: the 10,000th entry arrives with files at
                  // 9,999 and passes, the 10,001st stops the walk. Bytes are added first, so
                  // exactly 256 MiB still passes.
                  if (files >= kFileBudget || bytes > kByteBudget) {
                    over = true;
                    return fs_walk::Visit::Stop;
                  }
                  ++files;
                  return fs_walk::Visit::Continue;
                });
  return !over;
}

struct GroupTally {
  std::size_t index = 0;
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  // The tighter budget decides: 5,000 files with 64 MiB give max(0.5, 0.25) = 0.5.
  double share() const {
    return std::max(static_cast<double>(files) / static_cast<double>(kFileBudget),
                    static_cast<double>(bytes) / static_cast<double>(kByteBudget));
  }
};

}  // namespace

UntrackedSplit measure_untracked(const fs::path& root, const std::vector<std::string>& paths,
                                 const util::CancelToken& cancel) {
  UntrackedSplit split;
  for (const auto& path : paths) {
    // Paths not reached are in none of the three lists. A folder walk already running is not
    // interrupted.
    if (cancel.cancelled()) break;
    if (!path.ends_with('/')) {
      split.other.push_back(path);
    } else if (folder_within_budget(root / path)) {
      split.within_budget.push_back(path);
    } else {
      split.over_budget.push_back(path);
    }
  }
  return split;
}

BudgetCut trim_to_budget(const fs::path& root, const std::vector<FileGroup>& groups) {
  BudgetCut cut;
  std::vector<GroupTally> tallies;
  tallies.reserve(groups.size());
  for (std::size_t i = 0; i < groups.size(); ++i) {
    GroupTally tally{i};
    for (const auto& path : groups[i].paths) {
      struct stat st {};
      if (::lstat((root / path).c_str(), &st) != 0) continue;
      if (!S_ISREG(st.st_mode)) {
        ++tally.files;
      } else if (static_cast<std::uint64_t>(st.st_size) > kLargestFile) {
        // An oversized file is reported even when the totals fit, and adds neither a file nor
        // bytes to its group.
        cut.oversized.push_back(path);
      } else {
        ++tally.files;
        tally.bytes += static_cast<std::uint64_t>(st.st_size);
      }
    }
    tallies.push_back(tally);
  }
  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  for (const auto& tally : tallies) {
    files += tally.files;
    bytes += tally.bytes;
  }
  auto over = [&] { return files > kFileBudget || bytes > kByteBudget; };
  if (!over()) return cut;
  // Sorting moves the tallies away from the order of groups, which is why each one carries its
  // index.
  std::stable_sort(tallies.begin(), tallies.end(),
                   [](const GroupTally& a, const GroupTally& b) { return a.share() > b.share(); });
  for (const auto& tally : tallies) {
    if (!over()) break;
    // Each tally was added to the totals once and is taken out at most once, so the unsigned
    // subtraction can't wrap.
    files -= tally.files;
    bytes -= tally.bytes;
    if (tally.files != 0 || tally.bytes != 0)
      cut.dropped_groups.push_back(groups[tally.index].name);
  }
  return cut;
}

}  // namespace rovedizi::turn_snapshot
