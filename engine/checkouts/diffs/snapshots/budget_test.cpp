/*
 * Checks both budget passes against real files, placed right at and just past the limits. The
 * first test builds one folder for each rule in a git repository, measures them together, then
 * shrinks one folder to the limit and tries a cancelled token. The second runs a table of group
 * lists through trim_to_budget and compares the dropped groups and oversized files. The files are
 * empty or only stretched to size, since just their metadata matters.
 */
#include "engine/checkouts/diffs/snapshots/budget.h"

#include <gtest/gtest.h>

#include <fstream>

#include "engine/checkouts/diffs/testing/diff_fixture.h"

namespace rovedizi::turn_snapshot {
namespace {

namespace fs = std::filesystem;
using diff_sync::testing::write_file;

void small_files(const fs::path& folder, int count, int per_subfolder = 0) {
  for (int i = 0; i < count; ++i) {
    fs::path dir = per_subfolder > 0 ? folder / ("d" + std::to_string(i / per_subfolder)) : folder;
    // A subfolder is made when its first file comes up: with 20 per subfolder, files 0, 20, 40 and
    // so on create d0, d1, d2.
    if (i == 0 || (per_subfolder > 0 && i % per_subfolder == 0)) fs::create_directories(dir);
    std::ofstream(dir / ("f" + std::to_string(i)));
  }
}

void sized_file(const fs::path& path, std::uintmax_t size) {
  fs::create_directories(path.parent_path());
  // The temporary stream creates the file and closes it at the end of the statement; resize_file
  // needs an existing file.
  std::ofstream(path, std::ios::binary);
  fs::resize_file(path, size);
}

TEST(TurnSnapshotBudget, FoldersAreMeasuredWithGitsIgnoreRulesAndStopAtTheFirstEntryPastABudget) {
  repos::testing::isolate_git_env();
  harness::testing::TempDir dir;
  const fs::path root = dir.path() / "repo";
  repos::testing::init_repo(root);
  small_files(root / "exact", 10000, 20);  // 10,000 files in 500 folders
  small_files(root / "over", 10001);
  // 9 MiB is past the single-file limit, so big/ counts one file and 0 bytes.
  sized_file(root / "big/huge.bin", kLargestFile + 1024 * 1024);  // adds nothing by itself
  // Hidden files count; what a .gitignore inside leaves out does not, a .ignore file is not read.
  small_files(root / "hidden", 9999);
  write_file(root / "hidden/.env", "x");
  write_file(root / "hidden/.gitignore", "skipped*\n");
  write_file(root / "hidden/skipped1", "x");
  // If this file were read, its pattern would hide f0 to f9998 and hidden/ would wrongly come out
  // within budget.
  write_file(root / "hidden/.ignore", "f*\n");
  small_files(root / "nested", 5);
  // The inner repository's .git must not be entered or counted.
  repos::testing::init_repo(root / "nested/inner");
  // Files of at most 8 MiB count towards 256 MiB.
  for (int i = 0; i < 33; ++i) sized_file(root / "heavy" / ("p" + std::to_string(i)), kLargestFile);

  const std::vector<std::string> paths = {"exact/",  "over/",  "big/",   "hidden/",
                                          "nested/", "heavy/", "one.txt"};
  // heavy/ holds 33 files of 8 MiB, 264 MiB in all; 32 of them would be exactly 256 MiB and pass.
  auto split = measure_untracked(root, paths, util::CancelToken{});
  // hidden/: 9,999 + .env + .gitignore + .ignore = 10,002 entries counted: over.
  EXPECT_EQ(split.over_budget, (std::vector<std::string>{"over/", "hidden/", "heavy/"}));
  EXPECT_EQ(split.within_budget, (std::vector<std::string>{"exact/", "big/", "nested/"}));
  EXPECT_EQ(split.other, std::vector<std::string>{"one.txt"});

  // Taking away two counted files brings hidden/ from 10,002 to exactly 10,000, which is still
  // within budget.
  fs::remove(root / "hidden/.ignore");
  fs::remove(root / "hidden/f0");
  auto hidden = measure_untracked(root, {"hidden/"}, util::CancelToken{});
  EXPECT_EQ(hidden.within_budget, std::vector<std::string>{"hidden/"});

  util::CancelToken cancelled;
  cancelled.cancel();
  auto none = measure_untracked(root, paths, cancelled);
  EXPECT_TRUE(none.over_budget.empty() && none.within_budget.empty() && none.other.empty());
}

TEST(TurnSnapshotBudget, TrimDropsTheLargestSharesUntilTheRestFits) {
  harness::testing::TempDir dir;
  const fs::path root = dir.path();
  auto group = [&](const std::string& name, int count) {
    FileGroup g{name, {}};
    for (int i = 0; i < count; ++i) {
      std::string path = name + std::to_string(i);
      std::ofstream(root / path);
      g.paths.push_back(path);
    }
    return g;
  };
  sized_file(root / "exact.bin", kLargestFile);
  sized_file(root / "past.bin", kLargestFile + 1);
  // The link's target doesn't exist, so it is counted only because lstat looks at the link itself.
  fs::create_symlink("nowhere", root / "link");

  struct Case {
    const char* name;
    std::vector<FileGroup> groups;
    std::vector<std::string> dropped;
    std::vector<std::string> oversized;
  };
  std::vector<Case> cases;
  // Together they hold 11,000 files; dropping b, with share 0.6, leaves 5,000.
  cases.push_back({"6,000 files go before 5,000", {group("a", 5000), group("b", 6000)}, {"b"}, {}});
  cases.push_back({"within budget nothing is dropped", {group("c", 100)}, {}, {}});
  cases.push_back({"8 MiB counts, a byte more is left out alone",
                   {FileGroup{"sizes", {"exact.bin", "past.bin", "link", "missing"}}},
                   {},
                   {"past.bin"}});
  // 10,002 files are over by two; dropping e leaves 5,001, so f stays.
  cases.push_back({"equal shares keep their order; empty groups are never named",
                   {FileGroup{"empty", {"missing"}}, group("e", 5001), group("f", 5001)},
                   {"e"},
                   {}});
  for (const auto& c : cases) {
    auto cut = trim_to_budget(root, c.groups);
    EXPECT_EQ(cut.dropped_groups, c.dropped) << c.name;
    EXPECT_EQ(cut.oversized, c.oversized) << c.name;
  }
}

}  // namespace
}  // namespace rovedizi::turn_snapshot
