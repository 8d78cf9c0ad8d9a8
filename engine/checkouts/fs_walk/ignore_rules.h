#pragma once

// One ignore file's patterns and git's matching of them (wildmatch with "**"). Internal to the
// walker; the walker's header is the module's interface.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace rovedizi::fs_walk {

struct IgnorePattern {
  std::string glob;  // without "!", a leading "/" and a trailing "/"
  bool negated = false;
  bool dir_only = false;
  bool anchored = false;  // matched against the whole relative path, not the last component
};

enum class Verdict { None, Ignore, Keep };

// The patterns of an ignore file's text, in file order.
std::vector<IgnorePattern> parse_ignore_text(std::string_view text);
// The patterns of the file at `path`; none when it cannot be read.
std::vector<IgnorePattern> read_ignore_file(const std::filesystem::path& path);

// git's wildmatch with path names: "*" and "?" never match "/", "**" between slashes matches
// any number of folders, "[...]" classes with "!" or "^" negation, "\" escapes.
bool wildmatch(std::string_view pattern, std::string_view text);

// The last pattern of `patterns` that matches `relative` (relative to the ignore file's folder,
// "/"-separated) decides: Ignore, or Keep for a negated one; None when none matches.
Verdict match_patterns(const std::vector<IgnorePattern>& patterns, std::string_view relative,
                       bool is_dir);

}  // namespace rovedizi::fs_walk
