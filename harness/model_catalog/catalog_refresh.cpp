/*
 * Runs one model discovery at a time per CatalogState and decides what each caller gets: a live
 * catalog, the kept one or an error. Under the state's lock, refresh compares the context's
 * fingerprint, answers from memory where it may, and otherwise races discovery attempts against
 * one deadline. It computes the fingerprint again before storing the outcome, so a result is kept
 * only for the context it was started under. The failure helpers supply the codes and texts that
 * steer retries, back-off and whether old models survive.
 */
#include "harness/model_catalog/catalog_refresh.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <spdlog/spdlog.h>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "util/ascii.h"
#include "util/blocking.h"

namespace rovedizi::harness::model_catalog {
namespace {

constexpr auto kSuccessBackoff = std::chrono::seconds(60);
// The short wait follows ordinary failures such as a time-out; the long one follows terminal
// failures and rate-limit or sign-in messages.
constexpr auto kShortBackoff = std::chrono::seconds(10);
constexpr auto kLongBackoff = std::chrono::seconds(60);
constexpr int kAttempts = 3;

// The context, taken on the blocking pool: it reads files and may run the program.
boost::asio::awaitable<HarnessResult<std::optional<ModelDiscoveryContext>>> context_of(
    ContextFn context) {
  co_return co_await util::run_blocking(context);
}

// The context's fingerprint (empty for none), or the error computing it.
boost::asio::awaitable<HarnessResult<std::string>> fingerprint_of(ContextFn context) {
  auto c = co_await context_of(std::move(context));
  if (!c) co_return std::unexpected(std::move(c.error()));
  co_return *c ? (*c)->fingerprint : std::string();
}

HarnessResult<ModelCatalog> read_state(const CatalogState& state) {
  // Kept models win over a recorded failure, so a failed refresh that retained its catalog still
  // answers with it as "cache"; the failure reaches the caller only when there are no models.
  if (state.models) return ModelCatalog{*state.models, "cache"};
  return std::unexpected(failure_error(
      state.last_failure.value_or(CatalogFailure{DiscoveryFailureKind::Failed, "no catalog"})));
}

// Holds the state's lock for one scope.
class StateLock {
 public:
  // Does not take the lock: the caller must have set the flag already. The destructor releases it
  // on each way out, early error returns included.
  explicit StateLock(CatalogState& state) : state_(state) {}
  StateLock(const StateLock&) = delete;
  ~StateLock() {
    // The flag is cleared before the wake-up so that a woken waiter finds the lock free.
    state_.locked = false;
    state_.unlocked.notify_all();
  }

