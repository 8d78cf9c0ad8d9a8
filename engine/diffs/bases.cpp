/*
 * Finds the commits a diff is taken against, builds the diff of one commit, and checks and reads
 * the single files shown beside it. Each git call goes through `run_git` with an output cap suited
 * to what it prints. The base lookups either return an error or fall back to the empty tree, which
 * lets a diff be made where no earlier commit exists.
 */
#include "engine/diffs/bases.h"

#include <vector>

#include "engine/diffs/sha256.h"
#include "engine/repos/checkout.h"
#include "util/utf8.h"

namespace rovedizi::diff_sync {

namespace fs = std::filesystem;

boost::asio::awaitable<Text> merge_base(fs::path checkout, std::string base_ref) {
  std::vector<std::string> args = {"merge-base", "--end-of-options", base_ref, "HEAD"};
  auto running = run_git(checkout, std::move(args), kLineCap);
  auto ran = co_await std::move(running);
  if (!ran) co_return std::unexpected(ran.error());
  std::string id = repos::lossy_trimmed(ran->stdout_bytes);
  if (id.empty()) co_return std::unexpected("no merge base with " + base_ref);
  co_return id;
}

// Resolves the first parent of `commit`, not the commit itself. A root commit has none, so it is
// compared with the empty tree and all its files show as added; any other git failure gives the
// same fallback.
boost::asio::awaitable<std::string> verify_rev(fs::path checkout, std::string commit) {
  std::vector<std::string> args = {"rev-parse", "--verify", "--end-of-options", commit + "^"};
  auto running = run_git(checkout, std::move(args), kLineCap);
  auto ran = co_await std::move(running);
  if (!ran) co_return std::string(kEmptyTree);
  std::string id = repos::lossy_trimmed(ran->stdout_bytes);
  if (id.empty()) co_return std::string(kEmptyTree);
  co_return id;
}

// In a repository without commits HEAD does not resolve, and the empty tree stands in for it.
boost::asio::awaitable<std::string> head_or_empty_tree(fs::path checkout) {
  auto running = run_git(checkout, {"rev-parse", "--verify", "HEAD"}, kLineCap);
  auto ran = co_await std::move(running);
  if (!ran) co_return std::string(kEmptyTree);
  std::string id = repos::lossy_trimmed(ran->stdout_bytes);
  if (id.empty()) co_return std::string(kEmptyTree);
  co_return id;
}

boost::asio::awaitable<Captured> commit_diff(fs::path checkout, std::string commit) {
  std::string parent = co_await verify_rev(checkout, commit);
  auto looking = repos::current_branch(checkout);
  auto branch = co_await std::move(looking);
  std::string branch_text = branch ? *branch : std::string("HEAD");
  // All three diffs compare the same two trees and all use `--find-renames`, so names, counts and
  // patch agree on which files were renamed. The closing `--` keeps git from reading the revisions
  // as paths.
  auto args = [&](std::vector<std::string> head) {
    head.emplace_back("--end-of-options");
    head.push_back(parent);
    head.push_back(commit);
    head.emplace_back("--");
    return head;
  };
  // With `-z` paths arrive NUL-separated and unquoted, whatever characters they hold.
  auto ns_args = args({"diff", "--name-status", "-z", "--find-renames"});
  auto running_ns = run_git(checkout, std::move(ns_args), kListingCap);
  auto name_status = co_await std::move(running_ns);
  if (!name_status) co_return std::unexpected(name_status.error());
  auto num_args = args({"diff", "--numstat", "-z", "--find-renames"});
  auto running_num = run_git(checkout, std::move(num_args), kListingCap);
  auto numstat = co_await std::move(running_num);
  if (!numstat) co_return std::unexpected(numstat.error());
  auto patch_args = args({"diff", "--no-ext-diff", "--no-color", "--find-renames", "--unified=3"});
  auto running_patch = run_git(checkout, std::move(patch_args), kPatchCap);
  auto patch = co_await std::move(running_patch);
  if (!patch) co_return std::unexpected(patch.error());
  co_return assemble_tree_diff(std::move(branch_text), commit, *name_status, *numstat, *patch,
                               kCommitTruncatedMarker);
}

boost::asio::awaitable<GitResult> read_blob(fs::path checkout, std::string revision,
                                            std::string path, std::optional<ObjectStore> store) {
  std::vector<std::string> args = {"cat-file", "--end-of-options", "blob",
                                   revision + ":" + util::utf8_lossy(path)};
  auto running = run_git(checkout, std::move(args), kListingCap, std::move(store));
  co_return co_await std::move(running);
}

DiffSideText blob_text(std::string_view bytes) {
  DiffSideText side;
  // NUL is valid UTF-8, so it needs its own test. Binary content gets neither text nor hash, while
  // an empty blob counts as text and is hashed.
  if (bytes.find('\0') != std::string_view::npos || !util::is_valid_utf8(bytes)) {
    side.binary = true;
    return side;
  }
  side.text = std::string(bytes);
  side.contentHash = sha256_hex(bytes);
  return side;
}

// Compares whole components: "a/../b" is refused at its second part, but "a..b" passes. An
// accepted path is returned unchanged.
Text check_diff_path(std::string_view path) {
  const std::string refused = "diff path escapes checkout";
  if (path.empty() || path.front() == '/') return std::unexpected(refused);
  bool first = true;
  // `<=` lets a trailing slash yield one last empty part; `pos` then passes the size and the loop
  // ends.
  for (std::size_t pos = 0; pos <= path.size();) {
    auto end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    auto part = path.substr(pos, end - pos);
    if (part == "..") return std::unexpected(refused);
    // A leading "." (also a lone one) is refused; interior ones collapse.
    if (part == "." && first) return std::unexpected(refused);
    if (!part.empty()) first = false;
    pos = end + 1;
  }
  return std::string(path);
}

namespace {
// Only an absent value is refused; a present but empty string passes.
Text required(const std::optional<std::string>& value, const char* message) {
  if (!value) return std::unexpected(std::string(message));
  return *value;
}
}  // namespace

Text require_base_ref(const std::optional<std::string>& value) {
  return required(value, "baseRef required");
}
Text require_chat_id(const std::optional<std::string>& value) {
  return required(value, "chatId required");
}
Text require_commit_sha(const std::optional<std::string>& value) {
  return required(value, "commitSha required");
}

}  // namespace rovedizi::diff_sync
