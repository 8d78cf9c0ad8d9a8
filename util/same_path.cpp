/*
 * Compares two paths under rules of differing strictness. Two rules normalize the text first, two
 * walk the components side by side while skipping those a predicate rules out, and the last asks
 * the filesystem.
 */
#include "util/same_path.h"

#include <system_error>

namespace rovedizi::util {

namespace fs = std::filesystem;

namespace {

// Steps `it` past the components `skip` rules out.
template <class Skip>
void skip_while(fs::path::iterator& it, const fs::path& p, Skip skip) {
  while (it != p.end() && skip(*it)) ++it;
}

template <class Skip>
bool same_components_but(const fs::path& a, const fs::path& b, Skip skip) {
  auto ia = a.begin();
  auto ib = b.begin();
  for (;;) {
    // Skipping comes before the end test so that trailing ignored parts don't count: when "." and
    // empty parts are skipped, "/a/./b/" and "/a/b" both run out after "b".
    skip_while(ia, a, skip);
    skip_while(ib, b, skip);
    if (ia == a.end() || ib == b.end()) return ia == a.end() && ib == b.end();
    if (ia->native() != ib->native()) return false;
    ++ia;
    ++ib;
  }
}

}  // namespace

bool same_lexical_path(const fs::path& a, const fs::path& b) {
  return a.lexically_normal() == b.lexically_normal();
}

bool same_lexical_folder(const fs::path& a, const fs::path& b) {
  // Appending an empty component gives both sides a trailing separator: "/a/b" and "/a/b/" both
  // become "/a/b/".
  return a.lexically_normal().native() == b.lexically_normal().native() ||
         (a / "").lexically_normal() == (b / "").lexically_normal();
}

bool same_path_components(const fs::path& a, const fs::path& b) {
  return same_components_but(
      a, b, [](const fs::path& part) { return part.empty() || part.native() == "."; });
}

bool same_path_but_empty(const fs::path& a, const fs::path& b) {
  return same_components_but(a, b, [](const fs::path& part) { return part.empty(); });
}

bool same_resolved_path(const fs::path& a, const fs::path& b) {
  // Equal text matches without touching the disk, so a missing path still equals itself.
  if (a.native() == b.native()) return true;
  std::error_code ea, eb;
  auto ca = fs::canonical(a, ea);
  auto cb = fs::canonical(b, eb);
  // Both calls must have succeeded: a failed canonical returns an empty path, and two missing
  // files would otherwise compare equal.
  return !ea && !eb && ca == cb;
}

}  // namespace rovedizi::util
