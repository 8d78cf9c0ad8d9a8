/*
 * Serves the list, read, save, move and delete calls on workspace files as coroutines that push
 * blocking file work to a pool. A call resolves its target to a checkout id and a root, then hands
 * its job to run_worker, which turns exceptions into worker failures; listings, reads and saves go
 * through run_file_job, which also maps path errors. Saves hold the checkout's lock shared plus a
 * lock for their file, while moves and deletes hold the checkout's lock exclusively. Since the
 * first resolution is what names the lock, these calls resolve the target again once they hold it
 * and refuse if the answer differs. Jobs own copies of what they use, because they can outlive the
 * call that started them.
 */
#include "engine/checkouts/workspace/handlers.h"

#include <exception>

#include <boost/asio/post.hpp>

#include "engine/checkouts/workspace/change_hub.h"
#include "engine/checkouts/workspace/images.h"
#include "engine/checkouts/workspace/listing.h"
#include "engine/checkouts/workspace/mutations.h"
#include "engine/checkouts/workspace/reads.h"
#include "engine/checkouts/workspace/save.h"
#include "engine/checkouts/workspace/targets.h"
#include "util/blocking.h"

namespace rovedizi::workspace {

namespace asio = boost::asio;

namespace {

using Stage = WorkerFailure::Stage;

// Only a chat target can switch to absolute mode: "/tmp/a" on a chat gives true, while "tmp/a", or
// "/tmp/a" on a space target, gives false. The empty test has to come before front(), which is
// undefined on an empty string.
bool absolute_mode(const rpc_types::WorkspaceTarget& target, const std::string& path) {
  return target.chatId.has_value() && !path.empty() && path.front() == '/';
}

// Runs `job` on the pool; an exception it throws is the stage's worker failure.
template <class Job>
asio::awaitable<Handled<std::invoke_result_t<Job&>>> run_worker(Job job, Stage stage) {
  try {
    auto running = util::run_blocking(std::move(job));
    // The await belongs inside the try, since a job's exception surfaces here; returning the
    // awaitable to be awaited elsewhere would let it past the catch. Something thrown that is not
    // a std::exception still passes through.
    co_return co_await std::move(running);
  } catch (const std::exception& error) {
    co_return std::unexpected(HandlerError::failed(stage, error));
  }
}

// Runs a file job on the pool and answers its result, or its path error as the handler's.
template <class Job>
asio::awaitable<Handled<typename std::invoke_result_t<Job&>::value_type>> run_file_job(
    Job job, Stage stage) {
  auto running = run_worker(std::move(job), stage);
  auto ran = co_await std::move(running);
  // Two layers are opened in turn: the outer one holds a worker failure, the inner one the job's
  // own path error. Only when both hold a value does the double dereference below reach the
  // result.
  if (!ran) co_return std::unexpected(std::move(ran.error()));
  if (!*ran) co_return std::unexpected(from_path_error(std::move(ran->error())));
  co_return std::move(**ran);
}

// Io leaves the switch and ends at Internal, as does a value outside the enumerators. With no
// default case, a compiler that warns about unhandled enumerators will point here when a kind is
// added.
HandlerErrorKind handler_kind(PathErrorKind kind) {
  switch (kind) {
    case PathErrorKind::InvalidPath:
      return HandlerErrorKind::InvalidRequest;
    case PathErrorKind::Escaped:
      return HandlerErrorKind::Forbidden;
    case PathErrorKind::NotFound:
      return HandlerErrorKind::NotFound;
    case PathErrorKind::Unsupported:
      return HandlerErrorKind::Refused;
    case PathErrorKind::Io:
      break;
  }
  return HandlerErrorKind::Internal;
}

}  // namespace

HandlerError from_path_error(WorkspacePathError error) {
  // The kind is read before the error is moved: arguments are evaluated in no fixed order, so
  // reading it inside the call below could read an error already moved from.
  const auto kind = error.kind();
  return HandlerError::from(handler_kind(kind), std::move(error));
}

// The target is resolved before the directory is validated, so a call with both an unknown target
// and a bad path is answered with the target's error.
Handler<rpc_types::ListWorkspaceDirectoryResult> list_directory(
    WorkspaceFileServicePtr service, rpc_types::ListWorkspaceDirectoryRequest request,
    CancelFlag cancel) {
  RaiseOnExit raise{cancel};
  auto resolving = resolve_target(service, *request.target);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(resolved.error());
  const std::string directory = *request.directory;
  if (auto valid = validate_relative_path(directory, true); !valid)
    co_return std::unexpected(from_path_error(valid.error()));
  auto root = resolved->root;
  auto cursor = request.cursor ? std::optional<std::string>(*request.cursor) : std::nullopt;
  bool include_ignored = *request.includeIgnored;
  // Everything is captured by value, the flag's shared pointer included, because the job may still
  // be running on the pool after this coroutine's frame is gone.
  auto job = [root, directory, include_ignored, cursor, cancel] {
    return list_directory_page(root, directory, include_ignored, cursor, *cancel);
  };
  auto listing = run_file_job(job, Stage::DirectoryListing);
  auto page = co_await std::move(listing);
  if (page) {
    // The job knows the root but not the checkout id, so the id and the capabilities are added
    // here, on success only; an error is returned as it came.
    page->checkoutId = resolved->checkout_id;
    page->mutationCapabilities = rpc_types::MutationCapabilities{true, true};
  }
  co_return page;
}

namespace {

// Resolves the target, then runs `read(checkout_id, root, absolute)` on the pool: a read of the
// file `path` names, below the workspace or (a chat's path beginning with "/") absolute.
template <class Read>
Handler<typename std::invoke_result_t<Read&, const std::string&, const std::filesystem::path&,
                                      bool>::value_type>
read_on_target(WorkspaceFileServicePtr service, rpc_types::WorkspaceTarget target, std::string path,
               Stage stage, CancelFlag cancel, Read read) {
  RaiseOnExit raise{cancel};
  // Has to be computed before the next step moves the target away.
  const bool absolute = absolute_mode(target, path);
  auto resolving = resolve_target(service, std::move(target));
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(resolved.error());
  // The closure is not mutable, so `read` is const inside it: a callable passed to this function
  // needs a const call operator.
  auto job = [read = std::move(read), id = resolved->checkout_id, root = resolved->root, absolute] {
    return read(id, root, absolute);
  };
  auto reading = run_file_job(std::move(job), stage);
  co_return co_await std::move(reading);
}

}  // namespace

// This is no coroutine itself. It packs copies of the path and the flag into a callable and
// returns the awaitable of read_on_target, whose frame owns its arguments, so nothing refers to
// this function's request once it has returned.
Handler<rpc_types::ReadWorkspaceFileResult> read_workspace_file(
    WorkspaceFileServicePtr service, rpc_types::ReadWorkspaceFileRequest request,
    CancelFlag cancel) {
  auto read = [path = request.path, cancel](const std::string& id,
                                            const std::filesystem::path& root, bool absolute) {
    return read_requested_text(id, root, path, absolute, *cancel);
  };
  return read_on_target(std::move(service), std::move(*request.target), request.path,
                        Stage::FileRead, std::move(cancel), std::move(read));
}

Handler<rpc_types::ReadWorkspaceImageResult> read_workspace_image(
    WorkspaceFileServicePtr service, rpc_types::ReadWorkspaceImageRequest request,
    CancelFlag cancel) {
  ImageRequest image{request.path, static_cast<std::uint64_t>(request.offset.value),
                     request.expectedCheckoutId, std::nullopt};
  // Without a hash in the request the field stays empty, which keeps "nothing expected" apart from
  // an expected hash that happens to be an empty string.
  if (request.expectedContentHash) image.expected_content_hash = *request.expectedContentHash;
  auto read = [image = std::move(image)](const std::string& id, const std::filesystem::path& root,
                                         bool absolute) {
    return read_requested_image(id, root, image, absolute);
  };
  return read_on_target(std::move(service), std::move(*request.target), request.path,
                        Stage::ImageRead, std::move(cancel), std::move(read));
}

Handler<rpc_types::WriteWorkspaceFileResult> write_workspace_file(
    WorkspaceFileServicePtr service, rpc_types::WriteWorkspaceFileRequest request,
    CancelFlag cancel) {
  RaiseOnExit raise{cancel};
  const std::string& text = request.text;
  if (text.find('\0') != std::string::npos)
    co_return std::unexpected(HandlerError::of(HandlerRefusal::WriteHasNul));
  // Text must arrive with bare line feeds: a "\r\n" let through here would become "\r\r\n" in the
  // CR LF branch below.
  if (text.find('\r') != std::string::npos)
    co_return std::unexpected(HandlerError::of(HandlerRefusal::WriteHasCarriageReturn));
  if (request.expectedContentHash.empty())
    co_return std::unexpected(HandlerError::of(HandlerRefusal::NoExpectedHash));
  std::string bytes;
  if (request.encoding == rpc_types::SaveEncoding::utf8Bom) bytes = "\xEF\xBB\xBF";
  if (request.lineEnding == rpc_types::SaveLineEnding::crlf) {
    // Each line feed gets a carriage return in front of it, so "a\nb" becomes "a\r\nb", one byte
    // longer for every line.
    for (char c : text) {
      if (c == '\n') bytes += '\r';
      bytes += c;
    }
  } else {
    bytes += text;
  }
  // Measured on the encoded bytes, not the request's text: 1,048,574 letters plus the three-byte
  // mark make 1,048,577 and are refused, while 524,288 line feeds written as CR LF make exactly
  // 1,048,576 and pass.
  if (bytes.size() > kEditableLimit)
    co_return std::unexpected(HandlerError::of(HandlerRefusal::WriteTooLarge));
  // This first resolution finds out which checkout's lock to take. The target is copied, not
  // moved, because it is resolved again below.
  auto first_resolving = resolve_target(service, *request.target);
  auto first = co_await std::move(first_resolving);
  if (!first) co_return std::unexpected(first.error());
  // An empty expected id is a refusal, not a request to skip the check.
  if (request.expectedCheckoutId.empty() || request.expectedCheckoutId != first->checkout_id)
    co_return std::unexpected(HandlerError::of(HandlerRefusal::ChangedSinceOpened));
  // Taken shared, so saves in one checkout can overlap, while a move or delete, which takes it
  // exclusively, keeps them out and waits for them.
  auto checkout = service->checkout_lock(first->checkout_id);
  auto locking = AsyncRwLock::lock_shared(checkout);
  auto shared_guard = co_await std::move(locking);
  // The wait for the lock may have been long, and the target may name another folder by now.
  // Without this second look the save would hold the lock of one checkout for a target that has
  // moved to another.
  auto second_resolving = resolve_target(service, *request.target);
  auto second = co_await std::move(second_resolving);
  if (!second) co_return std::unexpected(second.error());
  if (second->checkout_id != first->checkout_id || second->root != first->root)
    co_return std::unexpected(HandlerError::of(HandlerRefusal::ChangedWhileWaiting));
  // The path is checked before it is used to pick a save lock.
  if (auto valid = validate_relative_path(request.path, false); !valid)
    co_return std::unexpected(from_path_error(valid.error()));
  // The lock order is checkout first, then file. Code that needs both should keep to it, or two
  // calls could wait for each other.
  auto file_lock = service->save_lock(second->checkout_id, request.path);
  auto file_locking = file_lock->lock();
  auto file_guard = co_await std::move(file_locking);
  // The job holds both guards until it ends, even after this call stopped waiting.
  auto guards = std::make_shared<std::pair<AsyncRwLock::Guard, util::AsyncMutex::Guard>>(
      std::move(shared_guard), std::move(file_guard));
  // The expected hash goes into the job so that it is compared while the file lock is held: of two
  // saves based on the same read, the later one then finds the file changed. Capturing file_lock
  // keeps the mutex itself alive as long as the job.
  auto job = [root = second->root, path = request.path, hash = request.expectedContentHash,
              bytes = std::move(bytes), cancel, guards,
              file_lock] { return write_file_atomically(root, path, hash, bytes, *cancel); };
  auto writing = run_file_job(std::move(job), Stage::FileWrite);
  co_return co_await std::move(writing);
}

namespace {

// The guards and refusals moves and deletes share: resolve, lock exclusively, resolve again.
struct LockedCheckout {
  // The second resolution's answer, the one made while the lock was held.
  ResolvedWorkspace resolved;
  // Shared so that a copyable job can carry it; the lock opens when the last copy is destroyed.
  std::shared_ptr<AsyncRwLock::Guard> guard;
};

// When a missing expected checkout id is refused: a delete refuses it before it resolves the
// target again, a move together with the other identity checks.
enum class MissingIdCheck { BeforeSecondResolution, WithIdentityChecks };

// Has three answers: an error when the target does not resolve, an empty optional when the
// checkout is not the expected one, and a value with the lock held. Callers have to tell the first
// two apart, since only the first is a HandlerError.
asio::awaitable<Handled<std::optional<LockedCheckout>>> lock_checkout(
    WorkspaceFileServicePtr service, rpc_types::WorkspaceTarget target,
    std::string expected_checkout_id, MissingIdCheck missing_id) {
  auto first_resolving = resolve_target(service, target);
  auto first = co_await std::move(first_resolving);
  if (!first) co_return std::unexpected(first.error());
  auto lock = service->checkout_lock(first->checkout_id);
  auto locking = AsyncRwLock::lock(lock);
  auto guard = std::make_shared<AsyncRwLock::Guard>(co_await std::move(locking));
  // Tested with the lock already held, so a delete without an id still waits its turn, and an
  // unknown target has already been answered with its own error. Returning drops the guard.
  if (missing_id == MissingIdCheck::BeforeSecondResolution && expected_checkout_id.empty())
    co_return std::optional<LockedCheckout>();
  auto second_resolving = resolve_target(service, target);
  auto second = co_await std::move(second_resolving);
  if (!second) co_return std::unexpected(second.error());
  // All three must agree. With "A" expected and resolved first but "B" resolved second, the call
  // is refused, and so it is when "B" was expected, because the lock held is that of "A".
  if (expected_checkout_id.empty() || second->checkout_id != first->checkout_id ||
      second->root != first->root || expected_checkout_id != second->checkout_id)
    co_return std::optional<LockedCheckout>();
  co_return std::optional<LockedCheckout>(LockedCheckout{std::move(*second), std::move(guard)});
}

// The worker hands what its outcome means to the change stream as soon as it has one, so the
// stream learns of a done move or delete even when its call is cancelled meanwhile. The hubs
// belong to the engine thread.
void publish_on_engine_thread(const WorkspaceFileServicePtr& service,
                              const std::string& checkout_id,
                              const rpc_types::WorkspaceMutationResult& outcome) {
  // The posted function owns copies of the service pointer, id and outcome, since the worker that
  // posted it may be finished before it runs.
  asio::post(service->executor(), [service, checkout_id, outcome] {
    publish_mutation_change(*service, checkout_id, outcome);
  });
}

// How a move or a delete goes under the lock: the identity check its lock takes, its answer when
// the checkout changed meanwhile, and what a failed worker says.
struct MutationSteps {
  MissingIdCheck missing_id;
  MutationRefusal::Case changed;
  Stage stage;
};

constexpr MutationSteps kMoveSteps{MissingIdCheck::WithIdentityChecks,
                                   MutationRefusal::Case::ChangedBeforeMove, Stage::Move};
constexpr MutationSteps kDeleteSteps{MissingIdCheck::BeforeSecondResolution,
                                     MutationRefusal::Case::ChangedBeforeDelete, Stage::Delete};

// The pool's work of a move or a delete: `change` made below `root`.
template <class Change>
using MutationWorker = WorkspaceMutationOutcome(const std::filesystem::path& root,
                                                const std::string& checkout_id,
                                                const Change& change,
                                                const std::atomic<bool>& cancel);

// Locks the checkout, then runs `worker` over `change` on the pool with the lock held until it
// ends; its outcome is published as soon as it is known.
template <class Change>
Handler<rpc_types::WorkspaceMutationResult> mutate_locked(WorkspaceFileServicePtr service,
                                                          rpc_types::WorkspaceTarget target,
                                                          std::string expected_checkout_id,
                                                          MutationSteps steps,
                                                          MutationWorker<Change>* worker,
                                                          Change change, CancelFlag cancel) {
  RaiseOnExit raise{cancel};
  auto locking =
      lock_checkout(service, std::move(target), std::move(expected_checkout_id), steps.missing_id);
  auto locked = co_await std::move(locking);
  if (!locked) co_return std::unexpected(locked.error());
  // A changed checkout is answered as a rejected result, not as a HandlerError. The operation id
  // is read here, before `change` is moved into the job.
  if (!*locked)
    co_return rpc_types::WorkspaceMutationResult(
        new_refusal(change.operation_id, MutationRefusal::of(steps.changed)));
  auto job = [root = (*locked)->resolved.root, id = (*locked)->resolved.checkout_id,
              guard = (*locked)->guard, change = std::move(change), worker, cancel, service] {
    auto outcome = worker(root, id, change, *cancel);
    // Reached only when the worker returns; if it throws, nothing is published and the call
    // answers a worker failure.
    publish_on_engine_thread(service, id, outcome);
    return outcome;
  };
  // Uses run_worker directly because the outcome already carries its refusals and has no path
  // error to unwrap. The job is copied, so this frame and the pool both own the guard, and the
  // lock stays held until both have let go.
  auto running = run_worker(job, steps.stage);
  co_return co_await std::move(running);
}

}  // namespace

Handler<rpc_types::WorkspaceMutationResult> move_workspace_entry(
    WorkspaceFileServicePtr service, rpc_types::MoveWorkspaceEntryRequest request,
    CancelFlag cancel) {
  MoveRequest move{std::move(request.operationId), std::move(request.sourcePath),
                   std::move(request.destinationPath), std::move(request.expectedSourceRevision),
                   request.expectedKind};
  // The change type is deduced from both the worker and the request, so pairing move_entry with
  // another request type does not compile.
  return mutate_locked(std::move(service), std::move(*request.target),
                       std::move(request.expectedCheckoutId), kMoveSteps, &move_entry,
                       std::move(move), std::move(cancel));
}

Handler<rpc_types::WorkspaceMutationResult> delete_workspace_entry(
    WorkspaceFileServicePtr service, rpc_types::DeleteWorkspaceEntryRequest request,
    CancelFlag cancel) {
  DeleteRequest del{std::move(request.operationId), std::move(request.path),
                    std::move(request.expectedSourceRevision), request.expectedKind,
                    request.recursive};
  return mutate_locked(std::move(service), std::move(*request.target),
                       std::move(request.expectedCheckoutId), kDeleteSteps, &delete_entry,
                       std::move(del), std::move(cancel));
}

}  // namespace rovedizi::workspace
