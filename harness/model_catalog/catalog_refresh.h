#pragma once

// The shared catalog refresh of the adapters that ask their agent program for models: an
// in-memory state per harness keyed by the discovery context's fingerprint, a back-off (60 s
// after a success, 10 or 60 s after a failure) unless forced, coalescing of concurrent callers
// (the state is locked for the whole refresh), up to three attempts within one time limit, and
// failure codes that decide retries and whether the old catalog is kept.
//
// Engine-thread use: the state's lock is asynchronous and held across the discovery.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "harness/harness.h"
#include "util/notifier.h"

namespace rovedizi::harness::model_catalog {

using Clock = std::chrono::steady_clock;

struct CatalogFailure {
  DiscoveryFailureKind code = DiscoveryFailureKind::Failed;
  std::string message;
  bool operator==(const CatalogFailure&) const = default;
};

// "model discovery <word>: <message>".
std::string failure_text(const CatalogFailure& failure);
HarnessError failure_error(const CatalogFailure& failure);
CatalogFailure failure_from_error(const HarnessError& error);
bool is_rate_limit_or_auth(std::string_view message);
// Whether a failure of this kind stays until the user acts (a missing program, a sign-in), so
// retrying at once cannot mend it.
bool is_terminal_failure(DiscoveryFailureKind code);
// Logs "Model discovery binary" with the context's path and version ("unknown" when absent).
void log_binary(const ModelDiscoveryContext& context);

// One harness's catalog state, created with the harness and owned by it. The fields are
// read and written only by `refresh` while it holds the state's lock.
struct CatalogState {
  explicit CatalogState(boost::asio::any_io_executor executor) : unlocked(std::move(executor)) {}

  bool locked = false;
  util::Notifier unlocked;
  std::optional<std::vector<Model>> models;
  std::optional<CatalogFailure> last_failure;
  std::optional<Clock::time_point> retry_after;
  std::optional<Clock::time_point> refreshed_at;
  // The fingerprint the fields above hold for (compared whole, which is what comparing its
  // digest decides).
  std::optional<std::string> context_fingerprint;
};

// One discovery attempt, given the deadline of the whole refresh. At the deadline the attempt
// is cancelled (its awaited operations end with operation_aborted) and its children must end
// with it; an answer that arrives after the deadline counts as a time-out.
using DiscoveryStep =
    std::function<boost::asio::awaitable<HarnessResult<std::vector<Model>>>(Clock::time_point)>;
// The adapter's discovery context: its error when it cannot be computed, none when the adapter
// keeps none (its catalog then goes by an empty fingerprint).
using ContextFn = std::function<HarnessResult<std::optional<ModelDiscoveryContext>>()>;

// The refresh. `check_context_first` is false only for the family that skips the early
// context check.
boost::asio::awaitable<HarnessResult<ModelCatalog>> refresh(CatalogState& state, ContextFn context,
                                                            bool force, bool check_context_first,
                                                            Clock::duration time_limit,
                                                            DiscoveryStep step);

}  // namespace rovedizi::harness::model_catalog
