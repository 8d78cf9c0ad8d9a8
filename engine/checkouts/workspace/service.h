#pragma once

// The workspace file service: what every workspace file handler and change stream works from
// (this device's id, the data directory, the registry, the shutdown token) and the three
// tables the handlers share: the checkout locks, the per-file save locks and the change hubs.
//
// Engine-thread object: the handlers, the change streams and the watcher tasks run on its
// executor. The tables sit behind plain mutexes held only for a lookup. Built by the core
// assembly; `shutdown` (at the core's shutdown) cancels the token, ends every hub's watch and
// waits for the watcher tasks.

#include <chrono>
#include <cstddef>
#include <exception>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/error/kept_error.h"
#include "registry/registry.h"
#include "util/async_mutex.h"
#include "util/cancel_token.h"
#include "util/notifier.h"
#include "util/task_tracker.h"

namespace rovedizi::workspace {

enum class HandlerErrorKind { InvalidRequest, Forbidden, NotFound, Refused, Internal };

// The workspace handlers' fixed refusals, each with the kind it is answered as; their texts are
// written in one place (service.cpp).
enum class HandlerRefusal {
  TargetNotOne,            // InvalidRequest
  CheckoutPathOnChat,      // InvalidRequest
  SpaceNotFound,           // NotFound
  SpaceElsewhere,          // Forbidden
  NotACheckout,            // InvalidRequest
  ChatNotFound,            // NotFound
  ChatElsewhere,           // Forbidden
  ChatWithoutFolder,       // NotFound
  ChatSpaceNotFound,       // NotFound
  ChatSpaceElsewhere,      // Forbidden
  ChatFolderNotCheckout,   // Forbidden
  HomeUnavailable,         // NotFound
  ChatFolderNotAbsolute,   // InvalidRequest
  ChatFolderNotDirectory,  // InvalidRequest
  WriteHasNul,             // InvalidRequest
  WriteHasCarriageReturn,  // InvalidRequest
  NoExpectedHash,          // InvalidRequest
  WriteTooLarge,           // Refused
  ChangedSinceOpened,      // Forbidden
  ChangedWhileWaiting,     // Forbidden
  ShuttingDown,            // Internal
};

// The kind a refusal is answered as, and its fixed text.
HandlerErrorKind kind_of(HandlerRefusal refusal);
std::string to_string(HandlerRefusal refusal);

// A pool job that ended by an exception instead of its result: the stage that ran it and the
// exception's own text.
struct WorkerFailure {
  enum class Stage {
    DirectoryListing,  // "directory worker failed: <what>"
    FileRead,          // "file read worker failed: <what>"
    ImageRead,         // the exception's text alone
    FileWrite,         // "file write worker failed: <what>"
    Move,              // "move worker failed: <what>"
    Delete,            // "delete worker failed: <what>"
    Search,            // "search worker failed: <what>"
    WatchBudget,       // "watch budget worker failed: <what>"
  };
  Stage stage = Stage::DirectoryListing;
  std::string what;
};

std::string to_string(const WorkerFailure& failure);

// The failure of a workspace handler: InvalidRequest reaches the client as "bad params: " and
// the text, every other kind as the text alone. A fixed refusal names its case; any other
// failure (a path's, a search's, a repository's, a worker's) is held whole as its cause, shown
// by its type. Made only by `of`, `from` and `failed`: exactly one of `refusal` and `cause` is set.
class HandlerError {
 public:
  HandlerErrorKind kind = HandlerErrorKind::Internal;
  std::optional<HandlerRefusal> refusal;
  std::optional<engine::KeptError> cause;

  // The refusal with its kind.
  static HandlerError of(HandlerRefusal refusal) {
    return HandlerError(kind_of(refusal), refusal, std::nullopt);
  }
  // Another error, answered as `kind`.
  template <engine::ShownError E>
  static HandlerError from(HandlerErrorKind kind, E error) {
    return HandlerError(kind, std::nullopt, engine::KeptError(std::move(error)));
  }
  // A worker's exception, answered as Internal.
  static HandlerError failed(WorkerFailure::Stage stage, const std::exception& error);

 private:
  HandlerError(HandlerErrorKind kind, std::optional<HandlerRefusal> refusal,
               std::optional<engine::KeptError> cause)
      : kind(kind), refusal(refusal), cause(std::move(cause)) {}
};

// The refusal's text, or the cause's, as the call answers it.
inline std::string to_string(const HandlerError& error) {
  return error.cause ? error.cause->display() : to_string(*error.refusal);
}

// A workspace call whose time limit passed, each with the text the call answers.
enum class TimedOutCall {
  DirectoryListing,  // "workspace directory listing timed out"
  FileRead,          // "workspace file read timed out"
  ImageRead,         // "Workspace image read timed out"
  FileWrite,         // "workspace file write timed out"
  FileSearch,        // "workspace file search timed out"
  ContentSearch,     // "workspace content search timed out"
  SearchWarmUp,      // "workspace search warm-up timed out"
};

std::string to_string(TimedOutCall call);

template <class T>
using Handled = std::expected<T, HandlerError>;

// A folder a workspace request may touch and its identity.
struct ResolvedWorkspace {
  std::string checkout_id;
  std::filesystem::path root;
};

// A read-write lock for engine coroutines: the writer excludes every reader; readers share.
// Engine-thread use only.
class AsyncRwLock {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept
        : lock_(std::exchange(other.lock_, nullptr)), exclusive_(other.exclusive_) {}
    Guard& operator=(Guard&& other) noexcept {
      if (this != &other) {
        release();
        lock_ = std::exchange(other.lock_, nullptr);
        exclusive_ = other.exclusive_;
      }
      return *this;
    }
    ~Guard() { release(); }
    void release();

