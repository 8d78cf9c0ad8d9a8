#include "engine/dispatch/workers.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <optional>
#include <string_view>

#include "engine/dispatch/errors.h"
#include "util/blocking.h"
#include "util/notifier.h"

namespace rovedizi::dispatch {

namespace asio = boost::asio;

namespace {

constexpr std::size_t kStack = 2 * 1024 * 1024;

// What one call waits on; written on the engine thread only.
struct Delivery {
  explicit Delivery(asio::any_io_executor executor) : arrived(std::move(executor)) {}
  std::optional<WorkerResult> result;
  bool ended = false;  // the job ended without a result
  util::Notifier arrived;
};

asio::awaitable<bool> until_delivered(std::shared_ptr<Delivery> delivery) {
  while (!delivery->result && !delivery->ended) co_await delivery->arrived.wait();
  co_return true;
}

asio::awaitable<bool> until(asio::steady_timer::time_point deadline) {
  asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
  co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
  co_return false;
}

}  // namespace

WorkerFamily::WorkerFamily(std::string thread_name, std::size_t cap)
    : name_(std::move(thread_name)), cap_(cap == 0 ? 1 : cap) {}

WorkerFamily::~WorkerFamily() {
  std::map<std::size_t, util::NamedThread> threads;
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
    queue_.clear();
    threads = std::move(threads_);
  }
  for (auto& [id, thread] : threads) thread.join();
}

namespace {

// Each use's texts: when the limit passed, when the job ended without a result, when no thread
// could be started (the system's reason follows it where `start_reason` is set).
struct UseTexts {
  std::string_view timed_out;
  std::string_view exited;
  std::string_view not_started;
  bool start_reason = false;
};

UseTexts texts_of(WorkerUse use) {
  switch (use) {
    case WorkerUse::FolderListing:
      return {"folder listing timed out on the device", "folder listing worker exited",
              "folder listing failed: ", true};
    case WorkerUse::DriveListing:
      return {"drive listing timed out on the device", "drive listing worker exited",
              "drive listing worker exited"};
    case WorkerUse::FolderSearch:
      return {"folder search timed out", "folder search worker exited",
              "folder search worker exited"};
    case WorkerUse::FileSearch:
      return {"file search timed out", "file search worker exited", "file search worker exited"};
    case WorkerUse::DesignAssetRead:
      return {"design asset read timed out", "design asset read failed: worker exited",
              "design asset read failed: no worker thread"};
    case WorkerUse::DesignExportWrite:
      return {"design export write timed out", "design export write failed: worker exited",
              "design export write failed: no worker thread"};
    case WorkerUse::DesignCanvasWrite:
      return {"design canvas write timed out", "design canvas write failed: worker exited",
              "design canvas write failed: no worker thread"};
  }
  return texts_of(WorkerUse::FolderListing);
}

}  // namespace

std::string to_string(const WorkerError& error) {
  const UseTexts texts = texts_of(error.use);
  switch (error.which) {
    case WorkerError::Case::TimedOut:
      return std::string(texts.timed_out);
    case WorkerError::Case::Exited:
      return std::string(texts.exited);
    case WorkerError::Case::NotStarted:
      if (texts.start_reason) return std::string(texts.not_started) + error.start_error.message();
      return std::string(texts.not_started);
  }
  return std::string(texts.exited);
}

std::expected<void, std::error_code> WorkerFamily::submit(std::function<void()> work) {
  std::vector<util::NamedThread> ended;
  std::expected<void, std::error_code> queued;
  {
    std::lock_guard lock(mutex_);
    // An ended thread keeps its stack until it is joined: reap them, so a long-running engine
    // holds no more than the threads that run.
    for (std::size_t id : ended_) {
      auto node = threads_.extract(id);
      if (node) ended.push_back(std::move(node.mapped()));
    }
    ended_.clear();
    queued = start_or_queue(std::move(work));
  }
  if (!ended.empty()) {
    // They have left their loop; joining them waits only for their return, off this thread.
    asio::post(util::blocking_pool(), [threads = std::move(ended)]() mutable {
      for (auto& thread : threads) thread.join();
    });
  }
  return queued;
}

std::expected<void, std::error_code> WorkerFamily::start_or_queue(std::function<void()> work) {
  queue_.push_back(std::move(work));
  if (running_ >= cap_) return {};
  try {
    const std::size_t id = next_id_++;
    threads_.emplace(id, util::start_named_thread(name_, kStack, [this, id] { work_loop(id); }));
    ++running_;
  } catch (const std::system_error& e) {
    if (running_ == 0) {
      queue_.pop_back();
      return std::unexpected(e.code());
    }
  }
  return {};
}

void WorkerFamily::work_loop(std::size_t id) {
  for (;;) {
    std::function<void()> work;
    {
      std::lock_guard lock(mutex_);
      if (queue_.empty() || stopping_) {
        --running_;
        ended_.push_back(id);
        return;
      }
      work = std::move(queue_.front());
      queue_.pop_front();
    }
    work();
  }
}

std::size_t WorkerFamily::running() const {
  std::lock_guard lock(mutex_);
  return running_;
}

std::size_t WorkerFamily::queued() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::size_t WorkerFamily::held() const {
  std::lock_guard lock(mutex_);
  return threads_.size();
}

asio::awaitable<WorkerResult> run_named_worker(std::shared_ptr<WorkerFamily> family, WorkerJob job,
                                               WorkerUse use, std::chrono::milliseconds limit) {
  using asio::experimental::awaitable_operators::operator||;
  const auto deadline = asio::steady_timer::clock_type::now() + limit;
  const auto executor = co_await asio::this_coro::executor;
  auto delivery = std::make_shared<Delivery>(executor);
  // Raised when the caller stops waiting: a job still queued then never runs, so a thread freed
  // from a stuck volume does not go on with work nobody waits for.
  auto gave_up = std::make_shared<std::atomic<bool>>(false);
  // The job holds the delivery weakly only through the executor: a result that arrives after
  // the caller stopped waiting is dropped with the last reference.
  auto work = [job = std::move(job), delivery, executor, gave_up] {
    if (gave_up->load()) return;
    std::optional<WorkerResult> result;
    try {
      result = job();
    } catch (...) {
    }
    asio::post(executor, [delivery, result = std::move(result)]() mutable {
      if (result) {
        delivery->result = std::move(*result);
      } else {
        delivery->ended = true;
      }
      delivery->arrived.notify_all();
    });
  };
  if (auto submitted = family->submit(std::move(work)); !submitted) {
    co_return std::unexpected(
        EngineError::from(WorkerError{WorkerError::Case::NotStarted, use, submitted.error()}));
  }
  auto delivered = until_delivered(delivery);
  auto timed_out = until(deadline);
  co_await (std::move(delivered) || std::move(timed_out));
  if (delivery->result) co_return std::move(*delivery->result);
  gave_up->store(true);
  const auto which = delivery->ended ? WorkerError::Case::Exited : WorkerError::Case::TimedOut;
  co_return std::unexpected(EngineError::from(WorkerError{which, use, {}}));
}

}  // namespace rovedizi::dispatch
