#pragma once

// A file-safe form of a requested file name. Pure and thread-safe.

#include <string>
#include <string_view>

namespace rovedizi::util {

// The last path component of `name` (none for "", "." or ".."), lossy UTF-8, with every
// character other than an ASCII letter, digit, "-", "." or "_" replaced by "_", cut to its last
// 80 characters; "upload" when that leaves nothing.
std::string keep_alnum(std::string_view name);

}  // namespace rovedizi::util
