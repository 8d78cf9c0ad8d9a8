/*
 * Works out which two revisions a diff compares and has git produce it, for one commit or for a
 * chat's last turn. commit_diff and turn_diff each settle a "from" and a "to" and pass them to
 * tree_diff, which runs git three times and hands the outputs to assemble_tree_diff. The helpers
 * that resolve an id fall back to the empty tree, while the others return the error to the caller.
 * The functions at the end check request values and belong before the git calls. For a turn the
 * order is last_turn, turn_for_checkout, require_turn.
 */
#include "engine/checkouts/diffs/bases.h"

#include <vector>

#include "engine/checkouts/diffs/service.h"
#include "engine/checkouts/diffs/sha256.h"
#include "engine/checkouts/diffs/snapshots/turn_snapshot.h"
#include "engine/checkouts/repos/checkout.h"
#include "util/git_name.h"
#include "util/same_path.h"
#include "util/utf8.h"

namespace rovedizi::diff_sync {

namespace fs = std::filesystem;

boost::asio::awaitable<Text> merge_base(fs::path checkout, std::string base_ref) {
  std::vector<std::string> args = {"merge-base", "--end-of-options", base_ref, "HEAD"};
  auto running = run_git(checkout, std::move(args), kLineCap);
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(ran.error());
  std::string id = repos::lossy_trimmed(ran->stdout_bytes);
  if (id.empty()) co_return std::unexpected(DiffError::of(DiffError::Kind::NoMergeBase, base_ref));
  co_return id;
}

boost::asio::awaitable<std::string> verify_rev(fs::path checkout, std::string commit) {
  // The "^" suffix asks for the first parent, so "HEAD" becomes "HEAD^".
  std::vector<std::string> args = {"rev-parse", "--verify", "--end-of-options", commit + "^"};
  auto running = run_git(checkout, std::move(args), kLineCap);
  auto ran = co_await std::move(running);
  // A root commit has no parent, and against the empty tree all its files show as added. A commit
  // that does not resolve ends up here too; its error surfaces in commit_diff, when git diff is
  // given the commit itself.
  if (!ran) co_return std::string(kEmptyTree);
  std::string id = repos::lossy_trimmed(ran->stdout_bytes);
  if (id.empty()) co_return std::string(kEmptyTree);
  co_return id;
}

boost::asio::awaitable<std::string> head_or_empty_tree(fs::path checkout) {
  auto running = run_git(checkout, {"rev-parse", "--verify", "HEAD"}, kLineCap);
  auto ran = co_await std::move(running);
  // HEAD does not resolve in a repository without commits. The empty tree id lets a caller diff
  // against the result without a special case.
  if (!ran) co_return std::string(kEmptyTree);
  std::string id = repos::lossy_trimmed(ran->stdout_bytes);
  if (id.empty()) co_return std::string(kEmptyTree);
  co_return id;
}

namespace {

// The three runs of a diff between two fixed revisions, assembled.
boost::asio::awaitable<Captured> tree_diff(fs::path checkout, std::string branch, std::string head,
                                           std::string from, std::string to,
                                           std::string_view marker,
                                           std::optional<ObjectStore> store) {
  // Builds for example "diff --numstat -z --find-renames --end-of-options A B --". The closing
  // "--" makes git read A and B as revisions even when files with those names exist. The lambda
  // reads `from` and `to` by reference, so they must not be moved away before the last of the
  // three calls.
  auto args = [&](std::vector<std::string> command) {
    command.emplace_back("--end-of-options");
    command.push_back(from);
    command.push_back(to);
    command.emplace_back("--");
    return command;
  };
  // With -z git ends each path with a NUL and does not quote it, which is what parse_name_status
  // splits on. --find-renames has to be the same in all three runs, otherwise numstat could report
  // paths that are not in this list and their counts would be lost.
  auto ns_args = args({"diff", "--name-status", "-z", "--find-renames"});
  // `store` is copied into each run and not moved, since the later runs need it too.
  auto running_ns = run_git(checkout, std::move(ns_args), kListingCap, store);
  auto name_status = co_await std::move(running_ns);
  if (!name_status) co_return std::unexpected(name_status.error());
  auto num_args = args({"diff", "--numstat", "-z", "--find-renames"});
  auto running_num = run_git(checkout, std::move(num_args), kListingCap, store);
  auto numstat = co_await std::move(running_num);
  if (!numstat) co_return std::unexpected(numstat.error());
  // These options keep a configured external diff tool, colours or another context size from
  // changing the patch text, which is also part of the checksum.
  auto patch_args = args({"diff", "--no-ext-diff", "--no-color", "--find-renames", "--unified=3"});
  auto running_patch = run_git(checkout, std::move(patch_args), kPatchCap, store);
  auto patch = co_await std::move(running_patch);
  if (!patch) co_return std::unexpected(patch.error());
  co_return assemble_tree_diff(std::move(branch), std::move(head), *name_status, *numstat, *patch,
                               marker);
}

boost::asio::awaitable<std::string> branch_or_head(fs::path checkout) {
  auto looking = repos::current_branch(checkout);
  auto branch = co_await std::move(looking);
  // A detached HEAD has no branch name, so the word "HEAD" stands in for it.
  co_return branch ? *branch : std::string("HEAD");
}

}  // namespace

boost::asio::awaitable<Captured> commit_diff(fs::path checkout, std::string commit) {
  std::string parent = co_await verify_rev(checkout, commit);
  // This is the branch checked out now, which need not contain the commit.
  std::string branch = co_await branch_or_head(checkout);
  // The commit goes in twice, as the head to report and as the "to" side. It is reported as the
  // caller wrote it, so an abbreviated id stays abbreviated in headSha and in the checksum.
  auto diffing = tree_diff(checkout, std::move(branch), commit, std::move(parent), commit,
                           kCommitTruncatedMarker, std::nullopt);
  co_return co_await std::move(diffing);
}

boost::asio::awaitable<Captured> turn_diff(std::weak_ptr<DiffSyncService> service,
                                           fs::path checkout, TurnRecord turn) {
  auto taking = turn_snapshot::snapshot_with_timeout(service, checkout, turn.snapshot);
  auto now = co_await std::move(taking);
  if (!now) co_return std::unexpected(now.error());
  auto running = run_git(checkout, {"rev-parse", "--verify", "HEAD"}, kLineCap);
  auto ran = co_await std::move(running);
  // A failure here is not an error: the empty head leaves headSha unset and the diff still runs,
  // because it compares two trees and does not need a commit.
  std::string head = ran ? repos::lossy_trimmed(ran->stdout_bytes) : std::string();
  std::string branch = co_await branch_or_head(checkout);
  // The new store reaches the turn's store and the repository: git reads both trees through it.
  auto diffing = tree_diff(checkout, std::move(branch), std::move(head), turn.snapshot.tree,
                           now->tree, kTruncatedMarker, now->store->object_store());
  co_return co_await std::move(diffing);
}

// Returning a copy lets the caller keep the record across a co_await while service.turns changes.
std::optional<TurnRecord> last_turn(const DiffSyncService& service, const std::string& chat_id) {
  auto it = service.turns.find(chat_id);
  if (it == service.turns.end()) return std::nullopt;
  return it->second;
}

std::optional<TurnRecord> turn_for_checkout(std::optional<TurnRecord> turn,
                                            const fs::path& checkout) {
  if (!turn) return std::nullopt;
  // Repeated separators, a trailing one and "." fold away; ".." stays a name, since a link
  // before it decides where it leads.
  if (util::same_path_components(turn->checkout_root, checkout)) return turn;
  return std::nullopt;
}

std::expected<TurnRecord, DiffError> require_turn(std::optional<TurnRecord> turn) {
  if (!turn) return std::unexpected(DiffError::of(DiffError::Kind::NoTurn));
  return std::move(*turn);
}

boost::asio::awaitable<GitResult> read_blob(fs::path checkout, std::string revision,
                                            std::string path, std::optional<ObjectStore> store) {
  // Forms names such as "HEAD:a.txt". With an empty revision the name would be ":a.txt", which git
  // looks up in the index.
  std::vector<std::string> args = {"cat-file", "--end-of-options", "blob",
                                   revision + ":" + util::utf8_lossy(path)};
  auto running = run_git(checkout, std::move(args), kListingCap, std::move(store));
  co_return co_await std::move(running);
}

DiffSideText blob_text(std::string_view bytes) {
  DiffSideText side;
  // NUL is valid UTF-8, so it needs its own test. A binary side has neither text nor hash, while
  // an empty file is text with the hash of no bytes.
  if (bytes.find('\0') != std::string_view::npos || !util::is_valid_utf8(bytes)) {
    side.binary = true;
    return side;
  }
  side.text = std::string(bytes);
  side.contentHash = sha256_hex(bytes);
  return side;
}

Text check_diff_path(std::string_view path) {
  const auto refused = DiffError::of(DiffError::Kind::PathEscapes);
  if (path.empty() || path.front() == '/') return std::unexpected(refused);
  bool first = true;
  // The `<=` lets the loop look at the empty part after a trailing slash: for "a/b/" the parts are
  // "a", "b" and "". Empty parts are accepted.
  for (std::size_t pos = 0; pos <= path.size();) {
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(pos, end - pos);
    // Refused at every position, even in "a/../b", which would stay inside the checkout.
    if (part == "..") return std::unexpected(refused);
    // A leading "." (also a lone one) is refused; interior ones collapse.
    if (part == "." && first) return std::unexpected(refused);
    if (!part.empty()) first = false;
    pos = end + 1;
  }
  // The path comes back as it was given: "a//b" and "a/./b" pass but are not normalised.
  return std::string(path);
}

namespace {
Text required(const std::optional<std::string>& value, const char* field) {
  // Only an absent value is refused; an empty string counts as present.
  if (!value) return std::unexpected(DiffError::of(DiffError::Kind::Missing, field));
  return *value;
}

// A revision of a request: present, and neither an option nor cut short by a NUL byte.
Text required_revision(const std::optional<std::string>& value, const char* field,
                       std::string_view action) {
  auto revision = required(value, field);
  if (!revision) return revision;
  if (auto fault = util::git_name_fault(*revision))
    return std::unexpected(DiffError::refused_name(action, *revision, *fault));
  return revision;
}
}  // namespace

Text require_base_ref(const std::optional<std::string>& value) {
  return required_revision(value, "baseRef", "compare with");
}
Text require_chat_id(const std::optional<std::string>& value) {
  // Checked for presence alone, as last_turn uses the chat id as a map key and does not put it on
  // a git command line.
  return required(value, "chatId");
}
Text require_commit_sha(const std::optional<std::string>& value) {
  return required_revision(value, "commitSha", "show the commit");
}

}  // namespace rovedizi::diff_sync
