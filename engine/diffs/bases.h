#pragma once

// Diff bases beyond HEAD: the merge base with a branch, the first parent of a commit, the diff
// of one commit, blob reads and their text form, the textual path guard and the small request
// checks. Revisions that come from a request reach git only after its end-of-options marker, so
// a value that looks like an option is a bad revision.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "engine/diffs/capture.h"

namespace rovedizi::diff_sync {

// One side of a file's diff text.
struct DiffSideText {
  std::optional<std::string> text;
  std::optional<std::string> contentHash;
  bool binary = false;
};

using Text = std::expected<std::string, std::string>;

// The merge base of `base_ref` and HEAD; "no merge base with {}" when git prints nothing.
boost::asio::awaitable<Text> merge_base(std::filesystem::path checkout, std::string base_ref);
// The first parent of `commit`, or the empty tree id when it has none or does not resolve.
boost::asio::awaitable<std::string> verify_rev(std::filesystem::path checkout, std::string commit);
// The diff of `commit` against its first parent.
boost::asio::awaitable<Captured> commit_diff(std::filesystem::path checkout, std::string commit);
// git cat-file blob <revision>:<path>, capped at 2 MiB.
boost::asio::awaitable<GitResult> read_blob(std::filesystem::path checkout, std::string revision,
                                            std::string path,
                                            std::optional<ObjectStore> store = std::nullopt);
// The trimmed HEAD commit id, or the empty tree id.
boost::asio::awaitable<std::string> head_or_empty_tree(std::filesystem::path checkout);

DiffSideText blob_text(std::string_view bytes);
// The path, or "diff path escapes checkout" for an empty, absolute, "." or ".." path.
Text check_diff_path(std::string_view path);

Text require_base_ref(const std::optional<std::string>& value);
Text require_chat_id(const std::optional<std::string>& value);
Text require_commit_sha(const std::optional<std::string>& value);

}  // namespace rovedizi::diff_sync
