/*
 * Declares the parameter records for repository calls, each one describing its own reading rules
 * through static members and field types. record_name supplies the name printed in errors, aliases
 * adds accepted field names, and null_reads_as_empty lets null stand for {}. A bare field is
 * required, Optional may be absent or null, and Defaulted may be absent but not null. Records can
 * also arrive as arrays matched by position, so the order of fields is part of the contract and
 * new ones belong at the end.
 */
#pragma once

// Params of the repository, worktree, history, pull-request and working-tree discard methods.
// Eleven records print the record name "P" in their reading errors.

#include <array>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe/class.hpp>

#include "engine/wire/rpc_types/fields.h"
#include "engine/wire/rpc_types/read_error.h"
#include "engine/wire/rpc_types/record_traits.h"
#include "engine/wire/rpc_types/wire_words.h"

namespace rovedizi::rpc_types {

// The enumerator order matters, because the word list below names no enumerators and pairs with
// them by position.
enum class ChangeRequestFilter { authored, all, reviewing };
// Matching is exact and case-sensitive: "Reviewing" is refused with a message listing these words
// in this order.
ROVEDIZI_WIRE_WORDS(ChangeRequestFilter, "authored", "all", "reviewing")

// The states a pull-request board asks for.
enum class ChangeRequestStateFilter { open, closed, all };
// "merged" is not among the words, so asking for it is a reading error and not an empty result.
ROVEDIZI_WIRE_WORDS(ChangeRequestStateFilter, "open", "closed", "all")

struct ChangeRequestRepositoryParams {
  static constexpr std::string_view record_name = "P";
  std::string cwd;
  Optional<std::string> repository;
};

// GetChangeRequest and GetChangeRequestDiff.
struct ChangeRequestLookupParams {
  static constexpr std::string_view record_name = "P";
  std::string url;
  // False when absent.
  Defaulted<bool> refresh;
  Optional<std::string> headRefOid;
  Optional<std::string> baseRefOid;
};

// Both fields are required, but nothing in the record demands that body has any text.
struct ChangeRequestCommentParams {
  static constexpr std::string_view record_name = "P";
  std::string url;
  std::string body;
};

struct ListChangeRequestPageParams {
  static constexpr std::string_view record_name = "P";
  std::string repository;
  // The braces give the value used when the field is absent; without them the wrapper would hold
  // the enum's zero value, which here is the same enumerator only because authored comes first.
  Defaulted<ChangeRequestFilter> filter{ChangeRequestFilter::authored};
  Defaulted<ChangeRequestStateFilter> state{ChangeRequestStateFilter::open};
  Optional<std::string> after;
  Defaulted<bool> refresh;
  Defaulted<bool> cached;
};

// One of the records with a name of its own: a wrong type reads "expected struct
// CheckoutChangeRequestParams", not "struct P".
struct CheckoutChangeRequestParams {
  static constexpr std::string_view record_name = "CheckoutChangeRequestParams";
  std::string cwd;
  Optional<std::string> branch;
};

struct AddRepoParams {
  static constexpr std::string_view record_name = "P";
  std::string path;
};

// A clone source over a transport the engine's gits allow (process::allowed_git_url, white space
// at both ends aside): any other, a remote helper such as "fd::0" or "ext::sh" above all, is
// refused as the value enters.
struct CloneUrl {
  std::string text;
  static std::expected<CloneUrl, ParamsError> from_json(const boost::json::value& value);
};

struct CloneRepoParams {
  static constexpr std::string_view record_name = "P";
  // The transport check runs while this field is read, so a CloneRepoParams that was read
  // successfully holds an accepted URL.
  CloneUrl url;
  Optional<std::string> parent;
};

struct CreateRepoParams {
  static constexpr std::string_view record_name = "P";
  std::string name;
};

// Null params mean no query (read as the empty object).
struct ListGithubReposParams {
  static constexpr std::string_view record_name = "P";
  static constexpr bool null_reads_as_empty = true;
  Optional<std::string> query;
};

// ListCloudBranches: a repository's branches as the cloud lists them; null params read as {}.
struct ListCloudBranchesParams {
  static constexpr std::string_view record_name = "ListCloudBranchesParams";
  // Null becomes {}, which still fails here because repo is required; the error then names the
  // missing field.
  static constexpr bool null_reads_as_empty = true;
  std::string repo;  // owner/name
  Optional<std::string> defaultBranch;
};

// ListBranches, ListRefs, FetchAll.
struct RepoPathParams {
  static constexpr std::string_view record_name = "RepoPathParams";
  // Maps the accepted name "repo" to the field repoPath. Sending both counts as a duplicate of
  // repoPath in either order, even if the values agree.
  static constexpr std::array aliases{Alias{"repo", "repoPath"}};
  std::string repoPath;
};

// Takes no alias, unlike the records around it: sending "repo" here ends in a missing repoPath.
struct SwitchRefParams {
  static constexpr std::string_view record_name = "SwitchRefParams";
  std::string repoPath;
  std::string refName;
};

// Only query is required, so a search that names no chat, space or path still reads, and the
// handler receives all three unset.
struct FileSearchParams {
  static constexpr std::string_view record_name = "FileSearchParams";
  std::string query;
  Optional<std::string> chatId;
  Optional<std::string> spaceId;
  Optional<std::string> path;
};

struct ListFoldersParams {
  static constexpr std::string_view record_name = "ListFoldersParams";
  Optional<std::string> path;
};

struct CreateWorktreeParams {
  static constexpr std::string_view record_name = "CreateWorktreeParams";
  static constexpr std::array aliases{Alias{"repo", "repoPath"}};
  std::string repoPath;
  std::string branch;
  // Being optional and last, it may be left off the array form: ["/r","b"] sets repoPath and
  // branch only.
  Optional<std::string> spaceId;
};

struct DeleteWorktreeParams {
  static constexpr std::string_view record_name = "DeleteWorktreeParams";
  // Each alias works independently, so {"path":"/w","repo":"/r"} fills both fields and old and new
  // names may be mixed.
  static constexpr std::array aliases{Alias{"repo", "repoPath"}, Alias{"path", "worktreePath"}};
  std::string repoPath;
  std::string worktreePath;
};

// The stored worktree location settings; also the params of SetWorktreeSettings and the
// "settings" of its result, where customDirectory is written as null when not set.
struct WorktreeSettings {
  static constexpr std::string_view record_name = "WorktreeSettings";
  Defaulted<bool> useCustomDirectory;
  Optional<std::string> customDirectory;
};

struct ListGitHistoryParams {
  static constexpr std::string_view record_name = "P";
  std::string cwd;
  // Starts at 0 when absent.
  Defaulted<Usize> cursor;
  // The 100 applies only to an absent limit: an explicit 0 stays 0, and -1, 2.5 and null are
  // refused.
  Defaulted<Usize> limit{100};
};

struct SearchGitHistoryParams {
  static constexpr std::string_view record_name = "P";
  std::string cwd;
  std::string query;
  Defaulted<Usize> cursor;
  Defaulted<Usize> limit{100};
};

// Also read as an element of ResolveGitAvatarsParams::authors, where it may be an object or a pair
// such as ["s1","a@b"], sha first.
struct GitAvatarAuthor {
  static constexpr std::string_view record_name = "GitAvatarAuthor";
  std::string sha;
  std::string email;
};

struct ResolveGitAvatarsParams {
  static constexpr std::string_view record_name = "P";
  std::string cwd;
  // Required, though it may be empty. One bad element fails the whole request.
  std::vector<GitAvatarAuthor> authors;
  Defaulted<Usize> cursor;
  Defaulted<Usize> limit{100};
};

// Read by the DiscardWorkingTree handler itself.
struct DiscardWorkingTreeParams {
  static constexpr std::string_view record_name = "DiscardWorkingTreeParams";
  std::string chatId;
  std::string checkoutId;
  // Required like the two ids, so a discard request without a checksum fails at reading and never
  // reaches the discard with an empty one.
  std::string expectedChecksum;
};

// Keep each list in the same order as the struct's members and complete: Boost.Describe offers
// generic code only what is listed here, by these names.
BOOST_DESCRIBE_STRUCT(ChangeRequestRepositoryParams, (), (cwd, repository))
BOOST_DESCRIBE_STRUCT(ChangeRequestLookupParams, (), (url, refresh, headRefOid, baseRefOid))
BOOST_DESCRIBE_STRUCT(ChangeRequestCommentParams, (), (url, body))
BOOST_DESCRIBE_STRUCT(ListChangeRequestPageParams, (),
                      (repository, filter, state, after, refresh, cached))
BOOST_DESCRIBE_STRUCT(CheckoutChangeRequestParams, (), (cwd, branch))
BOOST_DESCRIBE_STRUCT(AddRepoParams, (), (path))
BOOST_DESCRIBE_STRUCT(CloneRepoParams, (), (url, parent))
BOOST_DESCRIBE_STRUCT(CreateRepoParams, (), (name))
BOOST_DESCRIBE_STRUCT(ListGithubReposParams, (), (query))
BOOST_DESCRIBE_STRUCT(ListCloudBranchesParams, (), (repo, defaultBranch))
BOOST_DESCRIBE_STRUCT(RepoPathParams, (), (repoPath))
BOOST_DESCRIBE_STRUCT(SwitchRefParams, (), (repoPath, refName))
BOOST_DESCRIBE_STRUCT(FileSearchParams, (), (query, chatId, spaceId, path))
BOOST_DESCRIBE_STRUCT(ListFoldersParams, (), (path))
BOOST_DESCRIBE_STRUCT(CreateWorktreeParams, (), (repoPath, branch, spaceId))
BOOST_DESCRIBE_STRUCT(DeleteWorktreeParams, (), (repoPath, worktreePath))
BOOST_DESCRIBE_STRUCT(WorktreeSettings, (), (useCustomDirectory, customDirectory))
BOOST_DESCRIBE_STRUCT(ListGitHistoryParams, (), (cwd, cursor, limit))
BOOST_DESCRIBE_STRUCT(SearchGitHistoryParams, (), (cwd, query, cursor, limit))
BOOST_DESCRIBE_STRUCT(GitAvatarAuthor, (), (sha, email))
BOOST_DESCRIBE_STRUCT(ResolveGitAvatarsParams, (), (cwd, authors, cursor, limit))
BOOST_DESCRIBE_STRUCT(DiscardWorkingTreeParams, (), (chatId, checkoutId, expectedChecksum))

}  // namespace rovedizi::rpc_types
