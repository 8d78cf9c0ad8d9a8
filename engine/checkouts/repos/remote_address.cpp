/*
 * Takes git remote addresses apart, either into host, owner and name or into one text by which two
 * addresses can be compared. parse_github_remote reads URL and scp-like shapes for whatever host
 * they name, while github_owner_repo accepts GitHub's own prefixes and a narrow set of characters.
 * remote_identity builds on the first of these and falls back to plain text cutting for addresses
 * it does not recognise.
 */
#include "engine/checkouts/repos/remote_address.h"

#include <algorithm>

#include "util/ascii.h"
#include "util/utf8.h"

namespace rovedizi::repos {
namespace {

using util::ascii_lower;

// Decodes whole code points, so white space outside ASCII is judged as one character and not byte
// by byte.
bool has_whitespace(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto decoded = util::decode_at(text, i);
    if (util::is_whitespace(decoded.code_point)) return true;
    i += decoded.length;
  }
  return false;
}

std::string_view trim_slashes(std::string_view text) {
  while (text.starts_with('/')) text.remove_prefix(1);
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

// "owner/repo" with both parts non-empty and no further "/".
std::optional<std::pair<std::string_view, std::string_view>> two_parts(std::string_view path) {
  std::size_t slash = path.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view owner = path.substr(0, slash);
  std::string_view repo = path.substr(slash + 1);
  // "a/b/c" splits into "a" and "b/c", and the second slash rejects it; "/b" fails on its empty
  // owner.
  if (owner.empty() || repo.empty() || repo.find('/') != std::string_view::npos) {
    return std::nullopt;
  }
  return std::pair{owner, repo};
}

// True for an empty text, so the caller must have ruled that out; two_parts does.
bool all_of(std::string_view text, std::string_view extra) {
  return std::all_of(text.begin(), text.end(), [extra](char c) {
    return util::is_ascii_alnum(c) || extra.find(c) != std::string_view::npos;
  });
}

}  // namespace

std::optional<RemoteRef> parse_github_remote(std::string_view address) {
  address = util::trim(address);
  // Outer white space is already trimmed, so what is found here lies inside the address.
  if (has_whitespace(address)) return std::nullopt;
  std::string_view authority;
  std::string_view path;
  if (std::size_t scheme_end = address.find("://"); scheme_end != std::string_view::npos) {
    std::string scheme = ascii_lower(address.substr(0, scheme_end));
    if (scheme != "https" && scheme != "http" && scheme != "ssh") return std::nullopt;
    std::string_view rest = address.substr(scheme_end + 3);
    std::size_t slash = rest.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    authority = rest.substr(0, slash);
    path = rest.substr(slash + 1);
  } else {
    std::size_t colon = address.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    authority = address.substr(0, colon);
    // A slash before the colon marks a local path such as "dir/a:b", not a host.
    if (authority.find('/') != std::string_view::npos) return std::nullopt;
    path = address.substr(colon + 1);
    // This turns away "host:/path" and also a drive path such as "C:/work/repo", which would
    // otherwise read as host "C".
    if (path.starts_with('/')) return std::nullopt;
  }
  // The user goes first, then the port: "git@host:22" becomes "host:22" and then "host". An
  // scp-like authority was already cut at its first colon.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority = authority.substr(at + 1);
  }
  std::string_view host = authority.substr(0, authority.find(':'));
  if (host.empty()) return std::nullopt;
  auto parts = two_parts(trim_slashes(path));
  if (!parts) return std::nullopt;
  std::string_view repo = parts->second;
  // The length test keeps a repository named just ".git" from becoming empty.
  if (repo.size() > 4 && repo.ends_with(".git")) repo.remove_suffix(4);
  if (repo.empty()) return std::nullopt;
  return RemoteRef{ascii_lower(host), std::string(parts->first), std::string(repo)};
}

std::optional<std::string_view> after_github_prefix(std::string_view address) {
  address = util::trim(address);
  const std::string host(kGithubWebHost);
  const std::string prefixes[] = {"https://" + host + "/", "http://" + host + "/",
                                  "ssh://git@" + host + "/", "git@" + host + ":"};
  for (const auto& prefix : prefixes) {
    // The result is a view into the caller's text and not into the local prefixes, so it outlives
    // this call.
    if (address.starts_with(prefix)) return address.substr(prefix.size());
  }
  return std::nullopt;
}

std::optional<OwnerRepo> github_owner_repo(std::string_view address) {
  auto rest = after_github_prefix(address);
  if (!rest) return std::nullopt;
  std::string_view path = trim_slashes(*rest);
  // Here ".git" is cut from the whole path before it is split: "own/.git" becomes "own/" and is
  // rejected for its empty name, where parse_github_remote would keep ".git" as the name.
  if (path.size() > 4 && path.ends_with(".git")) path.remove_suffix(4);
  auto parts = two_parts(path);
  if (!parts) return std::nullopt;
  if (!all_of(parts->first, "-_") || !all_of(parts->second, "-_.")) return std::nullopt;
  return OwnerRepo{std::string(parts->first), std::string(parts->second)};
}

std::string remote_identity(std::string_view url) {
  if (auto remote = parse_github_remote(url)) {
    // Scheme, user and port are gone by now, so the https and ssh addresses of one repository give
    // the same text. Owner and name are lower-cased here because RemoteRef keeps them as written.
    return remote->host + "/" + ascii_lower(remote->owner) + "/" + ascii_lower(remote->repo);
  }
  std::string_view text = util::trim(url);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.ends_with(".git")) text.remove_suffix(4);
  if (std::size_t scheme = text.find("://"); scheme != std::string_view::npos) {
    text = text.substr(scheme + 3);
  }
  std::string identity;
  if (std::size_t slash = text.find('/'); slash != std::string_view::npos) {
    std::string_view host = text.substr(0, slash);
    if (std::size_t at = host.rfind('@'); at != std::string_view::npos) {
      host = host.substr(at + 1);
    }
    identity = std::string(host) + "/" + std::string(text.substr(slash + 1));
  } else {
    identity = std::string(text);
  }
  return ascii_lower(identity);
}

}  // namespace rovedizi::repos
