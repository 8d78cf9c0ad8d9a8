#pragma once

// Diff bases beyond HEAD: the merge base with a branch, the first parent of a commit, the diff
// of one commit, blob reads and their text form, the textual path guard and the small request
// checks. Revisions that come from a request reach git only after its end-of-options marker, so
// a value that looks like an option is a bad revision.

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/checkouts/diffs/capture.h"
#include "engine/checkouts/diffs/snapshots/store.h"

namespace rovedizi::diff_sync {

class DiffSyncService;
using TurnRecord = turn_snapshot::TurnRecord;

// One side of a file's diff text.
struct DiffSideText {
  std::optional<std::string> text;
  std::optional<std::string> contentHash;
  bool binary = false;
};

using Text = std::expected<std::string, DiffError>;

// The merge base of `base_ref` and HEAD; "no merge base with {}" when git prints nothing.
boost::asio::awaitable<Text> merge_base(std::filesystem::path checkout, std::string base_ref);
// The first parent of `commit`, or the empty tree id when it has none or does not resolve.
boost::asio::awaitable<std::string> verify_rev(std::filesystem::path checkout, std::string commit);
// The diff of `commit` against its first parent.
boost::asio::awaitable<Captured> commit_diff(std::filesystem::path checkout, std::string commit);
// The diff from the start of the chat's last turn to a fresh snapshot of the checkout, taken
// with the turn's snapshot as its base.
boost::asio::awaitable<Captured> turn_diff(std::weak_ptr<DiffSyncService> service,
                                           std::filesystem::path checkout, TurnRecord turn);
// git cat-file blob <revision>:<path>, capped at 2 MiB.
boost::asio::awaitable<GitResult> read_blob(std::filesystem::path checkout, std::string revision,
                                            std::string path,
                                            std::optional<ObjectStore> store = std::nullopt);
// The trimmed HEAD commit id, or the empty tree id.
boost::asio::awaitable<std::string> head_or_empty_tree(std::filesystem::path checkout);

DiffSideText blob_text(std::string_view bytes);
// The path, or "diff path escapes checkout" for an empty, absolute, "." or ".." path.
Text check_diff_path(std::string_view path);

// The chat's last turn record, copied; kept by turn_for_checkout only when it was taken in
// `checkout`; require_turn: "no turn recorded" without one.
std::optional<TurnRecord> last_turn(const DiffSyncService& service, const std::string& chat_id);
std::optional<TurnRecord> turn_for_checkout(std::optional<TurnRecord> turn,
                                            const std::filesystem::path& checkout);
std::expected<TurnRecord, DiffError> require_turn(std::optional<TurnRecord> turn);

// The request's value, or "<name> required" without one. A base ref or commit that begins
// with "-" or holds a NUL byte is refused (util::refuse_git_name: "Refusing to compare with
// ..." / "Refusing to show the commit ...") before git runs.
Text require_base_ref(const std::optional<std::string>& value);
Text require_chat_id(const std::optional<std::string>& value);
Text require_commit_sha(const std::optional<std::string>& value);

}  // namespace rovedizi::diff_sync
