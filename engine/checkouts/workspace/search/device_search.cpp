/*
 * Turns index hits into the two picker lists. Both searches resolve their folder to a canonical
 * root, ask query_index for entries below it, and drop paths with a .git component. The file
 * search keeps the index's order behind the accepted candidates, while the folder search ranks the
 * hits again by path segments. An unresolved folder or a failed index query ends either call with
 * an error.
 */
#include "engine/checkouts/workspace/search/device_search.h"

#include <algorithm>
#include <chrono>

#include "engine/checkouts/workspace/paths.h"
#include "engine/checkouts/workspace/search/requests.h"
#include "util/lower_case.h"

namespace rovedizi::workspace::search {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Compares whole components exactly: "a/.git/config" is a match, ".github" and ".GIT" are not.
bool has_plain_git_component(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    auto slash = path.find('/', start);
    auto part = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (part == ".git") return true;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return false;
}

// Empty parts are dropped, so "/a//b/" gives a and b, and "/" gives nothing.
std::vector<std::string> segments(std::string_view text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto slash = text.find('/', start);
    auto part = text.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!part.empty()) out.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

// Both arguments must already be lower-cased. Without a slash only the last segment counts: "src"
// scores 3 on "a/src", 2 on "a/srcs", 1 on "a/mysrc" and 0 on "src/a". An empty query is a prefix
// of every name, so it scores 2 on any path that has a segment.
int segment_score(const std::string& lower_query, const std::string& lower_relative) {
  auto path = segments(lower_relative);
  if (lower_query.find('/') == std::string::npos) {
    if (path.empty()) return 0;
    const std::string& last = path.back();
    if (last == lower_query) return 3;
    if (last.starts_with(lower_query)) return 2;
    if (last.find(lower_query) != std::string::npos) return 1;
    return 0;
  }
  auto query = segments(lower_query);
  if (query.empty() || path.size() < query.size()) return 0;
  // Aligns the query with the end of the path. For "wo/src" on "home/work/src" the offset is 1,
  // and the score is 3 because only the last segment has to be equal; "wo/sr" scores 2.
  const std::size_t offset = path.size() - query.size();
  for (std::size_t i = 0; i < query.size(); ++i)
    if (!path[offset + i].starts_with(query[i])) return 0;
  return path.back() == query.back() ? 3 : 2;
}

}  // namespace

std::expected<std::vector<rpc_types::FileSearchHit>, SearchError> search_device_files(
    WorkspaceSearch& service, const fs::path& folder, std::string_view query,
    const std::vector<std::string>& candidates) {
  std::error_code ec;
  const fs::path root = fs::canonical(folder, ec);
  if (ec) return std::unexpected(SearchError::os(SearchError::Kind::FolderUnresolved, ec));
  std::vector<rpc_types::FileSearchHit> list;
  auto listed = [&](const std::string& path) {
    return std::any_of(list.begin(), list.end(),
                       [&](const rpc_types::FileSearchHit& hit) { return hit.path == path; });
  };
  if (trim_query(query).empty()) {
    for (const auto& candidate : candidates) {
      if (list.size() >= kDeviceFileHits) break;
      fs::path path = candidate.starts_with('/') ? fs::path(candidate) : root / candidate;
      std::error_code cec;
      fs::path real = fs::canonical(path, cec);
      // The test uses the resolved path, so a link inside the folder is judged by its target. A
      // candidate that no longer exists fails to resolve and is skipped.
      if (cec || !path_within(real, root)) continue;
      std::string relative = real.lexically_relative(root).generic_string();
      std::replace(relative.begin(), relative.end(), '\\', '/');
      if (relative.empty() || relative == "." || has_plain_git_component(relative) ||
          listed(relative))
        continue;
      list.push_back({relative, fs::is_directory(real, cec)});
    }
  }
  // Hits may repeat listed candidates, so as many extra are requested: with 3 listed, 11 are asked
  // for, and 8 remain even if 3 are repeats.
  auto looked =
      query_index(service, root, query, kDeviceFileHits + list.size(), QueryKind::any, 2000ms);
  if (!looked) return std::unexpected(SearchError::unavailable(std::move(looked.error())));
  for (const auto& hit : looked->hits) {
    if (list.size() >= kDeviceFileHits) break;
    if (has_plain_git_component(hit.path) || listed(hit.path) ||
        passes_through_link(root, hit.path, false))
      continue;
    list.push_back({hit.path, hit.is_directory});
  }
  return list;
}

std::expected<rpc_types::SearchHomeFoldersResult, SearchError> search_home_folders(
    WorkspaceSearch& service, const fs::path& home, std::string_view query, std::size_t limit) {
  std::error_code ec;
  const fs::path root = fs::canonical(home, ec);
  if (ec) return std::unexpected(SearchError::os(SearchError::Kind::FolderUnresolved, ec));
  std::string trimmed(trim_query(query));
  while (!trimmed.empty() && trimmed.back() == '/') trimmed.pop_back();
  std::string term(query);
  std::size_t candidates = 300;
  // The index is asked for the last segment alone, and the parent segments are checked later by
  // segment_score. "work/src/" looks up "src" with the larger candidate count, since many hits may
  // lie under other parents.
  if (auto slash = trimmed.rfind('/'); slash != std::string::npos && slash + 1 < trimmed.size()) {
    term = trimmed.substr(slash + 1);
    candidates = 2000;
  }
  auto looked = query_index(service, root, term, candidates, QueryKind::folders, 300ms);
  if (!looked) return std::unexpected(SearchError::unavailable(std::move(looked.error())));
  rpc_types::SearchHomeFoldersResult result;
  result.indexing = looked->indexing;

  struct Candidate {
    int score = 0;
    bool is_repo = false;
    std::size_t depth = 0;
    std::size_t position = 0;
    std::string relative;
  };
  // The typed path as trimmed, a trailing "/" kept: "src/" asks for a folder src, not for
  // names that merely contain it.
  const std::string lower_query = util::unicode_lower(trim_query(query));
  std::vector<Candidate> ranked;
  for (std::size_t i = 0; i < looked->hits.size(); ++i) {
    const auto& hit = looked->hits[i];
    if (has_plain_git_component(hit.path)) continue;
    Candidate c;
    std::error_code gec;
    // The status is read without following links, and .git may be a file as well as a folder.
    c.is_repo = fs::exists(fs::symlink_status(root / hit.path / ".git", gec));
    c.depth = static_cast<std::size_t>(std::count(hit.path.begin(), hit.path.end(), '/'));
    c.position = i;
    c.relative = hit.path;
    c.score = segment_score(lower_query, util::unicode_lower(hit.path));
    ranked.push_back(std::move(c));
  }
  // Hits scoring zero are dropped only when a better one exists; otherwise the index's matches all
  // stay.
  if (std::any_of(ranked.begin(), ranked.end(), [](const Candidate& c) { return c.score > 0; }))
    std::erase_if(ranked, [](const Candidate& c) { return c.score == 0; });
  // Position comes last and is unique, so equal folders keep the index's order although std::sort
  // is not stable.
  std::sort(ranked.begin(), ranked.end(), [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.is_repo != b.is_repo) return a.is_repo;
    if (a.depth != b.depth) return a.depth < b.depth;
    return a.position < b.position;
  });
  if (ranked.size() > limit) ranked.resize(limit);
  for (auto& c : ranked)
    result.matches.push_back({(root / c.relative).string(), c.relative, c.is_repo});
  return result;
}

}  // namespace rovedizi::workspace::search
