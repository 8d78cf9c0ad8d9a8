/*
 * Answers file-name, content and warm-up requests for one workspace root. Name searches check the
 * query, then either walk the whole tree (ignored files wanted) or go through query_index, which
 * ranks the home index itself and leaves ranking inside other folders to their checkout index.
 * Index hits are checked again before they go out: save siblings, git paths and paths below a link
 * are dropped, so a reply can hold fewer hits than the limit. Nothing is kept between calls; the
 * shared state lives in the WorkspaceSearch passed in. An index that is still scanning gives
 * partial or empty results instead of an error.
 */
#include "engine/checkouts/workspace/search/requests.h"

#include <sys/stat.h>
#include <utf8proc.h>

#include <algorithm>
#include <queue>

#include "engine/checkouts/fs_walk/walk.h"
#include "engine/checkouts/workspace/paths.h"
#include "util/lower_case.h"
#include "util/utf8.h"

namespace rovedizi::workspace::search {

namespace fs = std::filesystem;
using rpc_types::EntryKind;

namespace {

// Upper bounds on the wait for a first scan; when they run out the search goes on with what the
// index holds so far.
constexpr auto kFilesWait = std::chrono::seconds(2);
constexpr auto kContentWait = std::chrono::milliseconds(300);

// The control characters and the line and paragraph separators are listed by hand because their
// Unicode categories are not ZS; spaces such as U+00A0 and U+3000 come from the category test.
bool is_unicode_space(utf8proc_int32_t cp) {
  if (cp == '\t' || cp == '\n' || cp == '\v' || cp == '\f' || cp == '\r' || cp == 0x85 ||
      cp == 0x2028 || cp == 0x2029)
    return true;
  return utf8proc_category(cp) == UTF8PROC_CATEGORY_ZS;
}

// The code points of `text` with their byte offsets; malformed bytes count one each.
template <class F>
void each_code_point(std::string_view text, F&& f) {
  std::size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                              static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
    // utf8proc returns a negative length for a malformed sequence and leaves cp at -1. Stepping
    // one byte then keeps the loop moving and lets decoding resume at the next valid character.
    std::size_t len = n > 0 ? static_cast<std::size_t>(n) : 1;
    f(at, len, cp);
    at += len;
  }
}

std::string_view last_component(std::string_view path) {
  auto slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// lstat looks at the link itself instead of its target. A path that cannot be read, for example
// one deleted since it was indexed, counts as not a link.
bool is_link(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Scores each home entry against the lower-cased query and sorts only the best `limit`. The scan
// is linear over the index, whose shared pointer is held here, so the entry pointers in `ranked`
// stay valid even if the home index is evicted meanwhile.
std::expected<IndexQueryResult, SearchError> query_home(WorkspaceSearch& service,
                                                        std::string_view query, std::size_t limit,
                                                        QueryKind kind,
                                                        std::chrono::milliseconds timeout) {
  IndexQueryResult result;
  auto index = service.home_index(false, timeout);
  // No index within the timeout is not an error: the empty result is marked as indexing.
  if (!index) {
    result.indexing = true;
    return result;
  }
  const std::string q = util::unicode_lower(trim_query(query));
  if (q.empty() && kind == QueryKind::folders) return result;
  struct Ranked {
    int score;
    std::size_t depth;
    const HomeEntry* entry;
  };
  std::vector<Ranked> ranked;
  for (const auto& entry : index->entries) {
    // A blank query of kind `any` lists files only, and one of kind `folders` has already returned
    // without hits above.
    if (kind == QueryKind::any && q.empty() && entry.is_directory) continue;
    if (kind == QueryKind::files && entry.is_directory) continue;
    if (kind == QueryKind::folders && !entry.is_directory) continue;
    int score = 0;
    if (!q.empty()) {
      // For the query "src": "dev/src" scores 3, "src-old" 2, "my_src" 1, and "src/main.c" 0
      // because only its folder matches. An entry without the text anywhere in its path is
      // skipped. A blank query leaves the score at 0, so depth and length decide.
      std::string_view name = last_component(entry.lower_path);
      if (name == q)
        score = 3;
      else if (name.starts_with(q))
        score = 2;
      else if (name.find(q) != std::string_view::npos)
        score = 1;
      else if (entry.lower_path.find(q) != std::string::npos)
        score = 0;
      else
        continue;
    }
    // Depth is the number of slashes, so "a/b/c" has depth 2 and a direct child of the home folder
    // 0.
    ranked.push_back(
        {score, static_cast<std::size_t>(std::count(entry.path.begin(), entry.path.end(), '/')),
         &entry});
  }
  // Higher score first, then shallower, then shorter, then alphabetical. The last step makes the
  // order total, so equal queries on the same index give the same list.
  auto order = [](const Ranked& a, const Ranked& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.depth != b.depth) return a.depth < b.depth;
    if (a.entry->path.size() != b.entry->path.size())
      return a.entry->path.size() < b.entry->path.size();
    return a.entry->path < b.entry->path;
  };
  // partial_sort needs its middle iterator inside the range, hence the minimum with the number of
  // matches.
  const std::size_t kept = std::min(limit, ranked.size());
  std::partial_sort(ranked.begin(), ranked.begin() + static_cast<std::ptrdiff_t>(kept),
                    ranked.end(), order);
  for (std::size_t i = 0; i < kept; ++i)
    result.hits.push_back({ranked[i].entry->path, ranked[i].score, ranked[i].entry->is_directory});
  return result;
}

void add_hits(std::vector<ScoredPath>& into, std::vector<ScoredPath> more) {
  for (auto& hit : more) into.push_back(std::move(hit));
}

}  // namespace

std::size_t query_chars(std::string_view query) {
  std::size_t count = 0;
  each_code_point(query, [&](std::size_t, std::size_t, utf8proc_int32_t) { ++count; });
  return count;
}

std::string_view trim_query(std::string_view query) {
  // These start values cross over on purpose: if no character passes the space test, first stays
  // at the size and last at 0, and the result is empty. For " ab " they end as 1 and 3, which
  // gives substr(1, 2).
  std::size_t first = query.size();
  std::size_t last = 0;
  each_code_point(query, [&](std::size_t at, std::size_t len, utf8proc_int32_t cp) {
    // A malformed byte arrives as -1 and counts as text, so it is never trimmed and a query made
    // of such bytes is not blank.
    if (cp >= 0 && is_unicode_space(cp)) return;
    first = std::min(first, at);
    last = at + len;
  });
  if (first >= last) return {};
  return query.substr(first, last - first);
}

std::expected<void, SearchError> validate_query(std::string_view query) {
  if (trim_query(query).empty())
    return std::unexpected(SearchError::of(SearchError::Kind::EmptyQuery));
  if (query_chars(query) > kMaxQueryChars)
    return std::unexpected(SearchError::of(SearchError::Kind::QueryTooLong));
  return {};
}

std::expected<void, SearchError> validate_files_query(std::string_view query,
                                                      bool include_ignored) {
  // A blank query is let through for the index only; the walk needs text to match. The length
  // check is skipped here too, so a long run of spaces passes.
  if (!include_ignored && trim_query(query).empty()) return {};
  return validate_query(query);
}

// Tests each prefix in turn, since lstat on the full path would silently follow links in its
// middle. For "a/b/c" it checks root/a and root/a/b, and root/a/b/c only with include_last. Empty
// parts, as in "a//b", are skipped.
bool passes_through_link(const fs::path& root, std::string_view relative, bool include_last) {
  fs::path at = root;
  std::size_t start = 0;
  while (start <= relative.size()) {
    auto slash = relative.find('/', start);
    const bool last = slash == std::string_view::npos;
    auto part = relative.substr(start, last ? std::string_view::npos : slash - start);
    if (!part.empty()) {
      at /= std::string(part);
      if ((!last || include_last) && is_link(at)) return true;
    }
    if (last) break;
    start = slash + 1;
  }
  return false;
}

// The home folder goes to its own index, any other root to a checkout index that is created on
// first use. Errors come back unwrapped; search_workspace_files wraps them as Unavailable.
std::expected<IndexQueryResult, SearchError> query_index(WorkspaceSearch& service,
                                                         const fs::path& root,
                                                         std::string_view query, std::size_t limit,
                                                         QueryKind kind,
                                                         std::chrono::milliseconds timeout) {
  if (service.is_home(root)) return query_home(service, query, limit, kind, timeout);
  auto index = service.checkout_index(root, false);
  if (!index) return std::unexpected(index.error());
  IndexQueryResult result;
  // A timeout does not stop the query; it runs on the entries found so far and the flag tells the
  // caller the hits may be incomplete.
  result.indexing = !(*index)->wait_scanned(timeout);
  // Another thread can evict the index while this one waits on it. The service has dropped it from
  // its map by then, so a later call builds a new one.
  if ((*index)->released()) {
    result.indexing = true;
    return result;
  }
  const std::string_view trimmed = trim_query(query);
  std::vector<ScoredPath> scored;
  switch (kind) {
    case QueryKind::files:
      scored = (*index)->query_files(query, limit);
      break;
    case QueryKind::folders:
      if (!trimmed.empty()) scored = (*index)->query_folders(query, limit);
      break;
    case QueryKind::any:
      scored = (*index)->query_folders(query, limit);
      // A query ending in a slash asks for folders only. Otherwise both lists are joined; the
      // stable sort keeps folders ahead of files with the same score and leaves the index's order
      // within each list.
      if (!query.ends_with('/')) {
        add_hits(scored, (*index)->query_files(query, limit));
        std::stable_sort(
            scored.begin(), scored.end(),
            [](const ScoredPath& a, const ScoredPath& b) { return a.score > b.score; });
      }
      break;
  }
  // Two lists of up to `limit` hits each may have been joined, so the limit is applied again here,
  // after the sort.
  for (auto& hit : scored) {
    if (result.hits.size() >= limit) break;
    std::string path = std::move(hit.path);
    // Folder hits may end in a slash, which IndexHit promises not to have. A path that becomes
    // empty would name the root itself and is skipped.
    if (hit.is_directory)
      while (!path.empty() && path.back() == '/') path.pop_back();
    if (path.empty()) continue;
    result.hits.push_back({std::move(path), hit.score, hit.is_directory});
  }
  return result;
}

namespace {

using FileHits = std::vector<rpc_types::WorkspaceFileHit>;

// Walks everything below the root, hidden and ignored files included, and keeps the best `limit`
// matches in a heap, so memory is bounded by the limit and not by the size of the tree. The index
// is not used.
std::expected<FileHits, SearchError> walk_all(const fs::path& root, std::string_view query,
                                              std::size_t limit, const std::atomic<bool>& cancel) {
  const std::string q = util::unicode_lower(trim_query(query));
  auto better = [](const rpc_types::WorkspaceFileHit& a, const rpc_types::WorkspaceFileHit& b) {
    if (a.score != b.score) return a.score > b.score;
    if (a.path.size() != b.path.size()) return a.path.size() < b.path.size();
    return a.path < b.path;
  };
  // A max-heap on "worse": its top is the worst kept match.
  std::priority_queue<rpc_types::WorkspaceFileHit, FileHits, decltype(better)> kept(better);
  std::optional<std::error_code> failure;
  bool cancelled = false;
  fs_walk::WalkOptions options;
  options.include_hidden = true;
  options.standard_filters = false;
  options.dot_ignore_files = false;
  const std::string prefix = fs_walk::entry_prefix(root);
  fs_walk::walk(root, options,
                [&](const std::expected<fs_walk::WalkEntry, fs_walk::WalkError>& item) {
                  if (cancel.load(std::memory_order_acquire)) {
                    cancelled = true;
                    return fs_walk::Visit::Stop;
                  }
                  if (!item) {
                    // A folder that cannot be listed is passed over once a match is held. Before
                    // that the error ends the walk, and its system reason becomes the result.
                    if (!kept.empty()) return fs_walk::Visit::Continue;
                    failure = item.error().error;
                    return fs_walk::Visit::Stop;
                  }
                  const std::string& full = item->path.native();
                  // Leaves out the root's own entry, which has nothing after the prefix, so that
                  // `relative` is never empty.
                  if (full.size() <= prefix.size() || !full.starts_with(prefix))
                    return fs_walk::Visit::Continue;
                  std::string relative = full.substr(prefix.size());
                  // SkipChildren keeps the walk from entering a git folder at all, instead of
                  // rejecting its files one by one.
                  if (has_git_component(relative)) return fs_walk::Visit::SkipChildren;
                  EntryKind kind;
                  switch (item->type) {
                    case fs_walk::EntryType::File:
                      kind = EntryKind::file;
                      break;
                    case fs_walk::EntryType::Directory:
                      kind = EntryKind::directory;
                      break;
                    case fs_walk::EntryType::Symlink:
                      kind = EntryKind::symlink;
                      break;
                    default:
                      return fs_walk::Visit::Continue;
                  }
                  const std::string name = util::unicode_lower(item->name);
                  int score;
                  // An exact name has no score of its own as it has in query_home: it starts with
                  // the query and gets 2, and the shorter path then wins the tie.
                  if (name.starts_with(q))
                    score = 2;
                  else if (name.find(q) != std::string::npos)
                    score = 1;
                  else if (util::unicode_lower(relative).find(q) != std::string::npos)
                    score = 0;
                  else
                    return fs_walk::Visit::Continue;
                  if (is_save_sibling(item->name)) return fs_walk::Visit::Continue;
                  kept.push({relative, item->name, kind, score});
                  // The top is the worst match, so the pop removes either the new entry or the one
                  // it displaces.
                  if (kept.size() > limit) kept.pop();
                  return fs_walk::Visit::Continue;
                });
  // Matches found before a cancel are discarded.
  if (cancelled) return std::unexpected(SearchError::of(SearchError::Kind::Cancelled));
  if (failure) return std::unexpected(SearchError::os(SearchError::Kind::WalkFailed, *failure));
  FileHits out;
  while (!kept.empty()) {
    out.push_back(kept.top());
    kept.pop();
  }
  // The heap gives up its worst match first, so the list is reversed to put the best in front.
  std::reverse(out.begin(), out.end());
  return out;
}

}  // namespace

std::expected<FileHits, SearchError> search_workspace_files(WorkspaceSearch& service,
                                                            const fs::path& root,
                                                            std::string_view query,
                                                            std::size_t limit, bool include_ignored,
                                                            const std::atomic<bool>& cancel) {
  if (auto valid = validate_files_query(query, include_ignored); !valid)
    return std::unexpected(valid.error());
  // The limit is cut to 200 before either path runs. Zero returns after the query check, so a bad
  // query is still an error with a limit of 0.
  limit = std::min(limit, kMaxFileMatches);
  if (limit == 0) return FileHits{};
  if (include_ignored) return walk_all(root, query, limit, cancel);
  auto looked = query_index(service, root, query, limit, QueryKind::any, kFilesWait);
  if (!looked) return std::unexpected(SearchError::unavailable(std::move(looked.error())));
  if (cancel.load(std::memory_order_acquire))
    return std::unexpected(SearchError::of(SearchError::Kind::Cancelled));
  FileHits out;
  for (auto& hit : looked->hits) {
    // include_last is false here: a link may itself be a hit, but nothing reached through one is
    // returned.
    if (is_save_sibling(last_component(hit.path)) || has_git_component(hit.path) ||
        passes_through_link(root, hit.path, false))
      continue;
    // The link test comes first, so a link to a folder is reported as a symlink and not as a
    // directory.
    EntryKind kind = is_link(root / hit.path) ? EntryKind::symlink
                     : hit.is_directory       ? EntryKind::directory
                                              : EntryKind::file;
    out.push_back({hit.path, std::string(last_component(hit.path)), kind, hit.score});
  }
  return out;
}

// Searches file contents through the checkout index. Only an index that cannot be had, a refused
// query or a failed search is an error; a released index gives an empty result marked as indexing.
std::expected<rpc_types::SearchWorkspaceContentResult, SearchError> search_workspace_content(
    WorkspaceSearch& service, const fs::path& root, std::string_view query,
    std::optional<std::size_t> limit, std::optional<std::size_t> per_file_limit,
    const std::atomic<bool>& cancel) {
  if (auto valid = validate_query(query); !valid) return std::unexpected(valid.error());
  // With neither limit given this is 100 matches, 3 per file. A limit of 500 becomes 200, and a
  // limit of 2 lowers the per-file count to 2 as well.
  const std::size_t total = std::min(limit.value_or(100), kMaxContentMatches);
  const std::size_t per_file = std::min(per_file_limit.value_or(3), total);
  rpc_types::SearchWorkspaceContentResult result;
  // The home folder has no content search: its index holds only paths.
  if (service.is_home(root)) return result;
  auto index = service.checkout_index(root, false);
  if (!index) return std::unexpected(SearchError::unavailable(std::move(index.error())));
  result.indexing = !(*index)->wait_scanned(kContentWait);
  if (per_file == 0 || trim_query(query).empty()) return result;
  if ((*index)->released()) {
    result.indexing = true;
    return result;
  }
  ContentQuery content;
  // The text goes in untrimmed, so spaces around the word are part of what is searched; trimming
  // only decides whether the query is blank.
  content.text = std::string(query);
  content.max_total = total;
  content.max_per_file = per_file;
  auto found = (*index)->search_content(content, cancel);
  if (!found) return std::unexpected(found.error());
  // Taken before the filter below, so it speaks of what the index found, not of hits dropped here.
  result.truncated = found->more || found->hits.size() > total;
  for (auto& hit : found->hits) {
    if (result.matches.size() >= total) break;
    // Unlike the name search, a file that is itself a link is dropped too.
    if (is_save_sibling(last_component(hit.path)) || has_git_component(hit.path) ||
        passes_through_link(root, hit.path, true))
      continue;
    // The preview drops the line's leading (Unicode) white space; the ranges shift with it.
    const std::size_t shift = hit.line_text.size() - util::trim_start(hit.line_text).size();
    rpc_types::ContentMatch match;
    match.path = std::move(hit.path);
    match.line = hit.line;
    match.column = hit.column;
    match.preview = hit.line_text.substr(shift);
    for (auto range : hit.ranges) {
      // With four leading spaces, a range of 4 to 7 becomes 0 to 3. A range that begins inside the
      // dropped space, say 2 to 6, is clamped to 0 to 2 so the unsigned subtraction cannot wrap.
      auto s = static_cast<std::uint32_t>(shift);
      match.ranges.push_back({range[0] > s ? range[0] - s : 0, range[1] > s ? range[1] - s : 0});
    }
    result.matches.push_back(std::move(match));
  }
  return result;
}

// Starts the index without waiting for it and reports its state. The warm mark it sets keeps
// release_home_folder from dropping the index, though idle eviction still applies.
std::expected<rpc_types::WarmWorkspaceSearchResult, SearchError> warm_workspace_search(
    WorkspaceSearch& service, const fs::path& root) {
  using rpc_types::SearchIndexState;
  if (service.is_home(root)) {
    // A zero timeout returns at once. An old home index still counts as ready while its rescan
    // runs.
    auto index = service.home_index(true, std::chrono::milliseconds(0));
    return rpc_types::WarmWorkspaceSearchResult{index ? SearchIndexState::ready
                                                      : SearchIndexState::building};
  }
  auto index = service.checkout_index(root, true);
  if (!index) return std::unexpected(SearchError::unavailable(std::move(index.error())));
  return rpc_types::WarmWorkspaceSearchResult{(*index)->scanned() ? SearchIndexState::ready
                                                                  : SearchIndexState::building};
}

}  // namespace rovedizi::workspace::search
