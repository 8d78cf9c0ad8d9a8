/*
 * Checks the walker, the single-path matcher and the pattern functions against fixed tables and,
 * for a real repository built in a temporary folder, against the answers of the git command
 * itself. The fixture first redirects the user's home, then creates the repository, then writes
 * rules and files, so that git and the walker read the same configuration. Threaded walks are
 * compared with a one-thread walk as whole sequences, so a change in order counts as a failure
 * just as a missing entry does. The fixture's tests need a working git on the PATH.
 */
#include "engine/checkouts/fs_walk/walk.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine/checkouts/fs_walk/ignore_rules.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::fs_walk {
namespace {

namespace fs = std::filesystem;

// Creates missing parent folders first, since opening a file does not. The stream is a temporary,
// so the file is flushed and closed by the end of the statement and a walk or git command that
// follows sees its content.
void write(const fs::path& path, const std::string& text = "x") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Returns standard output only: the exit status is dropped, and a shell that could not be started
// gives the same empty string as a silent command. A caller that needs the status has to turn it
// into output.
std::string run(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (!pipe) return out;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// Empty pieces are dropped and a last piece without a closing NUL is kept, so "a\0b\0" and "a\0b"
// both give {a, b}.
std::set<std::string> split_nul(const std::string& text) {
  std::set<std::string> out;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\0', start);
    if (end == std::string::npos) end = text.size();
    if (end > start) out.insert(text.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// Works on the text of the paths and never touches the disk, so both must be spelled from the same
// root. Links stay unresolved, which lets an entry that is a link keep its own name.
std::string relative_to(const fs::path& path, const fs::path& root) {
  return path.lexically_relative(root).generic_string();
}

TEST(Wildmatch, FollowsGitPathMatching) {
  struct Case {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"*.log", "a.log", true},
      {"*.log", "dir/a.log", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"**/foo", "foo", true},
      {"**/foo", "a/b/foo", true},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**", "a/x/y", true},
      {"a/**", "b/x", false},
      {"[a-c]at", "bat", true},
      {"[!a-c]at", "bat", false},
      {"[^a-c]at", "rat", true},
      {"\\*star", "*star", true},
      {"\\*star", "xstar", false},
      {"foo*bar", "foo/bar", false},
      {"doc/*.txt", "doc/a.txt", true},
      {"doc/*.txt", "doc/sub/a.txt", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(wildmatch(c.pattern, c.text), c.matches) << c.pattern << " vs " << c.text;
}

TEST(IgnoreText, ParsesNegationDirectoriesAnchorsEscapesAndComments) {
  // Eight lines give six patterns, because the comment and the blank line yield none. Index 0 is
  // therefore "!keep.log" and index 5 the pattern with the escaped space.
  auto patterns = parse_ignore_text("# comment\n\n!keep.log\nbuild/\n/top\na/b\n\\#hash\nsp\\ \n");
  ASSERT_EQ(patterns.size(), 6u);
  EXPECT_TRUE(patterns[0].negated);
  EXPECT_TRUE(patterns[1].dir_only);
  EXPECT_EQ(patterns[1].glob, "build");
  EXPECT_TRUE(patterns[2].anchored);
  EXPECT_EQ(patterns[2].glob, "top");
  // A slash in the middle anchors "a/b" just as a leading one does "/top"; the slash that ends
  // "build/" is taken off the glob and becomes dir_only instead.
  EXPECT_TRUE(patterns[3].anchored);
  EXPECT_EQ(patterns[4].glob, "#hash");
  // The backslash keeps the trailing space, which would otherwise be trimmed as git does.
  EXPECT_EQ(patterns[5].glob, "sp ");
}

class WalkRepoTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string before the variable is overwritten, since setenv may invalidate the
    // pointer that getenv returned.
    if (const char* home = std::getenv("HOME")) old_home_ = home;
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("XDG_CONFIG_HOME");
    // Both git and the walker find this through HOME, so the change of HOME has to come before the
    // first git command or walk.
    write(home_ / ".gitconfig", "[core]\n\texcludesFile = ~/global-ignore\n");
    write(home_ / "global-ignore", "*.global\n");
    run("git init -q " + root_.string());
    // Written after git init, which may put its own info/exclude there; opening the file for
    // writing replaces that content.
    write(root_ / ".git" / "info" / "exclude", "*.excluded\n");
    // "build/" and "node_modules" apply at any depth, so sub/build/deep.o is ignored too, while
    // "/rooted.txt" hits only the top one and leaves sub/rooted.txt visible.
    write(root_ / ".gitignore",
          "*.log\n!keep.log\nbuild/\n/rooted.txt\ndocs/**/*.tmp\nnode_modules\n");
    // The deeper file wins over the top one: "*.log" hides b.log, but "!*.log" brings sub/c.log
    // back.
    write(root_ / "sub" / ".gitignore", "!*.log\nlocal-only\n");
    for (const char* file :
         {"a.txt", "b.log", "keep.log", "rooted.txt", "sub/rooted.txt", "sub/c.log",
          "sub/local-only", "build/out.o", "sub/build/deep.o", "docs/x/y/z.tmp", "docs/z.md",
          "node_modules/pkg/index.js", "f.excluded", "g.global", ".env", "sub/inner/ok.txt"})
      write(root_ / file);
    fs::create_symlink("a.txt", root_ / "link");
  }
  // The environment belongs to the whole process, so HOME is put back for later tests, or removed
  // if it was not set before.
  void TearDown() override {
    if (old_home_)
      ::setenv("HOME", old_home_->c_str(), 1);
    else
      ::unsetenv("HOME");
  }

  // Gives the same shape as git's file listing: folders are left out, links stay in, and .git is
  // neither listed nor entered. Names are relative to the repository's top even when the walk
  // starts below it.
  std::set<std::string> walked_files(const fs::path& from, WalkOptions options = {}) {
    std::set<std::string> out;
    walk(from, options, [&](const std::expected<WalkEntry, WalkError>& entry) {
      if (!entry) return Visit::Continue;
      if (entry->name == ".git") return Visit::SkipChildren;
      if (entry->type != EntryType::Directory) out.insert(relative_to(entry->path, root_));
      return Visit::Continue;
    });
    return out;
  }

  // Members are initialized in the order of declaration, so the temporary folders must stand
  // before the canonical paths taken from them.
  util::testing::TempDir home_dir_, root_dir_;
  fs::path home_ = fs::canonical(home_dir_.path());
  fs::path root_ = fs::canonical(root_dir_.path());
  std::optional<std::string> old_home_;
};

TEST_F(WalkRepoTest, WholeTreeMatchesGitsUntrackedListing) {
  // With -z git separates names by NUL and does not quote unusual ones, so the names can be
  // compared as they are.
  auto git =
      split_nul(run("git -C " + root_.string() + " ls-files --others --exclude-standard -z"));
  // A failed git command also yields an empty set; stopping here shows that cause instead of a
  // long difference.
  ASSERT_FALSE(git.empty());
  EXPECT_EQ(walked_files(root_), git);
}

TEST_F(WalkRepoTest, SingleMatcherAgreesWithCheckIgnoreIncludingInsideIgnoredFolders) {
  IgnoreMatcher matcher(root_);
  for (const char* path :
       {"a.txt", "b.log", "keep.log", "rooted.txt", "sub/rooted.txt", "sub/c.log", "build",
        "build/out.o", "sub/build/deep.o", "docs/x/y/z.tmp", "node_modules/pkg/index.js",
        "f.excluded", "g.global", ".env", "sub/local-only"}) {
    // The matcher is told the type by its caller, and "build/" matches only when that says folder.
    bool is_dir = fs::is_directory(root_ / path);
    // check-ignore -q answers by exit status alone, which run drops; the echo turns success into
    // text, so non-empty output means ignored.
    bool git_ignored =
        !run("git -C " + root_.string() + " check-ignore -q " + path + " && echo yes").empty();
    EXPECT_EQ(matcher.ignored(path, is_dir), git_ignored) << path;
  }
}

TEST_F(WalkRepoTest, WalkBelowTheTopKeepsParentRulesAndDepthOne) {
  WalkOptions options;
  options.max_depth = 1;
  auto files = walked_files(root_ / "sub", options);
  // sub/local-only falls to the rules in sub, and the folder inner is dropped by walked_files. The
  // node_modules walk below depends on a rule of the parent folder that hits the start itself.
  EXPECT_EQ(files, (std::set<std::string>{"sub/.gitignore", "sub/c.log", "sub/rooted.txt"}));
  // Inside an ignored folder nothing is left.
  EXPECT_TRUE(walked_files(root_ / "node_modules").empty());
  // Filters off: everything, ignored or not.
  WalkOptions all;
  all.standard_filters = false;
  EXPECT_TRUE(walked_files(root_, all).contains("node_modules/pkg/index.js"));
}

// Folders listed ahead on threads: the visitor sees the same entries in the same order as the
// one-thread walk, whatever it answers.
TEST_F(WalkRepoTest, ListingAheadOnThreadsKeepsTheOrderAndTheVisitorsAnswers) {
  // Makes 72 inner folders and 216 files, of which the 72 named b.log are hidden by the top's
  // "*.log".
  for (int d = 0; d < 12; ++d)
    for (int e = 0; e < 6; ++e)
      for (const char* f : {"a.txt", "b.log", "c.md"})
        write(root_ / "wide" / ("d" + std::to_string(d)) / ("e" + std::to_string(e)) / f);
  // Rules that the threads derive folder by folder: a .ignore below the top, and a repository
  // of its own inside with its own .gitignore.
  write(root_ / "wide" / "d2" / ".ignore", "*.md\n");
  // An empty .git folder is enough for the walker to take inner as the top of a repository.
  fs::create_directories(root_ / "wide" / "d5" / "inner" / ".git");
  write(root_ / "wide" / "d5" / "inner" / ".gitignore", "*.txt\n!keep.txt\n");
  for (const char* f : {"a.txt", "keep.txt", "b.log", "deep/c.txt", "deep/d.md"})
    write(root_ / "wide" / "d5" / "inner" / f);
  struct Case {
    const char* name;
    std::optional<std::size_t> max_depth;
    // Compared with each entry's name; no name is empty, so "" skips nothing and the walk enters
    // .git as well.
    const char* skip;        // a folder name whose children are skipped
    std::size_t stop_after;  // 0: never stop
  } cases[] = {
      {"whole tree", std::nullopt, ".git", 0},     {"skip a wide folder", std::nullopt, "d3", 0},
      {"skip nothing", std::nullopt, "", 0},       {"depth two", 2, ".git", 0},
      {"stop part way", std::nullopt, ".git", 97},
  };
  for (const auto& c : cases) {
    auto sequence = [&](std::size_t threads, bool paths = true) {
      WalkOptions options;
      options.max_depth = c.max_depth;
      options.threads = threads;
      options.paths = paths;
      std::vector<std::string> seen;
      walk(root_, options, [&](const std::expected<WalkEntry, WalkError>& entry) {
        // Errors become lines of the sequence too, so their place among the entries is compared as
        // well.
        if (!entry) {
          seen.push_back("error " + entry.error().path.string());
          return Visit::Continue;
        }
        // The text is always the path; the path object only when asked for.
        EXPECT_EQ(entry->path.native(), paths ? entry->text : std::string());
        // Built from the text so that it works without path objects. The entry keep.txt in inner
        // gives "wide/d5/inner/keep.txt 4 0 keep.txt": depth 4, type File.
        seen.push_back(relative_to(entry->text, root_) + " " + std::to_string(entry->depth) + " " +
                       std::to_string(static_cast<int>(entry->type)) + " " + entry->name);
        // The 97th line ends the walk. A call made after Stop would add a further line, so entries
        // already listed ahead must not reach the visitor.
        if (c.stop_after && seen.size() == c.stop_after) return Visit::Stop;
        return entry->name == c.skip ? Visit::SkipChildren : Visit::Continue;
      });
      return seen;
    };
    auto one = sequence(1);
    // Guards the comparisons below, which two equally empty walks would also pass.
    ASSERT_GT(one.size(), 20u) << c.name;
    if (c.skip == std::string("")) {
      // The space after the path makes the match exact, so a longer name with the same beginning
      // does not count.
      auto seen = [&](const std::string& path) {
        return std::ranges::any_of(
            one, [&](const std::string& line) { return line.starts_with(path + " "); });
      };
      // The .ignore in d2 reaches its subfolders but not the neighbour d3.
      EXPECT_FALSE(seen("wide/d2/e0/c.md"));
      EXPECT_TRUE(seen("wide/d3/e0/c.md"));
      EXPECT_FALSE(seen("wide/d5/inner/a.txt"));
      EXPECT_FALSE(seen("wide/d5/inner/deep/c.txt"));
      EXPECT_TRUE(seen("wide/d5/inner/keep.txt"));
      EXPECT_TRUE(seen("wide/d5/inner/deep/d.md"));
    }
    for (std::size_t threads : {2, 8})
      EXPECT_EQ(sequence(threads), one) << c.name << " " << threads;
    // One thread is included here because the baseline was taken with path objects, and leaving
    // them out must not change the sequence.
    for (std::size_t threads : {1, 8})
      EXPECT_EQ(sequence(threads, false), one) << c.name << " text only, " << threads;
  }
}

// Rule files found only deep below folders that hold none, in a plain folder and in a
// repository whose top holds none: threads derive the same rules as the one-thread walk.
// A folder that cannot be listed reaches the visitor as its path and the system's error.
TEST_F(WalkRepoTest, AnUnlistableFolderIsItsPathAndTheSystemsError) {
  // Never created, so listing the root itself fails, and that must give exactly one error for any
  // thread count.
  const fs::path gone = root_ / "gone";
  for (std::size_t threads : {1, 4}) {
    WalkOptions options;
    options.threads = threads;
    std::vector<WalkError> errors;
    walk(gone, options, [&](const std::expected<WalkEntry, WalkError>& entry) {
      if (!entry) errors.push_back(entry.error());
      return Visit::Continue;
    });
    ASSERT_EQ(errors.size(), 1u) << threads;
    EXPECT_EQ(errors[0].path, gone);
    // Compared with the portable condition rather than a raw system number.
    EXPECT_EQ(errors[0].error, std::errc::no_such_file_or_directory);
    EXPECT_EQ(to_string(errors[0]), errors[0].error.message());
  }
}

TEST(WalkThreads, RulesDeepBelowFoldersWithoutRulesApplyAsOnOneThread) {
  struct Case {
    const char* name;
    bool repository;  // the root holds .git
  } cases[] = {{"plain folder", false}, {"repository without rules at its top", true}};
  for (const auto& c : cases) {
    // A fresh folder for each case keeps the .git of one out of the other.
    util::testing::TempDir dir;
    const auto root = fs::canonical(dir.path());
    if (c.repository) fs::create_directories(root / ".git");
    for (const char* f : {"a/q.md", "a/b/c/y.md", "a/b/c/z.txt", "a/b/c/d/x.md", "a/b/c/d/w.txt",
                          "e/f/inner/k.txt", "e/f/inner/g/k.log"})
      write(root / f);
    write(root / "a/b/c/.ignore", "*.md\n");
    write(root / "a/b/c/d/.gitignore", "*.txt\n");
    fs::create_directories(root / "e/f/inner/.git");
    write(root / "e/f/inner/.gitignore", "*.log\n");
    auto sequence = [&](std::size_t threads) {
      WalkOptions options;
      options.threads = threads;
      std::vector<std::string> seen;
      walk(root, options, [&](const std::expected<WalkEntry, WalkError>& entry) {
        if (!entry) return Visit::Continue;
        seen.push_back(relative_to(entry->text, root));
        return entry->name == ".git" ? Visit::SkipChildren : Visit::Continue;
      });
      return seen;
    };
    auto one = sequence(1);
    EXPECT_EQ(sequence(8), one) << c.name;
    // Exactly one occurrence is asked for, so an entry delivered twice fails too.
    auto has = [&](const std::string& path) { return std::ranges::count(one, path) == 1; };
    EXPECT_TRUE(has("a/q.md")) << c.name;
    EXPECT_FALSE(has("a/b/c/y.md")) << c.name;
    EXPECT_FALSE(has("a/b/c/d/x.md")) << c.name;
    EXPECT_TRUE(has("a/b/c/z.txt")) << c.name;
    // The .gitignore in d counts only when a folder above holds .git, so w.txt is hidden in the
    // repository case and visible in the plain one. The .ignore in c works in both.
    EXPECT_EQ(has("a/b/c/d/w.txt"), !c.repository) << c.name;
    EXPECT_TRUE(has("e/f/inner/k.txt")) << c.name;
    // Hidden in both cases, since inner holds its own .git and its rules reach down into g.
    EXPECT_FALSE(has("e/f/inner/g/k.log")) << c.name;
  }
}

TEST(WalkPlainFolder, GitignoreOutsideARepositoryCountsForNothingDotIgnoreDoes) {
  util::testing::TempDir dir;
  const auto root = fs::canonical(dir.path());
  write(root / ".gitignore", "*.txt\n");
  write(root / ".ignore", "*.md\n");
  write(root / "a.txt");
  write(root / "b.md");
  std::set<std::string> names;
  walk(root, {}, [&](const std::expected<WalkEntry, WalkError>& entry) {
    if (entry) names.insert(entry->name);
    return Visit::Continue;
  });
  // a.txt stays although .gitignore names "*.txt", as no .git entry makes that file count; b.md is
  // removed by .ignore.
  EXPECT_EQ(names, (std::set<std::string>{".gitignore", ".ignore", "a.txt"}));
  WalkOptions no_hidden;
  no_hidden.include_hidden = false;
  names.clear();
  walk(root, no_hidden, [&](const std::expected<WalkEntry, WalkError>& entry) {
    if (entry) names.insert(entry->name);
    return Visit::Continue;
  });
  // Hidden files are not listed but still read for rules: b.md stays out although .ignore itself
  // is no longer shown.
  EXPECT_EQ(names, (std::set<std::string>{"a.txt"}));
}

}  // namespace
}  // namespace rovedizi::fs_walk
