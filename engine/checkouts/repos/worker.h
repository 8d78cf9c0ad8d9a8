#pragma once

// Slow file-system work off the engine thread with a time limit: the body runs on a new
// detached thread with a fixed name (or on the blocking pool) and sends its one answer back;
// the caller waits at most the limit. A late answer is dropped; work a timed-out body already
// did is not undone, and a stuck thread is abandoned, never killed.

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace rovedizi::repos {

enum class RepoWorkerFailure {
  TimedOut,     // the limit passed first
  Exited,       // the body ended without an answer (it threw), or the wait was cancelled
  StartFailed,  // no thread could be started; `start_error` says why
};

struct RepoWorkerError {
  RepoWorkerFailure kind = RepoWorkerFailure::Exited;
  std::error_code start_error;
};

// Where the body runs: a new detached thread with this name (kept to 15 bytes by the kernel),
// or the blocking pool when empty.
// (A class with its own constructors, so that g++ 12 may build it inside a co_await.)
struct WorkerPlace {
  WorkerPlace() = default;
  explicit WorkerPlace(std::string name) : thread_name(std::move(name)) {}
  std::optional<std::string> thread_name;
};

namespace detail {
boost::asio::awaitable<std::optional<RepoWorkerError>> run_worker(
    WorkerPlace place, std::function<void()> body, std::optional<std::chrono::milliseconds> limit);
}  // namespace detail

// Runs `body` at `place` and answers its value, or why there is none. No limit waits for the
// answer however long it takes. The body must not touch engine-thread state.
template <class T>
boost::asio::awaitable<std::expected<T, RepoWorkerError>> run_on_worker(
    WorkerPlace place, std::function<T()> body, std::optional<std::chrono::milliseconds> limit) {
  auto answer = std::make_shared<std::optional<T>>();
  std::function<void()> work = [answer, body = std::move(body)] { answer->emplace(body()); };
  auto failure = co_await detail::run_worker(std::move(place), std::move(work), limit);
  if (failure) co_return std::unexpected(*failure);
  co_return std::move(**answer);
}

}  // namespace rovedizi::repos
