#include "util/blocking.h"

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <thread>

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace rovedizi::util {
namespace {

// The jobs handed to the pool that have not yet let go of their caller's executor.
struct InFlight {
  std::mutex mutex;
  std::condition_variable idle;
  std::size_t count = 0;  // guarded by mutex
};

InFlight& in_flight() {
  // Never destroyed, like the pool: a worker may finish a job during static destruction.
  static auto* jobs = new InFlight;
  return *jobs;
}

void job_started() {
  auto& jobs = in_flight();
  std::lock_guard lock(jobs.mutex);
  ++jobs.count;
}

void job_finished() {
  auto& jobs = in_flight();
  std::lock_guard lock(jobs.mutex);
  if (--jobs.count == 0) jobs.idle.notify_all();
}

}  // namespace

boost::asio::thread_pool& blocking_pool() {
  // Deliberately never destroyed: joining at exit could wait forever on a stuck worker.
  static auto* pool =
      new boost::asio::thread_pool(std::max<std::size_t>(4, std::thread::hardware_concurrency()));
  return *pool;
}

bool wait_for_blocking_jobs(std::chrono::steady_clock::duration limit) {
  auto& jobs = in_flight();
  std::unique_lock lock(jobs.mutex);
  return jobs.idle.wait_for(lock, limit, [&jobs] { return jobs.count == 0; });
}

PoolShare::PoolShare(std::size_t limit) : limit_(std::max<std::size_t>(1, limit)) {}

void PoolShare::post(std::function<void()> job) {
  {
    std::lock_guard lock(mutex_);
    if (running_ >= limit_) {
      waiting_.push_back(std::move(job));
      return;
    }
    ++running_;
  }
  start(std::move(job));
}

void PoolShare::start(std::function<void()> job) {
  boost::asio::post(blocking_pool(), [this, job = std::move(job)] {
    job();
    std::function<void()> next;
    {
      std::lock_guard lock(mutex_);
      if (waiting_.empty()) {
        --running_;
        return;
      }
      // The slot passes to the next job, which queues behind what the pool already holds.
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    start(std::move(next));
  });
}

namespace detail {

boost::asio::awaitable<void> run_on_pool(std::function<void()> work) {
  return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, void()>(
      [](auto handler, std::function<void()> work) {
        // Keep the caller's executor busy while the work runs so its run loop does not end.
        auto home = boost::asio::prefer(boost::asio::get_associated_executor(handler),
                                        boost::asio::execution::outstanding_work.tracked);
        job_started();
        boost::asio::post(blocking_pool(), [handler = std::move(handler), work = std::move(work),
                                            home = std::move(home)]() mutable {
          work();
          {
            // The work-counting executor travels inside the completion and is let go on the
            // caller's own thread once the completion has run: the caller may end its run loop
            // and destroy its io_context as soon as the completion ran, so this thread must not
            // touch that io_context afterwards. It posts through an executor that counts no
            // work (whose destruction touches nothing).
            auto untracked =
                boost::asio::prefer(home, boost::asio::execution::outstanding_work.untracked);
            boost::asio::post(untracked,
                              [handler = std::move(handler), home = std::move(home)]() mutable {
                                auto keep = std::move(home);
                                std::move(handler)();
                              });
          }
          job_finished();
        });
      },
      boost::asio::use_awaitable, std::move(work));
}

}  // namespace detail
}  // namespace rovedizi::util
