#include "engine/checkouts/workspace/service.h"

#include <vector>

#include "engine/checkouts/repos/repo_error.h"
#include "engine/checkouts/workspace/change_hub.h"
#include "engine/checkouts/workspace/paths.h"
#include "engine/checkouts/workspace/search/search_service.h"
#include "util/blocking.h"

namespace rovedizi::workspace {

HandlerErrorKind kind_of(HandlerRefusal refusal) {
  using R = HandlerRefusal;
  switch (refusal) {
    case R::TargetNotOne:
    case R::CheckoutPathOnChat:
    case R::NotACheckout:
    case R::ChatFolderNotAbsolute:
    case R::ChatFolderNotDirectory:
    case R::WriteHasNul:
    case R::WriteHasCarriageReturn:
    case R::NoExpectedHash:
      return HandlerErrorKind::InvalidRequest;
    case R::SpaceElsewhere:
    case R::ChatElsewhere:
    case R::ChatSpaceElsewhere:
    case R::ChatFolderNotCheckout:
    case R::ChangedSinceOpened:
    case R::ChangedWhileWaiting:
      return HandlerErrorKind::Forbidden;
    case R::SpaceNotFound:
    case R::ChatNotFound:
    case R::ChatWithoutFolder:
    case R::ChatSpaceNotFound:
    case R::HomeUnavailable:
      return HandlerErrorKind::NotFound;
    case R::WriteTooLarge:
      return HandlerErrorKind::Refused;
    case R::ShuttingDown:
      return HandlerErrorKind::Internal;
  }
  return HandlerErrorKind::Internal;
}

std::string to_string(HandlerRefusal refusal) {
  using R = HandlerRefusal;
  switch (refusal) {
    case R::TargetNotOne:
      return "workspace target needs exactly one of chatId or spaceId";
    case R::CheckoutPathOnChat:
      return "checkoutPath applies only to a space target";
    case R::SpaceNotFound:
      return "space not found";
    case R::SpaceElsewhere:
      return "space belongs to another device";
    case R::NotACheckout:
      return "checkoutPath is not a workspace checkout";
    case R::ChatNotFound:
      return "chat not found";
    case R::ChatElsewhere:
      return "chat belongs to another device";
    case R::ChatWithoutFolder:
      return "chat has no workspace folder";
    case R::ChatSpaceNotFound:
      return "chat workspace space not found";
    case R::ChatSpaceElsewhere:
      return "chat space belongs to another device";
    case R::ChatFolderNotCheckout:
      return "chat folder is not a workspace checkout";
    case R::HomeUnavailable:
      return std::string(repos::kNoHomeDir);
    case R::ChatFolderNotAbsolute:
      return "chat folder must be absolute";
    case R::ChatFolderNotDirectory:
      return "chat folder is not a directory";
    case R::WriteHasNul:
      return "write text must not contain NUL bytes";
    case R::WriteHasCarriageReturn:
      return "write text must use normalized LF line endings";
    case R::NoExpectedHash:
      return "expectedContentHash must not be empty";
    case R::WriteTooLarge:
      return "write exceeds the 1048576-byte editable limit";
    case R::ChangedSinceOpened:
      return "Workspace changed since this file was opened. Switch back to save your edits.";
    case R::ChangedWhileWaiting:
      return "Workspace changed while waiting to save";
    case R::ShuttingDown:
      return "workspace file service is shutting down";
  }
  return "workspace call refused";
}

std::string to_string(const WorkerFailure& failure) {
  using S = WorkerFailure::Stage;
  switch (failure.stage) {
    case S::DirectoryListing:
      return "directory worker failed: " + failure.what;
    case S::FileRead:
      return "file read worker failed: " + failure.what;
    case S::ImageRead:
      return failure.what;
    case S::FileWrite:
      return "file write worker failed: " + failure.what;
    case S::Move:
      return "move worker failed: " + failure.what;
    case S::Delete:
      return "delete worker failed: " + failure.what;
    case S::Search:
      return "search worker failed: " + failure.what;
    case S::WatchBudget:
      break;
  }
  return "watch budget worker failed: " + failure.what;
}

HandlerError HandlerError::failed(WorkerFailure::Stage stage, const std::exception& error) {
  return from(HandlerErrorKind::Internal, WorkerFailure{stage, error.what()});
}

std::string to_string(TimedOutCall call) {
  switch (call) {
    case TimedOutCall::DirectoryListing:
      return "workspace directory listing timed out";
    case TimedOutCall::FileRead:
      return "workspace file read timed out";
    case TimedOutCall::ImageRead:
      return "Workspace image read timed out";
    case TimedOutCall::FileWrite:
      return "workspace file write timed out";
    case TimedOutCall::FileSearch:
      return "workspace file search timed out";
    case TimedOutCall::ContentSearch:
      return "workspace content search timed out";
    case TimedOutCall::SearchWarmUp:
      break;
  }
  return "workspace search warm-up timed out";
}

namespace asio = boost::asio;

void AsyncRwLock::Guard::release() {
  auto lock = std::move(lock_);
  if (!lock) return;
  if (exclusive_)
    lock->writer_ = false;
  else
    --lock->readers_;
  lock->notifier_.notify_all();
}

asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::lock(std::shared_ptr<AsyncRwLock> self) {
  ++self->writers_waiting_;
  struct Waiting {
    AsyncRwLock* lock;
    ~Waiting() { --lock->writers_waiting_; }
  } waiting{self.get()};
  while (self->writer_ || self->readers_ > 0) co_await self->notifier_.wait();
  self->writer_ = true;
  co_return Guard(self, true);
}

asio::awaitable<AsyncRwLock::Guard> AsyncRwLock::lock_shared(std::shared_ptr<AsyncRwLock> self) {
  // A waiting writer goes first, so a stream of saves cannot starve a move.
  struct Waiting {
    AsyncRwLock* lock;
    ~Waiting() { --lock->readers_waiting_; }
  };
  while (self->writer_ || self->writers_waiting_ > 0) {
    ++self->readers_waiting_;
    const Waiting waiting{self.get()};
    co_await self->notifier_.wait();
  }
  ++self->readers_;
  co_return Guard(self, false);
}

WorkspaceFileService::WorkspaceFileService(asio::any_io_executor executor,
                                           WorkspaceServiceConfig config)
    : executor_(executor), config_(std::move(config)), tasks_(executor) {
  search::WorkspaceSearchConfig search_config;
  if (config_.home && !config_.home->empty()) {
    std::error_code ec;
    auto home = std::filesystem::weakly_canonical(*config_.home, ec);
    search_config.home_root = ec ? std::filesystem::path(*config_.home) : home;
  }
  search_config.reaper_period = config_.search_reaper_period;
  search_ = std::make_shared<search::WorkspaceSearch>(std::move(search_config));
}

WorkspaceFileService::~WorkspaceFileService() = default;

std::shared_ptr<WorkspaceFileService> WorkspaceFileService::create(asio::any_io_executor executor,
                                                                   WorkspaceServiceConfig config) {
  return std::shared_ptr<WorkspaceFileService>(
      new WorkspaceFileService(std::move(executor), std::move(config)));
}

std::shared_ptr<AsyncRwLock> WorkspaceFileService::checkout_lock(const std::string& checkout_id) {
  std::lock_guard lock(locks_mutex_);
  std::erase_if(checkout_locks_, [](const auto& entry) { return entry.second.expired(); });
  if (auto found = checkout_locks_[checkout_id].lock()) return found;
  auto made = std::make_shared<AsyncRwLock>(executor_);
  checkout_locks_[checkout_id] = made;
  return made;
}

std::shared_ptr<util::AsyncMutex> WorkspaceFileService::save_lock(const std::string& checkout_id,
                                                                  const std::string& path) {
  std::lock_guard lock(locks_mutex_);
  std::erase_if(save_locks_, [](const auto& entry) { return entry.second.expired(); });
  auto key = std::pair{checkout_id, canonical_spelling(path)};
  if (auto found = save_locks_[key].lock()) return found;
  auto made = std::make_shared<util::AsyncMutex>(executor_);
  save_locks_[key] = made;
  return made;
}

asio::awaitable<void> WorkspaceFileService::shutdown() {
  shutdown_token_.cancel();
  std::vector<std::shared_ptr<WorkspaceWatchHub>> hubs;
  {
    std::lock_guard lock(watch_hubs_mutex);
    for (auto& [id, hub] : watch_hubs) hubs.push_back(std::move(hub));
    watch_hubs.clear();
  }
  for (const auto& hub : hubs) stop_hub(*hub);
  tasks_.close();
  co_await tasks_.wait();
  // Joining the search threads may wait for a scan to notice its cancel flag: off this thread.
  auto stop_search = [search = search_] { search->shutdown(); };
  co_await util::run_blocking(stop_search);
}

}  // namespace rovedizi::workspace
