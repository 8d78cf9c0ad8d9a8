#pragma once

// The workspace search requests: the query checks, the index lookup every name search shares,
// SearchWorkspaceFiles (the index, or a walk of everything when ignored files are asked for),
// SearchWorkspaceContent (a literal over the index's files) and WarmWorkspaceSearch.
//
// Blocking: each runs on a pool thread with the canonical root its handler resolved. A message
// returned here is the RPC error text unchanged. The cancel flag is raised by the handler when
// the call ends; name and content searches read it between entries and between files.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/checkouts/workspace/search/search_error.h"
#include "engine/checkouts/workspace/search/search_service.h"
#include "engine/wire/rpc_types/workspace_results.h"

namespace rovedizi::workspace::search {

inline constexpr std::size_t kMaxFileMatches = 200;
inline constexpr std::size_t kMaxContentMatches = 200;

enum class QueryKind { any, files, folders };

struct IndexHit {
  std::string path;  // relative, "/"-separated, no trailing "/"
  std::int32_t score = 0;
  bool is_directory = false;
};

struct IndexQueryResult {
  std::vector<IndexHit> hits;
  bool indexing = false;
};

// "query must not be empty" (after trimming Unicode white space), "query must not exceed 256
// characters" (Unicode scalar values of the untrimmed query).
std::expected<void, SearchError> validate_query(std::string_view query);
// As validate_query, but a blank query is accepted when ignored files are not asked for.
std::expected<void, SearchError> validate_files_query(std::string_view query, bool include_ignored);

inline constexpr std::size_t kMaxQueryChars = 256;

// The query's length in Unicode scalar values (a malformed byte counts one).
std::size_t query_chars(std::string_view query);

// Unicode white space trimmed from both ends.
std::string_view trim_query(std::string_view query);

// The hits of `root`'s index (the home index when `root` is the home folder), best first,
// waiting at most `timeout` for a first scan.
std::expected<IndexQueryResult, SearchError> query_index(WorkspaceSearch& service,
                                                         const std::filesystem::path& root,
                                                         std::string_view query, std::size_t limit,
                                                         QueryKind kind,
                                                         std::chrono::milliseconds timeout);

std::expected<std::vector<rpc_types::WorkspaceFileHit>, SearchError> search_workspace_files(
    WorkspaceSearch& service, const std::filesystem::path& root, std::string_view query,
    std::size_t limit, bool include_ignored, const std::atomic<bool>& cancel);

std::expected<rpc_types::SearchWorkspaceContentResult, SearchError> search_workspace_content(
    WorkspaceSearch& service, const std::filesystem::path& root, std::string_view query,
    std::optional<std::size_t> limit, std::optional<std::size_t> per_file_limit,
    const std::atomic<bool>& cancel);

std::expected<rpc_types::WarmWorkspaceSearchResult, SearchError> warm_workspace_search(
    WorkspaceSearch& service, const std::filesystem::path& root);

// True when a component of `relative` below `root` is a link; the last one counts only when
// `include_last`.
bool passes_through_link(const std::filesystem::path& root, std::string_view relative,
                         bool include_last);

}  // namespace rovedizi::workspace::search
