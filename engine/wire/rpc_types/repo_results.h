#pragma once

// Results of the folder, drive and file pickers, the repositories, branches and git history.

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <boost/describe/class.hpp>

#include "engine/wire/rpc_types/fields.h"
#include "engine/wire/rpc_types/wire_words.h"

namespace rovedizi::rpc_types {

struct FolderEntry {
  std::string name;
  bool isDir = false;
  bool isRepo = false;
};

struct ListFoldersResult {
  std::string path;
  std::vector<FolderEntry> entries;
  bool truncated = false;
};

struct DriveEntry {
  std::string name;
  std::string path;
};

struct ListDrivesResult {
  std::vector<DriveEntry> drives;
};

struct HomeFolderMatch {
  std::string path;
  std::string relative;
  bool isRepo = false;
};

struct SearchHomeFoldersResult {
  std::vector<HomeFolderMatch> matches;
  bool indexing = false;
};

// SearchFiles answers a bare array of these.
struct FileSearchHit {
  std::string path;
  bool isDir = false;
};

// ListRepos (an array), AddRepo, CloneRepo, CreateRepo.
struct Repo {
  std::string path;
  std::string name;
  OrNull<std::string> defaultBranch;
};

// ListBranches and ListCloudBranches answer arrays of these; ListRefs answers plain names.
struct BranchEntry {
  std::string name;
  bool current = false;
  Omitted<std::string> worktreePath;
};

// SwitchRef: the branch checked out after the switch (empty on a detached head).
struct SwitchRefResult {
  std::string branch;
};

enum class GitRefKind { branch, remote, tag };
ROVEDIZI_WIRE_WORDS(GitRefKind, "branch", "remote", "tag")

struct GitRefLabel {
  GitRefKind kind = GitRefKind::branch;
  std::string label;
};

struct GitCommit {
  std::string sha;
  std::vector<std::string> parentShas;
  std::string subject;
  std::string authorName;
  std::string authorEmail;
  std::string authoredAt;  // git's strict ISO 8601 with the author's offset, unchanged
  std::vector<GitRefLabel> refs;
};

struct GitComparison {
  std::string base;
  std::uint64_t ahead = 0;
  std::uint64_t behind = 0;
};

// ListGitHistory and SearchGitHistory.
struct GitHistoryPage {
  std::vector<GitCommit> commits;
  std::vector<GitCommit> branchTips;
  OrNull<std::string> headSha;
  OrNull<std::uint64_t> nextCursor;
  OrNull<std::uint64_t> totalCount;
  OrNull<std::uint64_t> headCommitCount;
  Omitted<GitComparison> comparison;
};

// ResolveGitAvatars: normalized e-mail to avatar URL, in the handler's order.
using AvatarMap = std::vector<std::pair<std::string, std::string>>;

BOOST_DESCRIBE_STRUCT(FolderEntry, (), (name, isDir, isRepo))
BOOST_DESCRIBE_STRUCT(ListFoldersResult, (), (path, entries, truncated))
BOOST_DESCRIBE_STRUCT(DriveEntry, (), (name, path))
BOOST_DESCRIBE_STRUCT(ListDrivesResult, (), (drives))
BOOST_DESCRIBE_STRUCT(HomeFolderMatch, (), (path, relative, isRepo))
BOOST_DESCRIBE_STRUCT(SearchHomeFoldersResult, (), (matches, indexing))
BOOST_DESCRIBE_STRUCT(FileSearchHit, (), (path, isDir))
BOOST_DESCRIBE_STRUCT(Repo, (), (path, name, defaultBranch))
BOOST_DESCRIBE_STRUCT(BranchEntry, (), (name, current, worktreePath))
BOOST_DESCRIBE_STRUCT(SwitchRefResult, (), (branch))
BOOST_DESCRIBE_STRUCT(GitRefLabel, (), (kind, label))
BOOST_DESCRIBE_STRUCT(GitCommit, (),
                      (sha, parentShas, subject, authorName, authorEmail, authoredAt, refs))
BOOST_DESCRIBE_STRUCT(GitComparison, (), (base, ahead, behind))
BOOST_DESCRIBE_STRUCT(GitHistoryPage, (),
                      (commits, branchTips, headSha, nextCursor, totalCount, headCommitCount,
                       comparison))

}  // namespace rovedizi::rpc_types
