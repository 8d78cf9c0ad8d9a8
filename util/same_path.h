#pragma once

// Whether two paths name the same place, each by a stated rule; callers pick the rule their
// paths need. Only `same_resolved_path` looks at the disk (it may block: run it where blocking
// is allowed). Pure otherwise and thread-safe.

#include <filesystem>

namespace rovedizi::util {

// Equal after `lexically_normal`: "." dropped and "x/.." folded, but a trailing "/" still
// counts ("/a/b/" is not "/a/b").
bool same_lexical_path(const std::filesystem::path& a, const std::filesystem::path& b);

// `same_lexical_path` with a trailing "/" counting for nothing.
bool same_lexical_folder(const std::filesystem::path& a, const std::filesystem::path& b);

// Equal component by component, empty components (a trailing or doubled "/") and "." counting
// for nothing; ".." is compared as a name.
bool same_path_components(const std::filesystem::path& a, const std::filesystem::path& b);

// Equal component by component with only empty components (a trailing "/") counting for
// nothing: "." and ".." are compared as names.
bool same_path_but_empty(const std::filesystem::path& a, const std::filesystem::path& b);

// The same text, or both resolve (`canonical`) to the same path; a path that does not resolve
// matches only itself.
bool same_resolved_path(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace rovedizi::util
