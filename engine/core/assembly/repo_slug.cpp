/*
 * Cuts what follows a GitHub prefix into owner and name at the first slash, and gives a slug only
 * when both are non-empty runs of ASCII letters, digits, ".", "_" or "-".
 */
#include "engine/core/assembly/repo_slug.h"

#include "engine/checkouts/repos/remote_address.h"
#include "util/ascii.h"

namespace rovedizi::engine {

namespace {

bool slug_part(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    const bool ok = util::is_ascii_alnum(c) || c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::optional<std::string> repo_slug(std::string_view text) {
  auto rest = repos::after_github_prefix(text);
  if (!rest) return std::nullopt;
  std::string_view remote = *rest;
  while (!remote.empty() && remote.back() == '/') remote.remove_suffix(1);
  // One ".git" at most goes, and only after the trailing slashes: "Owner/Name.git/" would not end
  // in ".git" otherwise.
  if (remote.ends_with(".git")) remote.remove_suffix(4);
  const auto slash = remote.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto owner = remote.substr(0, slash);
  const auto name = remote.substr(slash + 1);
  // Any further slash is still in the name and fails here: "o/n/extra" gives the name "n/extra".
  if (!slug_part(owner) || !slug_part(name)) return std::nullopt;
  return std::string(owner) + "/" + std::string(name);
}

}  // namespace rovedizi::engine
