#pragma once

// The ignore-aware directory walker: what git would show as a checkout's files.
//
// With the standard filters on, an entry is left out when git would ignore it: the .gitignore
// files of its folder and of every parent folder up to the repository's top (only inside a
// repository: a folder or a parent holds a .git or .jj entry), the repository's info/exclude,
// the user's global excludes file (core.excludesFile, else $XDG_CONFIG_HOME/git/ignore), and
// .ignore files (anywhere, above .gitignore in precedence). Negation ("!"), directory-only
// patterns ("dir/"), anchored patterns and "**" follow git. An entry inside an ignored folder
// is ignored too, as git says, even when the walk starts below that folder.
//
// Blocking; no shared state: each walk or matcher reads the ignore files it needs itself.
// Links are never followed: a link is an entry of its own type.

#include <cstddef>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

namespace rovedizi::fs_walk {

enum class EntryType { File, Directory, Symlink, Other };

struct WalkEntry {
  std::filesystem::path path;  // the walk root joined with the entry's relative path; empty
                               // when the walk was asked for `text` only
  std::string name;            // the last component as stored
  std::size_t depth = 0;       // 1 for a direct child of the root
  EntryType type = EntryType::File;
  std::string text;  // the same path as text, always set
};

// A folder of the walk that could not be listed, and the system's reason.
struct WalkError {
  std::filesystem::path path;
  std::error_code error;
};

// The system's text alone.
std::string to_string(const WalkError& error);

struct WalkOptions {
  std::optional<std::size_t> max_depth;  // 1: direct children only; none: the whole tree
  bool include_hidden = true;            // names starting with "."
  bool standard_filters = true;          // the ignore rules above
  bool dot_ignore_files = true;          // with the filters: also the .ignore files
  // With the filters: also the rule files of the folders above the start, up to a repository's
  // top there. Off, the start is taken as the top of what is read: a repository above it counts
  // for nothing, one at the start or below it as usual.
  bool parent_rules = true;
  // Threads that list folders ahead of the visitor; 1 lists on the calling thread. The
  // visitor always runs on the calling thread, and the order of entries is the same.
  std::size_t threads = 1;
  // False: entries carry their path as `text` only (a path object costs allocations per entry,
  // which a walk over a large tree feels).
  bool paths = true;
};

enum class Visit { Continue, SkipChildren, Stop };
using Visitor = std::function<Visit(const std::expected<WalkEntry, WalkError>&)>;

// Walks `root` depth first, each folder's children in byte order of their names, and hands
// every entry (never the root itself) to `visit`. A folder that cannot be read is reported as
// an error and skipped; an unreadable root is one error.
void walk(const std::filesystem::path& root, const WalkOptions& options, const Visitor& visit);

// What the text of every entry of a walk of `root` starts with: "<root>/", and "/" for a root of
// "/"; the rest is the entry's path relative to the root.
inline std::string entry_prefix(const std::filesystem::path& root) {
  const std::string& base = root.native();
  return base.ends_with('/') ? base : base + "/";
}

// The same rules for single paths: what `git check-ignore` answers.
class IgnoreMatcher {
 public:
  // `start` is where lookups begin; ignore files of its parents are read as needed.
  explicit IgnoreMatcher(const std::filesystem::path& start);
  ~IgnoreMatcher();
  IgnoreMatcher(IgnoreMatcher&&) noexcept;
  IgnoreMatcher& operator=(IgnoreMatcher&&) noexcept;

  // True when `path` (absolute, or relative to `start`) is ignored, or lies inside an ignored
  // folder below the repository's top.
  bool ignored(const std::filesystem::path& path, bool is_dir);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace rovedizi::fs_walk
