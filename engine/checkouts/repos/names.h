#pragma once

// Small pure rules of the repositories layer: the branch name a chat title maps to, making a
// sent path absolute, and hex text. Thread-safe.

#include <filesystem>
#include <string>
#include <string_view>

#include "util/hex.h"

namespace rovedizi::repos {

using util::to_hex;

// "rovedizi/" and a slug of the trimmed title: quotes, apostrophes and backticks dropped, ASCII
// letters lower-cased, digits kept, every run of other characters one "-", at most 48 bytes,
// no "-" at either end; "update" when nothing is left.
std::string title_branch_name(std::string_view title);

// `path` unchanged when it begins with "/"; otherwise joined to the process's current folder
// (unchanged when that folder cannot be found).
std::filesystem::path absolute_path(std::string_view path);

// `path` as lossy UTF-8 text: bytes that are not UTF-8 become U+FFFD.
std::string lossy_path(const std::filesystem::path& path);

// The last component of `path` as lossy UTF-8 text, or `fallback` when it has none (a root, or
// a path ending in ".."). A trailing "/" does not change the last component.
std::string last_component_or(const std::filesystem::path& path, std::string_view fallback);

// Whether `path` lies at or below `prefix`, compared as `util::same_path_components` does.
bool path_starts_with(const std::filesystem::path& path, const std::filesystem::path& prefix);

}  // namespace rovedizi::repos