 private:
  CatalogState& state_;
};

}  // namespace

std::string failure_text(const CatalogFailure& failure) {
  return "model discovery " + std::string(discovery_failure_word(failure.code)) + ": " +
         failure.message;
}

HarnessError failure_error(const CatalogFailure& failure) {
  return HarnessError::model_discovery(failure.code, failure.message);
}

CatalogFailure failure_from_error(const HarnessError& error) {
  // A discovery error keeps its own kind and message; others are classified and carry their full
  // text.
  if (const auto* d = error.as<HarnessError::ModelDiscovery>()) return {d->kind, d->message};
  return {classify_discovery_error(error), error.to_string()};
}

bool is_rate_limit_or_auth(std::string_view message) {
  static constexpr std::array<std::string_view, 10> kMarks = {
      "rate limit",      "rate-limit",    "429",
      "unauthenticated", "unauthorized",  "not authenticated",
      "isn't signed in", "auth_required", "401",
      "api key"};
  // Only the message is lowered, so the marks themselves must be written in lower case.
  const std::string lower = util::ascii_lower(message);
  return std::any_of(kMarks.begin(), kMarks.end(),
                     [&](std::string_view mark) { return lower.find(mark) != std::string::npos; });
}

bool is_terminal_failure(DiscoveryFailureKind code) {
  return code == DiscoveryFailureKind::MissingExecutable ||
         code == DiscoveryFailureKind::AuthRequired;
}

void log_binary(const ModelDiscoveryContext& context) {
  spdlog::info("Model discovery binary (binary_path={}, binary_version={})", context.binary_path,
               context.binary_version.value_or("unknown"));
}

boost::asio::awaitable<HarnessResult<ModelCatalog>> refresh(CatalogState& state, ContextFn context,
                                                            bool force, bool check_context_first,
                                                            Clock::duration time_limit,
                                                            DiscoveryStep step) {
  using namespace boost::asio::experimental::awaitable_operators;
  // This check runs before the lock, so a context error returns without waiting for a running
  // refresh and leaves the state alone.
  if (check_context_first) {
    auto c = co_await context_of(context);
    if (!c) co_return std::unexpected(std::move(c.error()));
    if (*c) log_binary(**c);
  }
  // Taken before waiting for the lock, so that a caller who waited can recognise a refresh that
  // finished meanwhile. If one starts at 0 s and ends at 3 s, a caller from 1 s sees 3 >= 1 and
  // shares its outcome, even when forced.
  auto started = Clock::now();
  while (state.locked) co_await state.unlocked.wait();
  // Nothing suspends between the loop's last test and this line, so on the engine thread two woken
  // waiters cannot both get through.
  state.locked = true;
  StateLock lock(state);

  auto computed = co_await fingerprint_of(context);
  if (!computed) co_return std::unexpected(std::move(computed.error()));
  const std::string fingerprint = std::move(*computed);
  // Models, failure and back-off belong to one fingerprint. They must be cleared before the test
  // below, or a new context would be answered with the old one's result.
  if (state.context_fingerprint != fingerprint) {
    state.models.reset();
    state.last_failure.reset();
    state.retry_after.reset();
    state.refreshed_at.reset();
    state.context_fingerprint = fingerprint;
  }
  if ((state.refreshed_at && *state.refreshed_at >= started) ||
      (!force && state.retry_after && Clock::now() < *state.retry_after)) {
    co_return read_state(state);
  }

  // Counted from here, so time spent waiting for the lock does not shorten the discovery; all
  // attempts and pauses share it.
  auto deadline = Clock::now() + time_limit;
  std::optional<std::vector<Model>> found;
  CatalogFailure failure{DiscoveryFailureKind::Failed, ""};
  auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer pause(executor);
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    if (attempt > 0) {
      // The pause is 250 ms before the second attempt and 500 ms before the third; one that would
      // reach the deadline ends the refresh as a time-out without sleeping.
      auto wait_until = Clock::now() + std::chrono::milliseconds(250 * attempt);
      if (wait_until >= deadline) {
        failure = {DiscoveryFailureKind::Timeout, "Harness model discovery timed out"};
        break;
      }
      pause.expires_at(wait_until);
      co_await pause.async_wait(boost::asio::use_awaitable);
    }
    // The limit abandons the attempt in progress: the step is cancelled and its children end
    // with it.
    auto stepping = step(deadline);
    boost::asio::steady_timer limit(executor, deadline);
    auto raced = co_await (std::move(stepping) || limit.async_wait(boost::asio::use_awaitable));
    // Index 1 means the timer won; the clock test also turns away a step that finished just after
    // the deadline.
    if (raced.index() == 1 || Clock::now() > deadline) {
      failure = {DiscoveryFailureKind::Timeout, "Harness model discovery timed out"};
      break;
    }
    auto result = std::get<0>(std::move(raced));
    if (result && !result->empty()) {
      found = std::move(*result);
      break;
    }
    failure = result ? CatalogFailure{DiscoveryFailureKind::Failed,
                                      "Harness returned an empty model catalog"}
                     : failure_from_error(result.error());
    // Trying again at once would not help with these failures, so the remaining attempts are given
    // up.
    if (is_terminal_failure(failure.code) || is_rate_limit_or_auth(failure.message)) break;
  }

  // A context that can no longer be computed drops this outcome and leaves the state as it was.
  auto after = co_await fingerprint_of(context);
  if (!after) co_return std::unexpected(std::move(after.error()));
  // The result may belong to the earlier context, so neither it nor a back-off is recorded, and
  // the next caller starts afresh.
  if (*after != fingerprint) {
    state.models.reset();
    state.last_failure.reset();
    state.retry_after.reset();
    state.refreshed_at.reset();
    state.context_fingerprint.reset();
    co_return std::unexpected(
        HarnessError::protocol("Harness credentials changed during model discovery; retry"));
  }
  auto now = Clock::now();
  // Set after failures too, so callers who waited share the failure instead of each running
  // discovery again.
  state.refreshed_at = now;
  if (found) {
    state.models = *found;
    state.last_failure.reset();
    state.retry_after = now + kSuccessBackoff;
    co_return ModelCatalog{std::move(*found), "live"};
  }
  // Other failures, rate limits among them, keep the old models for read_state to serve.
  if (is_terminal_failure(failure.code)) state.models.reset();
  spdlog::warn("Harness model refresh failed (code={}, error={}, retaining_catalog={})",
               discovery_failure_word(failure.code), failure.message, state.models.has_value());
  bool long_backoff = is_terminal_failure(failure.code) || is_rate_limit_or_auth(failure.message);
  state.retry_after = now + (long_backoff ? Clock::duration(kLongBackoff) : kShortBackoff);
  state.last_failure = failure;
  co_return read_state(state);
}

}  // namespace rovedizi::harness::model_catalog
