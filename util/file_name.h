#pragma once

// The name a path ends in, and a file-safe form of a requested file name. Pure and thread-safe.

#include <string>
#include <string_view>

namespace rovedizi::util {

// The last named component of `path`: empty components (a trailing or doubled "/") and "."
// name nothing; a path whose last component so counted is "..", or that has none (a root, ""),
// has no name: empty then.
std::string_view last_named_component(std::string_view path);

// The last named component of `name` (none for "", "." or ".."), lossy UTF-8, with every
// character other than an ASCII letter, digit, "-", "." or "_" replaced by "_", cut to its last
// 80 characters; "upload" when that leaves nothing.
std::string keep_alnum(std::string_view name);

}  // namespace rovedizi::util
