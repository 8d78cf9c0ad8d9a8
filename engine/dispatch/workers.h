// Named worker threads for blocking handler work (folder listings, searches, the worktree
// folder check). Each family has a fixed thread name and a cap on how many of its threads run
// at once; work beyond the cap waits in the family's queue. A caller waits at most its time
// limit (6 s), counted from its call, queue time included; a job still running then finishes
// on its own and its result is dropped, and one still queued is never run.
//
// Thread-safe: jobs run on the family's threads; results come back through the caller's
// executor. A thread that found no more work ends and is joined on the blocking pool at the
// family's next submit; a family joins the rest when it is destroyed, after their jobs end.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
#include <vector>

#include "engine/error/engine_error.h"
#include "util/named_thread.h"

namespace rovedizi::dispatch {

using WorkerResult = std::expected<boost::json::value, engine::EngineError>;
using WorkerJob = std::function<WorkerResult()>;

// What a worker runs for; each use has its own texts for a worker that does not deliver.
enum class WorkerUse {
  FolderListing,
  DriveListing,
  FolderSearch,
  FileSearch,
  DesignAssetRead,
  DesignExportWrite,
  DesignCanvasWrite,
};

// A worker that did not deliver, shown with its use's texts (`to_string`): the limit passed,
// the job ended without a result (it threw), or no thread could be started (a folder listing
// then says the system's reason).
struct WorkerError {
  enum class Case { TimedOut, Exited, NotStarted };
  Case which;
  WorkerUse use;
  std::error_code start_error;  // NotStarted
};

std::string to_string(const WorkerError& error);

inline constexpr std::chrono::seconds kWorkerLimit(6);
inline constexpr std::size_t kWorkersPerFamily = 2;

class WorkerFamily {
 public:
  WorkerFamily(std::string thread_name, std::size_t cap = kWorkersPerFamily);
  ~WorkerFamily();
  WorkerFamily(const WorkerFamily&) = delete;
  WorkerFamily& operator=(const WorkerFamily&) = delete;

  const std::string& name() const { return name_; }
  // Queues `work`; starts a thread when fewer than the cap run. The system's reason when no
  // thread could be started and none runs to take the work.
  std::expected<void, std::error_code> submit(std::function<void()> work);
  // Threads of this family running now, and jobs waiting for one.
  std::size_t running() const;
  std::size_t queued() const;
  // Threads the family still holds: those running and those ended but not yet reaped (the next
  // submit hands ended ones to the blocking pool to be joined).
  std::size_t held() const;

 private:
  // Queues `work` and starts a thread when fewer than the cap run; the caller holds mutex_.
  std::expected<void, std::error_code> start_or_queue(std::function<void()> work);
  void work_loop(std::size_t id);

  const std::string name_;
  const std::size_t cap_;
  mutable std::mutex mutex_;
  std::deque<std::function<void()>> queue_;  // guarded by mutex_
  std::size_t running_ = 0;                  // guarded by mutex_
  bool stopping_ = false;                    // guarded by mutex_
  std::size_t next_id_ = 0;                  // guarded by mutex_
  // guarded by mutex_; each ended thread is joined once reaped, the rest by the destructor
  std::map<std::size_t, util::NamedThread> threads_;
  std::vector<std::size_t> ended_;  // guarded by mutex_: threads whose loop has returned
};

// Runs `job` on one of the family's threads and waits for its result under `limit`.
boost::asio::awaitable<WorkerResult> run_named_worker(
    std::shared_ptr<WorkerFamily> family, WorkerJob job, WorkerUse use,
    std::chrono::milliseconds limit = kWorkerLimit);

}  // namespace rovedizi::dispatch
