/*
 * Answers a model listing from a fresh discovery where possible, and otherwise from a file kept
 * per harness kind and context fingerprint. discover takes the context and hands it to
 * discover_under, which reads the file, spawns persist in the background and waits on an Outcome
 * shared with it. persist runs the discovery, checks that the context held still, writes or
 * removes the file and then publishes the result. The waiting side wakes on that or on a timer,
 * and takes the context again before it picks an answer. A context that moved is tried a second
 * time at most.
 */
#include "harness/model_catalog/catalog_store.h"

#include <string_view>

#include <spdlog/spdlog.h>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>

#include "harness/model_catalog/catalog_records.h"
#include "harness/model_catalog/catalog_refresh.h"
#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/notifier.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/time.h"
#include "util/uuid.h"

namespace rovedizi::harness::model_catalog {
namespace {

std::error_code store_file(const std::filesystem::path& path, const ModelDiscoveryContext& context,
                           const std::vector<Model>& models) {
  std::error_code ec;
  util::create_private_dirs(path.parent_path(), ec);
  if (ec) return ec;
  auto now = util::now_unix_ms();
  // The clock gives milliseconds and the file keeps whole seconds, so 1700000000123 is saved as
  // 1700000000. A negative clock value is stored as 0, because the cast to unsigned would turn it
  // into a huge number.
  Saved saved{1, now < 0 ? 0u : static_cast<std::uint64_t>(now / 1000), context.binary_version,
              models};
  std::string bytes = write_saved(saved);
  // Each write goes through a temporary of its own, so concurrent stores never share one.
  auto temporary = path;
  temporary.replace_extension(util::new_uuid() + ".partial");
  auto written = util::write_file_through(path, temporary, bytes, util::kPrivateFileMode);
  return written ? std::error_code() : written.error();
}

// The key reads files and may run the program, so it is taken on the blocking pool.
boost::asio::awaitable<HarnessResult<std::optional<ModelDiscoveryContext>>> context_of(
    std::shared_ptr<const Harness> harness) {
  auto take = [harness] { return harness->discovery_context(); };
  co_return co_await util::run_blocking(take);
}

boost::asio::awaitable<bool> context_unchanged(std::shared_ptr<const Harness> harness,
                                               std::string fingerprint) {
  // A context that cannot be taken, or is absent, counts as changed, so persist does not store
  // under a key it could not confirm.
  auto now = co_await context_of(std::move(harness));
  co_return now&&* now && (*now)->fingerprint == fingerprint;
}

constexpr std::string_view kContextChanged = "model discovery context changed; retry";

}  // namespace

struct CatalogStore::Attempt {
  // The answer; none when the key moved while the discovery ran.
  std::optional<HarnessResult<ModelCatalog>> answer;
  // The key after such a move; none when no key can be taken any more.
  std::optional<ModelDiscoveryContext> moved_to;
};

// Shared between the refresh task, the timer task and the waiting call, and freed by whichever
// lets go last. Writers set their flag before notifying, and the waiter tests the flags again
// after each wake-up.
struct CatalogStore::Outcome {
  explicit Outcome(boost::asio::any_io_executor executor) : changed(std::move(executor)) {}
  std::optional<HarnessResult<ModelCatalog>> result;
  bool waited_out = false;
  bool ended = false;  // the refresh task is gone, with or without a result
  util::Notifier changed;
};

CatalogStore::CatalogStore(boost::asio::any_io_executor executor, std::filesystem::path data_dir,
                           std::chrono::milliseconds cache_wait)
    : executor_(executor),
      data_dir_(std::move(data_dir)),
      cache_wait_(cache_wait),
      tasks_(executor) {}

std::filesystem::path CatalogStore::catalog_path(HarnessKind kind,
                                                 const std::string& fingerprint) const {
  return data_dir_ / "model-catalogs" / std::string(kind.wire_name()) / (fingerprint + ".json");
}

std::optional<std::vector<Model>> read_saved(const std::filesystem::path& path,
                                             const ModelDiscoveryContext& context) {
  auto text = util::read_file(path);
  if (!text) return std::nullopt;
  auto saved = read_saved_text(*text);
  // Two absent binary versions compare equal, so a harness that reports none can still use its
  // file, while a saved version does not match an absent one.
  if (!saved || saved->schema_version != 1 || saved->binary_version != context.binary_version ||
      saved->catalog.empty()) {
    return std::nullopt;
  }
  return std::move(saved->catalog);
}

boost::json::value models_json(const ModelCatalog& catalog) {
  boost::json::array out;
  for (const auto& m : catalog.models) out.push_back(model_json(m));
  return out;
}

boost::asio::awaitable<void> CatalogStore::persist(ModelDiscoveryContext context,
                                                   std::filesystem::path path,
                                                   std::shared_ptr<const Harness> harness,
                                                   std::shared_ptr<void> guard, bool force,
                                                   std::shared_ptr<Outcome> outcome) {
  // Marks the outcome ended however the task goes (an answer, an exception, a cancellation or
  // a task that never ran), so no caller waits on it for ever.
  struct EndOfRefresh {
    std::shared_ptr<Outcome> outcome;
    ~EndOfRefresh() {
      outcome->ended = true;
      outcome->changed.notify_all();
    }
  };
  EndOfRefresh end{outcome};
  auto result = co_await harness->refresh_catalog(force);
  bool unchanged = co_await context_unchanged(harness, context.fingerprint);
  // The key is checked before the result is looked at: a move discards even a good catalog, and
  // the file under the old key is neither written nor removed.
  if (!unchanged) {
    result = std::unexpected(HarnessError::protocol(std::string(kContextChanged)));
  } else if (!result) {
    auto failure = failure_from_error(result.error());
    spdlog::warn("Model discovery failed (code={}, error={})", discovery_failure_word(failure.code),
                 result.error().to_string());
    // After a terminal failure the saved catalog must not answer later calls, so its file goes.
    // Other failures leave it in place as a fallback.
    if (is_terminal_failure(failure.code)) {
      auto retire = [&path] {
        std::error_code ec;
        std::filesystem::remove(path, ec);
        return ec;
      };
      auto ec = co_await util::run_blocking(retire);
      if (ec && ec != std::errc::no_such_file_or_directory) {
        spdlog::warn("Could not retire model catalog (error={})", ec.message());
      }
    }
  } else if (!result->models.empty() && (result->source == "live" || result->source == "cache")) {
    // Reached for a non-empty catalog with one of these two sources; one marked static is not
    // saved and so cannot displace a discovered list.
    const bool live = result->source == "live";
    const auto& models = result->models;
    auto store = [&path, &context, &models, live]() -> std::error_code {
      // A catalog the harness served from its memory only fills a missing or stale file.
      if (!live && read_saved(path, context)) return {};
      return store_file(path, context, models);
    };
    if (auto ec = co_await util::run_blocking(store)) {
      spdlog::warn("Could not persist model catalog (error={})", ec.message());
    }
  }
  // Nobody is notified here. The waiter wakes when `end` is destroyed as the coroutine finishes,
  // which is after the file work and after this task's share of the guard is dropped.
  outcome->result = std::move(result);
  guard.reset();
}

boost::asio::awaitable<HarnessResult<ModelCatalog>> CatalogStore::discover(
    std::shared_ptr<const Harness> harness, std::shared_ptr<void> guard, bool force) {
  auto taken = co_await context_of(harness);
  if (!taken) {
    auto failure = failure_from_error(taken.error());
    spdlog::warn("Model discovery context unavailable (code={}, error={})",
                 discovery_failure_word(failure.code), taken.error().to_string());
    co_return std::unexpected(failure_error(failure));
  }
  auto& context = *taken;
  // Without a context there is no key to name a file by, so the harness is asked directly and the
  // cache wait does not apply.
  if (!context) co_return co_await harness->refresh_catalog(force);
  // An agent may write its own configuration on its first run (Pi creates its auth.json), which
  // moves the key under that very discovery; one more discovery under the new key answers.
  auto attempt = co_await discover_under(*context, harness, guard, force);
  if (!attempt.answer && attempt.moved_to) {
    attempt = co_await discover_under(std::move(*attempt.moved_to), harness, guard, force);
  }
  if (!attempt.answer) {
    co_return std::unexpected(HarnessError::protocol(std::string(kContextChanged)));
  }
  co_return std::move(*attempt.answer);
}

boost::asio::awaitable<CatalogStore::Attempt> CatalogStore::discover_under(
    ModelDiscoveryContext context, std::shared_ptr<const Harness> harness,
    std::shared_ptr<void> guard, bool force) {
  auto path = catalog_path(harness->kind(), context.fingerprint);
  auto read_cached = [&path, &context] { return read_saved(path, context); };
  // Read before the refresh is spawned, because persist may rewrite or remove the file; the copy
  // in memory stays usable as the fallback.
  auto cached = co_await util::run_blocking(read_cached);

  auto outcome = std::make_shared<Outcome>(executor_);
  // An id of 0 means that no task was started, so nothing else would set `ended` and the loop
  // below would not finish.
  if (tasks_.spawn(persist(context, path, harness, guard, force, outcome),
                   "model catalog refresh") == 0)
    outcome->ended = true;
  util::TaskTracker::TaskId timer_task = 0;
  // The timer is started only when there is a cached list to fall back on; without one the call
  // waits as long as the refresh takes.
  if (cached) {
    auto wait = cache_wait_;
    // Captures nothing and takes its data as parameters, which are copied into the coroutine
    // frame; captures would be lost with the closure at the end of this block.
    auto limit = [](std::shared_ptr<Outcome> o,
                    std::chrono::milliseconds ms) -> boost::asio::awaitable<void> {
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, ms);
      co_await timer.async_wait(boost::asio::use_awaitable);
      o->waited_out = true;
      o->changed.notify_all();
    };
    timer_task = tasks_.spawn(limit(outcome, wait), "model catalog wait");
  }
  while (!outcome->ended && !outcome->waited_out) co_await outcome->changed.wait();
  // Keeps a timer that lost the race from staying in the tracker, where wait_idle would wait for
  // it. The refresh is left to run on.
  if (timer_task != 0) tasks_.cancel_task(timer_task);