   private:
    friend class AsyncRwLock;
    Guard(std::shared_ptr<AsyncRwLock> lock, bool exclusive)
        : lock_(std::move(lock)), exclusive_(exclusive) {}
    std::shared_ptr<AsyncRwLock> lock_;
    bool exclusive_ = false;
  };

  explicit AsyncRwLock(boost::asio::any_io_executor executor) : notifier_(std::move(executor)) {}
  // Each guard keeps the lock alive.
  static boost::asio::awaitable<Guard> lock(std::shared_ptr<AsyncRwLock> self);
  static boost::asio::awaitable<Guard> lock_shared(std::shared_ptr<AsyncRwLock> self);

  // Whether a coroutine waits for the lock, and how many do.
  bool has_waiters() const { return waiting() > 0; }
  std::size_t waiting() const { return writers_waiting_ + readers_waiting_; }

 private:
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::size_t writers_waiting_ = 0;
  std::size_t readers_waiting_ = 0;
  util::Notifier notifier_;
};

struct WorkspaceWatchHub;

namespace search {
class WorkspaceSearch;
}

struct WorkspaceServiceConfig {
  std::string device_id;
  std::filesystem::path data_dir;  // holds "scratch"
  std::optional<std::string> home;
  std::optional<std::string> user_profile;  // USERPROFILE, the strict home folder's fallback
  // Stands in for the folder of a space registered by another device; absent: refused.
  std::optional<std::filesystem::path> fallback_root;
  std::shared_ptr<registry::SharedRegistry> registry;
  std::chrono::milliseconds repair_period{std::chrono::seconds(120)};
  // The change watchers' clock (tests run it ahead); empty: the steady clock.
  std::function<std::chrono::steady_clock::time_point()> watcher_clock;
  // The search service's reaper period (tests shorten it).
  std::chrono::milliseconds search_reaper_period{std::chrono::seconds(60)};
  std::size_t watch_budget = 8000;
};

class WorkspaceFileService : public std::enable_shared_from_this<WorkspaceFileService> {
 public:
  static std::shared_ptr<WorkspaceFileService> create(boost::asio::any_io_executor executor,
                                                      WorkspaceServiceConfig config);
  ~WorkspaceFileService();

  const WorkspaceServiceConfig& config() const { return config_; }
  const boost::asio::any_io_executor& executor() const { return executor_; }
  const util::CancelToken& shutdown_token() const { return shutdown_token_; }

  // The checkout's lock, made when nobody holds one; entries nobody holds are dropped first.
  std::shared_ptr<AsyncRwLock> checkout_lock(const std::string& checkout_id);
  // The file's save lock, likewise. Every spelling of one file ("d/a.txt", "d//a.txt",
  // "d/a.txt/") shares one lock, so two saves of the file never run side by side.
  std::shared_ptr<util::AsyncMutex> save_lock(const std::string& checkout_id,
                                              const std::string& path);

  // The change hubs by checkout id.
  std::mutex watch_hubs_mutex;
  std::map<std::string, std::shared_ptr<WorkspaceWatchHub>> watch_hubs;  // guarded by it

  // The search indexes (name and content search, the pickers). Shut down with this service.
  const std::shared_ptr<search::WorkspaceSearch>& search() const { return search_; }

  // Owns the hubs' watcher tasks.
  util::TaskTracker& tasks() { return tasks_; }

  // Cancels the token, takes every hub out of the table and ends its watch, then waits for the
  // watcher tasks and stops the search service (its threads joined on the pool). New streams
  // are refused from then on.
  boost::asio::awaitable<void> shutdown();

 private:
  WorkspaceFileService(boost::asio::any_io_executor executor, WorkspaceServiceConfig config);

  boost::asio::any_io_executor executor_;
  WorkspaceServiceConfig config_;
  util::CancelToken shutdown_token_;
  std::mutex locks_mutex_;
  std::map<std::string, std::weak_ptr<AsyncRwLock>> checkout_locks_;  // guarded by locks_mutex_
  std::map<std::pair<std::string, std::string>, std::weak_ptr<util::AsyncMutex>>
      save_locks_;  // guarded by locks_mutex_
  util::TaskTracker tasks_;
  std::shared_ptr<search::WorkspaceSearch> search_;
};

using WorkspaceFileServicePtr = std::shared_ptr<WorkspaceFileService>;

}  // namespace rovedizi::workspace
