#include "engine/checkouts/workspace/service.h"

#include <vector>

#include "engine/checkouts/repos/repo_error.h"
#include "engine/checkouts/workspace/change_hub.h"
#include "engine/checkouts/workspace/search/search_service.h"
#include "util/blocking.h"

namespace rovedizi::workspace {

HandlerError HandlerError::of(HandlerRefusal refusal) {
  using R = HandlerRefusal;
  switch (refusal) {
    case R::TargetNotOne:
      return {HandlerErrorKind::InvalidRequest,
              "workspace target needs exactly one of chatId or spaceId", refusal};
    case R::CheckoutPathOnChat:
      return {HandlerErrorKind::InvalidRequest, "checkoutPath applies only to a space target",
              refusal};
    case R::SpaceNotFound:
      return {HandlerErrorKind::NotFound, "space not found", refusal};
    case R::SpaceElsewhere:
      return {HandlerErrorKind::Forbidden, "space belongs to another device", refusal};
    case R::NotACheckout:
      return {HandlerErrorKind::InvalidRequest, "checkoutPath is not a workspace checkout",
              refusal};
    case R::ChatNotFound:
      return {HandlerErrorKind::NotFound, "chat not found", refusal};
    case R::ChatElsewhere:
      return {HandlerErrorKind::Forbidden, "chat belongs to another device", refusal};
    case R::ChatWithoutFolder:
      return {HandlerErrorKind::NotFound, "chat has no workspace folder", refusal};
    case R::ChatSpaceNotFound:
      return {HandlerErrorKind::NotFound, "chat workspace space not found", refusal};
    case R::ChatSpaceElsewhere:
      return {HandlerErrorKind::Forbidden, "chat space belongs to another device", refusal};
    case R::ChatFolderNotCheckout:
      return {HandlerErrorKind::Forbidden, "chat folder is not a workspace checkout", refusal};
    case R::HomeUnavailable:
      return {HandlerErrorKind::NotFound, std::string(repos::kNoHomeDir), refusal};
    case R::ChatFolderNotAbsolute:
      return {HandlerErrorKind::InvalidRequest, "chat folder must be absolute", refusal};
    case R::ChatFolderNotDirectory:
      return {HandlerErrorKind::InvalidRequest, "chat folder is not a directory", refusal};
    case R::ImageTargetChanged:
      return {HandlerErrorKind::Forbidden, "Workspace changed before image read", refusal};
    case R::WriteHasNul:
      return {HandlerErrorKind::InvalidRequest, "write text must not contain NUL bytes", refusal};
    case R::WriteHasCarriageReturn:
      return {HandlerErrorKind::InvalidRequest, "write text must use normalized LF line endings",
              refusal};
    case R::NoExpectedHash:
      return {HandlerErrorKind::InvalidRequest, "expectedContentHash must not be empty", refusal};
    case R::WriteTooLarge:
      return {HandlerErrorKind::Refused, "write exceeds the 1048576-byte editable limit", refusal};
    case R::ChangedSinceOpened:
      return {HandlerErrorKind::Forbidden,
              "Workspace changed since this file was opened. Switch back to save your edits.",
              refusal};
    case R::ChangedWhileWaiting:
      return {HandlerErrorKind::Forbidden, "Workspace changed while waiting to save", refusal};
    case R::ShuttingDown:
      return {HandlerErrorKind::Internal, "workspace file service is shutting down", refusal};
  }
  return {HandlerErrorKind::Internal, "workspace call refused", refusal};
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
  while (self->writer_ || self->writers_waiting_ > 0) co_await self->notifier_.wait();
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
  auto key = std::pair{checkout_id, path};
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