  // Needed even when the wait ran out, because persist may not have reached its own check yet and
  // the cached list belongs to the old key.
  auto taken_now = co_await context_of(harness);
  auto now = taken_now ? std::move(*taken_now) : std::nullopt;
  if (!now || now->fingerprint != context.fingerprint) co_return Attempt{std::nullopt, now};
  auto answered = [&](ModelCatalog catalog) -> Attempt {
    spdlog::info(
        "Model discovery (harness={}, source={}, binary_path={}, binary_version={}, "
        "model_count={})",
        harness->kind().wire_name(), catalog.source, context.binary_path,
        context.binary_version.value_or("unknown"), catalog.models.size());
    return Attempt{std::move(catalog), std::nullopt};
  };
  auto failed = [](HarnessError error) {
    return Attempt{HarnessResult<ModelCatalog>(std::unexpected(std::move(error))), std::nullopt};
  };
  std::string why =
      outcome->ended ? "the refresh ended without an answer" : "no answer within the wait";
  if (outcome->result) {
    auto& result = *outcome->result;
    if (result && !result->models.empty()) co_return answered(std::move(*result));
    if (!result) {
      auto failure = failure_from_error(result.error());
      // Terminal failures come before the cached list, so a signed-out Codex reports auth_required
      // even if a file was read. Claude Code is the exception when signed out and answers with its
      // built-in list.
      if (is_terminal_failure(failure.code)) {
        if (harness->kind() == HarnessKind::ClaudeCode &&
            failure.code == DiscoveryFailureKind::AuthRequired) {
          co_return answered(ModelCatalog{harness->builtin_models(), "static"});
        }
        co_return failed(failure_error(failure));
      }
      why = result.error().to_string();
    } else {
      why = "empty catalog";
    }
  }
  spdlog::warn("Model discovery unavailable (error={}, binary_path={}, binary_version={})", why,
               context.binary_path, context.binary_version.value_or("unknown"));
  if (cached) co_return answered(ModelCatalog{std::move(*cached), "cache"});
  auto builtin = harness->builtin_models();
  if (!builtin.empty()) co_return answered(ModelCatalog{std::move(builtin), "static"});
  co_return failed(HarnessError::protocol("model catalog unavailable; retry"));
}

}  // namespace rovedizi::harness::model_catalog
