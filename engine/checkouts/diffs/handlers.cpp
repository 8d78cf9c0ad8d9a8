/*
 * Answers the calls that show a checkout's diff, show one file's two sides and discard the working
 * tree. The first two resolve the folder to a checkout and let mode_diff pick the base and compute
 * the diff; the file call then reads both sides and computes the diff again before it answers. The
 * discard checks the chat, the checkout and the agents in turn, then hands the work to a task
 * owned by the service and waits for its result. Checksums tie the calls together: a client names
 * the diff it saw, and a different one is not served as if it were the same.
 */
#include "engine/checkouts/diffs/handlers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>

#include "engine/checkouts/diffs/bases.h"
#include "engine/checkouts/diffs/discard.h"
#include "engine/checkouts/repos/checkout.h"
#include "engine/checkouts/repos/names.h"
#include "process/unique_fd.h"
#include "registry/chats.h"
#include "util/blocking.h"
#include "util/notifier.h"
#include "util/read_file.h"
#include "util/utf8.h"

namespace rovedizi::diff_sync {

namespace asio = boost::asio;
namespace fs = std::filesystem;

namespace {

constexpr std::uintmax_t kSideCap = 2 * 1024 * 1024;

using Kind = DiffError::Kind;

// Wraps a diff failure for the caller. Errors that already are an EngineError, such as those of
// resolve_checkout, are passed on as they are and do not come through here.
std::unexpected<engine::EngineError> failed(DiffError error) {
  return std::unexpected(engine::EngineError::from(std::move(error)));
}
std::unexpected<engine::EngineError> failed(Kind kind) {
  return failed(DiffError::of(kind));
}

struct ModeRequest {
  std::string mode;
  std::optional<std::string> base_ref;
  std::optional<std::string> chat_id;
  std::optional<std::string> commit_sha;
};

// The diff a mode asks for, with what the file text needs of it.
struct ModeDiff {
  DiffCapture diff;
  // What the old side's blob is read from. In the commit mode and the default mode it is filled
  // only when mode_diff is asked for file text.
  std::string old_revision;
  bool new_from_commit = false;  // the new side is the commit's blob, not the working tree
  std::string commit;
  std::optional<ObjectStore> old_store;  // where the old side's objects live (a turn's store)
  turn_snapshot::StorePtr held_store;    // keeps that store while the call reads it
};

// Resolves the mode's base (checks in order) and computes its diff.
asio::awaitable<Handled<ModeDiff>> mode_diff(std::weak_ptr<DiffSyncService> service, fs::path root,
                                             ModeRequest request, bool file_text) {
  ModeDiff out;
  if (request.mode == "turn") {
    auto chat = require_chat_id(request.chat_id);
    if (!chat) co_return failed(chat.error());
    std::optional<TurnRecord> last;
    // The service is held only for this lookup, not across the awaits below. If it is gone, `last`
    // stays empty and the call goes on as for a chat without a turn.
    if (auto held = service.lock()) last = last_turn(*held, *chat);
    auto turn = require_turn(turn_for_checkout(std::move(last), root));
    if (!turn) co_return failed(turn.error());
    // Everything needed from the turn is copied out first, because turn_diff takes it by move
    // below.
    out.old_revision = turn->snapshot.tree;
    out.old_store = turn->snapshot.store->object_store();
    out.held_store = turn->snapshot.store;
    auto diffing = turn_diff(service, root, std::move(*turn));
    auto diffed = co_await std::move(diffing);
    if (!diffed) co_return failed(diffed.error());
    out.diff = std::move(*diffed);
    co_return out;
  }
  if (request.mode == "branch") {
    auto ref = require_base_ref(request.base_ref);
    if (!ref) co_return failed(ref.error());
    auto finding = merge_base(root, *ref);
    auto base = co_await std::move(finding);
    if (!base) co_return failed(base.error());
    auto capturing = capture_diff(root, *base);
    auto captured = co_await std::move(capturing);
    if (!captured) co_return failed(captured.error());
    out.diff = std::move(*captured);
    // The merge base serves both as the base of the diff and as the revision of the old side, so
    // the text and the patch start from the same commit.
    out.old_revision = *base;
    co_return out;
  }
  if (request.mode == "commit") {
    auto sha = require_commit_sha(request.commit_sha);
    if (!sha) co_return failed(sha.error());
    // The revision must name one commit: a range ("a..b") or anything else is no commit.
    auto named = co_await repos::resolve_commit(root, *sha);
    if (!named) co_return std::unexpected(named.error());
    // A plain diff call never reads old_revision, so it skips this step.
    if (file_text) out.old_revision = co_await verify_rev(root, *sha);
    auto diffing = commit_diff(root, *sha);
    auto diffed = co_await std::move(diffing);
    if (!diffed) co_return failed(diffed.error());
    out.diff = std::move(*diffed);
    out.new_from_commit = true;
    out.commit = *sha;
    co_return out;
  }
  // Reached by each mode other than the three above: the working tree against the current commit,
  // or against the empty tree where no commit exists.
  if (file_text) out.old_revision = co_await head_or_empty_tree(root);
  auto capturing = capture_diff(root);
  auto captured = co_await std::move(capturing);
  if (!captured) co_return failed(captured.error());
  out.diff = std::move(*captured);
  co_return out;
}

// A working-tree side: the bytes, none when larger than 2 MiB, or the step's error.
std::expected<std::optional<std::string>, DiffError> read_tree_side(const fs::path& root,
                                                                    const std::string& path) {
  std::error_code ec;
  // Both paths are compared in canonical form, since the checkout folder may itself be reached
  // through a link.
  fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return std::unexpected(DiffError::os(Kind::CheckoutUnresolved, ec));
  const fs::path file = root / path;
  struct stat st {};
  // lstat does not follow a link in the last part of the path, so a symbolic link is turned down
  // as no regular file instead of being read through.
  if (::lstat(file.c_str(), &st) != 0)
    return std::unexpected(
        DiffError::os(Kind::FileMetadata, std::error_code(errno, std::generic_category())));
  if (!S_ISREG(st.st_mode)) return std::unexpected(DiffError::of(Kind::NotRegularFile));
  fs::path canonical_file = fs::canonical(file, ec);
  if (ec) return std::unexpected(DiffError::os(Kind::FileUnresolved, ec));
  // Catches links in the folders above the file: with "sub" linked to a folder outside the
  // checkout, "sub/a.txt" is a regular file to lstat, but its canonical path lies outside the
  // root.
  if (!repos::path_starts_with(canonical_file, canonical_root))
    return std::unexpected(DiffError::of(Kind::SourceEscapes));
  // A file of exactly 2097152 bytes still passes; one byte more gives an empty optional, which the
  // caller reports as truncated and not as an error.
  if (static_cast<std::uintmax_t>(st.st_size) > kSideCap) return std::optional<std::string>{};
  // The file read is the regular file lstat saw: a link or a pipe put in its place since is not
  // followed or waited on, and one that grew past the cap is read no further than the cap.
  const process::UniqueFd opened(
      ::open(canonical_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!opened.valid())
    return std::unexpected(
        DiffError::os(Kind::FileUnreadable, std::error_code(errno, std::generic_category())));
  // An inode number is unique only within its device, so both are compared.
  struct stat now {};
  if (::fstat(opened.get(), &now) != 0 || !S_ISREG(now.st_mode) || now.st_ino != st.st_ino ||
      now.st_dev != st.st_dev)
    return std::unexpected(DiffError::of(Kind::NotRegularFile));
  // The one byte past the cap shows growth since the size check: 2097153 bytes read means too
  // large, 2097152 means it fits.
  auto bytes = util::read_fd(opened.get(), kSideCap + 1);
  if (!bytes) return std::unexpected(DiffError::os(Kind::FileUnreadable, bytes.error()));
  if (bytes->size() > kSideCap) return std::optional<std::string>{};
  return std::optional<std::string>(std::move(*bytes));
}

// A stale diff is a normal answer, not an error: it carries the checksum the client asked about
// and no text, so the client can tell which request went stale.
rpc_types::CheckoutFileDiffText stale_answer(std::string checksum) {
  rpc_types::CheckoutFileDiffText out;
  out.diffChecksum = std::move(checksum);
  out.stale = true;
  return out;
}

// The chat is returned by value and the lock ends with this function, so the caller can await
// without holding the registry. Without a registry the chat counts as not found.
std::optional<registry::Chat> read_chat(const DiffHandles& handles, const std::string& chat_id) {
  if (!handles.registry) return std::nullopt;
  std::lock_guard lock(handles.registry->mutex);
  return registry::get_chat(handles.registry->replica, chat_id);
}

std::vector<registry::Chat> all_chats(const DiffHandles& handles) {
  if (!handles.registry) return {};
  std::lock_guard lock(handles.registry->mutex);
  return registry::list_chats(handles.registry->replica);
}

// Shared by the waiting handler and the discard task, so it outlives whichever ends first.
// `result` is set before `done` is notified, and the handler tests `result` before each wait, so a
// task that finishes early is not missed.
struct DiscardState {
  explicit DiscardState(asio::any_io_executor executor) : done(std::move(executor)) {}
  std::optional<Captured> result;
  util::Notifier done;
};

// Runs the discard and leaves its outcome in `state`. A checkout the service has an entry for goes
// through discard_and_republish, one without an entry is discarded by its root; both get the
// checksum the client expects.
asio::awaitable<void> run_discard(DiffSyncServicePtr service, WatchedCheckoutPtr entry,
                                  fs::path root, std::string checksum,
                                  std::shared_ptr<DiscardState> state) {
  // Holds a failure until a branch or the catch below replaces it.
  Captured result = std::unexpected(DiffError::of(Kind::DiscardCancelled));
  try {
    if (entry) {
      auto discarding = discard_and_republish(service, entry, checksum);
      result = co_await std::move(discarding);
    } else {
      auto discarding = discard_locked(service, root, checksum);
      result = co_await std::move(discarding);
    }
  } catch (const std::exception& error) {
    // An exception becomes a result like any other failure; if it left the task here, the handler
    // would wait for a result that is never set.
    result = std::unexpected(DiffError::of(Kind::DiscardThrew, error.what()));
  }
  state->result = std::move(result);
  state->done.notify_all();
}

}  // namespace

asio::awaitable<Handled<rpc_types::CheckoutDiff>> get_checkout_diff(
    DiffHandles handles, rpc_types::GetCheckoutDiffRequest params) {
  auto resolving = repos::resolve_checkout(handles.device_id, params.cwd);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(resolved.error());
  ModeRequest request{params.mode.value, params.baseRef, params.chatId, params.commitSha};
  // No file text is wanted, so mode_diff may leave out the old revision.
  auto computing = mode_diff(handles.service, resolved->root, std::move(request), false);
  auto computed = co_await std::move(computing);
  if (!computed) co_return std::unexpected(computed.error());
  co_return checkout_diff_of(computed->diff, resolved->checkout_id, handles.device_id,
                             resolved->root);
}

asio::awaitable<Handled<rpc_types::CheckoutFileDiffText>> get_file_diff_text(
    DiffHandles handles, rpc_types::GetCheckoutFileDiffTextRequest params) {
  auto resolving = repos::resolve_checkout(handles.device_id, params.cwd);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(resolved.error());
  // The folder may resolve to another checkout than the one the client saw; its files must not be
  // shown under the old id.
  if (resolved->checkout_id != params.checkoutId) co_return failed(Kind::CheckoutMismatch);
  const fs::path root = resolved->root;
  // Kept and passed by copy, since the same request is computed a second time after the reads.
  ModeRequest request{params.mode.value, params.baseRef, params.chatId, params.commitSha};
  auto computing = mode_diff(handles.service, root, request, true);
  auto first = co_await std::move(computing);
  if (!first) co_return std::unexpected(first.error());
  // Compared before any file is read, so an outdated request costs one diff and no blob reads.
  if (first->diff.checksum != params.diffChecksum) co_return stale_answer(params.diffChecksum);

  const DiffFile* found = nullptr;
  for (const auto& file : first->diff.files) {
    if (file.path == params.path) {
      found = &file;
      break;
    }
  }
  if (!found) co_return failed(Kind::PathNotInDiff);
  const DiffFile entry = *found;
  auto new_path = check_diff_path(entry.path);
  if (!new_path) co_return failed(new_path.error());
  // A renamed file has its old side under another name: for a.txt renamed to b.txt, a.txt is read
  // at the old revision and b.txt on the new side. Both names are checked before either is used.
  auto old_path = check_diff_path(entry.oldPath ? *entry.oldPath : entry.path);
  if (!old_path) co_return failed(old_path.error());

  std::optional<std::string> old_bytes;
  std::optional<std::string> new_bytes;
  bool truncated = false;
  // An added file has no old side and a deleted one no new side; the matching optional stays empty
  // and its fields are left unset in the answer.
  if (entry.status != rpc_types::DiffFileStatus::added) {
    auto reading = read_blob(root, first->old_revision, *old_path, first->old_store);
    auto read = co_await std::move(reading);
    if (!read) co_return failed(read.error());
    truncated = truncated || read->truncated;
    old_bytes = std::move(read->stdout_bytes);
  }
  if (entry.status != rpc_types::DiffFileStatus::deleted) {
    if (first->new_from_commit) {
      auto reading = read_blob(root, first->commit, *new_path);
      auto read = co_await std::move(reading);
      if (!read) co_return failed(read.error());
      truncated = truncated || read->truncated;
      new_bytes = std::move(read->stdout_bytes);
    } else {
      // The file system calls may block, so they run away from the engine thread. The job holds
      // its own copies of the root and the path.
      auto job = [root, path = *new_path] { return read_tree_side(root, path); };
      auto side = co_await util::run_blocking(job);
      if (!side) co_return failed(side.error());
      if (!*side) {
        truncated = true;
      } else {
        new_bytes = std::move(**side);
      }
    }
  }

  rpc_types::CheckoutFileDiffText out;
  out.diffChecksum = params.diffChecksum;
  // One side over its limit withholds both texts: with a 10-byte old file and a 3 MiB new one, the
  // answer carries the truncated flag and neither text. A cut text would otherwise pass for the
  // whole file.
  if (truncated) {
    out.truncated = true;
  } else {
    std::optional<DiffSideText> old_side;
    std::optional<DiffSideText> new_side;
    if (old_bytes) old_side = blob_text(*old_bytes);
    if (new_bytes) new_side = blob_text(*new_bytes);
    // One binary side is enough, so text is never paired with a side that cannot be shown. When
    // neither is binary, text and contentHash are dereferenced unchecked below, so blob_text must
    // have filled both.
    const bool binary =
        entry.binary || (old_side && old_side->binary) || (new_side && new_side->binary);
    if (binary) {
      out.binary = true;
    } else {
      if (old_side) {
        out.oldText = std::move(*old_side->text);
        out.oldContentHash = std::move(*old_side->contentHash);
      }
      if (new_side) {
        out.newText = std::move(*new_side->text);
        out.newContentHash = std::move(*new_side->contentHash);
      }
    }
  }
  // The text is shown only against the diff it belongs to: the same diff must come out again
  // after the reads.
  auto recomputing = mode_diff(handles.service, root, request, true);
  // An edit made during the reads that gives another checksum drops the text already built and
  // answers stale.
  auto second = co_await std::move(recomputing);
  if (!second) co_return std::unexpected(second.error());
  if (second->diff.checksum != params.diffChecksum) co_return stale_answer(params.diffChecksum);
  co_return out;
}

// Refuses step by step before anything is changed: the chat must exist, belong to this device and
// have a folder, that folder must still be the checkout the client named, and no chat in the same
// checkout may have an active agent. The expected checksum is not compared here but passed on to
// the discard.
asio::awaitable<Handled<DiscardResult>> discard_working_tree(
    DiffHandles handles, rpc_types::DiscardWorkingTreeParams params) {
  auto chat = read_chat(handles, params.chatId);
  if (!chat) co_return failed(Kind::ChatNotFound);
  if (chat->device_id != handles.device_id) co_return failed(Kind::ChatElsewhere);
  if (!chat->cwd) co_return failed(Kind::ChatWithoutCheckout);
  // Each chat's folder as its runs name it: an agent working in "~/project" works in the
  // checkout under the home folder.
  auto folder_of = [&handles](const std::string& stored) {
    // Without a service the stored folder is used as it is; such a call can still report an
    // earlier error but is refused before the discard.
    return handles.service ? handles.service->chat_folder(stored) : stored;
  };
  auto resolving = repos::resolve_checkout(handles.device_id, folder_of(*chat->cwd));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(resolved.error());
  if (resolved->checkout_id != params.checkoutId) co_return failed(Kind::ChatCheckoutChanged);
  // The rows are a copy taken under the lock, which is already released, so resolving folders in
  // the loop does not hold the registry. The requesting chat is not left out: its own agent blocks
  // the discard too.
  for (const auto& row : all_chats(handles)) {
    if (row.device_id != handles.device_id) continue;
    // A matching recorded id spares a resolve. A missing or different id is not trusted as a no:
    // the folder is resolved as well, so a chat whose recorded id is out of date still counts. A
    // folder that does not resolve counts as elsewhere.
    bool same = row.checkout_id && *row.checkout_id == resolved->checkout_id;
    if (!same && row.cwd) {
      auto other_resolving = repos::resolve_checkout(handles.device_id, folder_of(*row.cwd));
      auto other = co_await std::move(other_resolving);
      same = other && other->checkout_id == resolved->checkout_id;
    }
    if (same && handles.agent_active && handles.agent_active(row.id))
      co_return failed(Kind::AgentActive);
  }
  if (!handles.service) co_return failed(Kind::DiscardNoService);
  // May be empty for a checkout the service has no entry for; run_discard then works from the root
  // alone.
  auto entry = handles.service->checkout(resolved->checkout_id);
  auto state = std::make_shared<DiscardState>(handles.service->executor());
  // The discard is a task of its own: a client that stops waiting does not cut it short.
  auto task = handles.service->discards.spawn(
      run_discard(handles.service, entry, resolved->root, params.expectedChecksum, state),
      "diff-sync discard");
  // No task was started, so nothing would ever fill `state`; answering now keeps the wait below
  // from lasting forever.
  if (task == 0) co_return failed(Kind::DiscardStopping);
  while (!state->result) co_await state->done.wait();
  auto result = std::move(*state->result);
  if (!result) co_return failed(result.error());
  co_return DiscardResult{true, result->checksum};
}

}  // namespace rovedizi::diff_sync
