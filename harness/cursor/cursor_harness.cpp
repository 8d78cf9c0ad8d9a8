/*
 * Connects the Cursor shim to the engine's harness interface: it detects the install, fingerprints
 * what the model list depends on, caches listings and starts runs. A listing goes from
 * shim_command through list_models into cached_ and max_mode_, both guarded by cache_mutex_. Runs
 * take their option defaults from that cache when the fingerprint still matches, and list again
 * otherwise. File reads for the cache key go to the blocking pool, and the mutex is not held
 * across a co_await.
 */
#include "harness/cursor/cursor_harness.h"

#include <sys/stat.h>

#include <boost/json/parse.hpp>

#include "harness/cursor/catalog_source.h"
#include "harness/cursor/digest.h"
#include "harness/cursor/run.h"
#include "harness/executable/agent_finders.h"
#include "harness/settle_sessions.h"
#include "process/env_value.h"
#include "util/blocking.h"
#include "util/read_file.h"
#include "util/time.h"

extern char** environ;

namespace rovedizi::harness::cursor {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

namespace {

std::vector<std::string> environment_names() {
  std::vector<std::string> names;
  // An entry without '=' is kept whole, since substr takes the rest of the text when find returns
  // npos.
  for (char** entry = environ; entry && *entry; ++entry) {
    std::string_view text(*entry);
    names.emplace_back(text.substr(0, text.find('=')));
  }
  return names;
}

}  // namespace

bool allows_unasked_tools(const RunConfig& config) {
  return config.bypass_permissions || config.sandbox == SandboxMode::DangerFullAccess;
}

CursorHarness::CursorHarness(asio::any_io_executor executor, CursorSettings settings)
    : FamilyHarness(family_traits()),
      executor_(executor),
      settings_(std::move(settings)),
      tasks_(executor),
      catalog_(executor) {}

CursorHarness::~CursorHarness() = default;

bool cursor_installed(const util::EnvLookup& env) {
  if (cursor::agent_executable()) return true;
  if (process::env_nonempty(env, "CURSOR_API_KEY")) return true;
  // With the error code, a missing or unreachable folder counts as not installed instead of
  // throwing.
  std::error_code ec;
  return fs::is_regular_file(fs::path(home_dir()) / ".cursor" / "sdk" / "auth.json", ec);
}

bool CursorHarness::is_installed() const {
  return cursor_installed(settings_.env);
}

std::optional<fs::path> CursorHarness::executable_path() const {
  return cursor::agent_executable();
}

// A new working directory needs a new shim: steer_line can send a changed model and options to a
// running one, but it has no field for the directory.
bool CursorHarness::can_apply_live(const RunConfig& current, const RunConfig& next) const {
  return current.cwd == next.cwd;
}

// Everything that could change the model list is folded into one digest, so a change in any of it
// gives a new fingerprint.
HarnessResult<ModelDiscoveryContext> cursor_discovery_context(
    const util::EnvLookup& env, const fs::path& home, std::int64_t now_ms,
    const std::vector<std::string>& names) {
  auto overriding = env("CURSOR_SDK_SHIM_EXECUTABLE");
  std::string identity =
      overriding ? *overriding : std::string(kSdkPackage) + "@" + std::string(kSdkVersion);
  std::string pin = executable::shim_sdk_pin(env);
  std::optional<std::string> stamp;
  {
    std::error_code ec;
    // When the identity names an existing file, its resolved path replaces it and its time and
    // size are stamped, so a shim edited in place gets a new fingerprint. A file of 2048 bytes
    // changed at 100 s and 5 ns gives "100.5:2048".
    if (!identity.empty() && fs::exists(identity, ec)) {
      auto canonical = fs::canonical(identity, ec);
      if (!ec) identity = canonical.string();
      struct stat st {};
      if (::stat(identity.c_str(), &st) == 0)
        stamp = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + ":" +
                std::to_string(st.st_size);
    }
  }
  std::string key;
  auto read = util::read_file(home / ".cursor" / "sdk" / "auth.json");
  if (read) {
    // A missing key file leaves the key empty, which is a valid state with its own fingerprint.
    // Any other read error ends the call, since the fingerprint would otherwise stand for a key
    // nobody read.
    key = std::move(*read);
  } else if (read.error() != std::errc::no_such_file_or_directory) {
    return std::unexpected(HarnessError::io(read.error()));
  }
  bool expired = false;
  {
    boost::system::error_code ec;
    auto parsed = json::parse(key, ec);
    if (!ec && parsed.is_object()) {
      const auto* at = parsed.as_object().if_contains("apiKeyExpiresAtMs");
      std::optional<std::int64_t> expiry;
      if (at && at->is_int64() && at->get_int64() >= 0) expiry = at->get_int64();
      if (at && at->is_uint64()) expiry = static_cast<std::int64_t>(at->get_uint64());
      // The expiry moment itself counts as expired: with an expiry of 1000, 999 is still valid and
      // 1000 is not. A key file that is not a JSON object, or has no expiry, is treated as not
      // expired.
      expired = expiry && now_ms >= *expiry;
    }
  }
  std::string inner = key;
  // This byte changes the fingerprint when the key runs out, although the file's text stays the
  // same.
  inner.push_back(expired ? '\1' : '\0');
  std::vector<std::string> sorted;
  for (const auto& name : names)
    if (name.size() >= 7 && name.starts_with("CURSOR_")) sorted.push_back(name);
  // Sorted and without duplicates, so the order of the environment does not affect the
  // fingerprint.
  std::sort(sorted.begin(), sorted.end());
  sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
  for (const auto& name : sorted) {
    auto value = env(name);
    // An unset variable adds nothing, while one set to an empty value still adds its name and two
    // NUL bytes, so the two states differ. The NULs keep a name and its value from running
    // together.
    if (!value) continue;
    inner += name;
    inner.push_back('\0');
    inner += *value;
    inner.push_back('\0');
  }
  std::string outer = sha256(inner) + identity + pin;
  if (stamp) outer += *stamp;
  ModelDiscoveryContext context;
  context.fingerprint = sha256_hex(outer);
  context.binary_path = identity;
  context.binary_version = pin;
  return context;
}

HarnessResult<std::optional<ModelDiscoveryContext>> CursorHarness::discovery_context() const {
  // Names come from the process environment and values through settings_.env, so a variable counts
  // only when both know it.
  auto context = cursor_discovery_context(settings_.env, fs::path(home_dir()), util::now_unix_ms(),
                                          environment_names());
  if (!context) return std::unexpected(std::move(context.error()));
  return std::move(*context);
}

asio::awaitable<std::optional<std::string>> CursorHarness::listing_key() const {
  auto job = [this] { return discovery_context(); };
  auto context = co_await util::run_blocking(job);
  // A context error becomes "no key" here; refresh_catalog reports that same error through its own
  // context callback.
  if (!context || !*context) co_return std::nullopt;
  co_return sha256((*context)->fingerprint);
}

asio::awaitable<HarnessResult<ShimCommand>> CursorHarness::shim_command() const {
  co_return co_await install_shim(settings_.env, settings_.installer);
}

asio::awaitable<HarnessResult<std::vector<Model>>> CursorHarness::discovery_step(
    model_catalog::Clock::time_point deadline) const {
  auto command = co_await shim_command();
  if (!command) co_return std::unexpected(command.error());
  // Two bounds apply: models_limit and the caller's deadline. With 15 s allowed but a deadline 12
  // s away, the listing ends after 12 s.
  auto listing = co_await list_models(*command, settings_.models_limit, deadline);
  if (!listing) co_return std::unexpected(listing.error());
  // Taken before the lock, because the mutex must not be held while the coroutine is suspended.
  auto key = co_await listing_key();
  std::lock_guard guard(cache_mutex_);
  if (listing->max_mode) max_mode_ = *listing->max_mode;
  // Without a key the listing is stored under an empty string, which no lookup matches:
  // catalog_for_run compares only keys it could take, and those are digests. The models are copied
  // here, so moving them out below leaves the cache intact.
  cached_.emplace(key.value_or(std::string()), listing->models);
  co_return std::move(listing->models);
}

asio::awaitable<HarnessResult<ModelCatalog>> CursorHarness::refresh_catalog(bool force) const {
  auto self = this;
  // The listing ends at the refresh's deadline: the refresh does not wait past its limit for a
  // shim that hangs, nor does that shim outlive it.
  model_catalog::DiscoveryStep step = [self](model_catalog::Clock::time_point deadline)
      -> asio::awaitable<HarnessResult<std::vector<Model>>> {
    co_return co_await self->discovery_step(deadline);
  };
  // The context's own failure (its key file unreadable) is the refresh's answer.
  model_catalog::ContextFn context = [self] { return self->discovery_context(); };
  co_return co_await model_catalog::refresh(catalog_, std::move(context), force, true,
                                            settings_.refresh_limit, std::move(step));
}

asio::awaitable<HarnessResult<std::vector<Model>>> CursorHarness::discover_models() const {
  auto refreshed = co_await refresh_catalog(false);
  if (!refreshed) co_return std::unexpected(refreshed.error());
  co_return std::move(refreshed->models);
}

bool CursorHarness::is_max_mode(const std::string& model) const {
  // Until a first listing succeeds the set is empty, and no model counts as Max Mode.
  std::lock_guard guard(cache_mutex_);
  return max_mode_.contains(model);
}

asio::awaitable<std::vector<Model>> CursorHarness::catalog_for_run() const {
  std::optional<std::vector<Model>> models;
  auto key = co_await listing_key();
  if (key) {
    // This lock ends with its block. discovery_step below locks the same non-recursive mutex, so
    // holding it any longer would deadlock.
    std::lock_guard guard(cache_mutex_);
    if (cached_ && cached_->first == *key) models = cached_->second;
  }
  if (!models) {
    auto listed = co_await discovery_step();
    // A failed listing gives an empty catalog instead of an error, so the caller goes on without
    // option defaults.
    models = listed ? std::move(*listed) : std::vector<Model>{};
  }
  std::lock_guard guard(cache_mutex_);
  // Only this copy is filtered; cached_ keeps the full list. With its entry gone,
  // fill_option_defaults finds no match for a Max Mode model and adds nothing to its options.
  std::erase_if(*models, [this](const Model& m) { return max_mode_.contains(m.id); });
  co_return std::move(*models);
}

asio::awaitable<HarnessResult<RunHandle>> CursorHarness::start_run(RunConfig config,
                                                                   RunContext context) const {
  // The run is given tasks_, the same tracker that live_runs counts and settle works on.
  co_return co_await start_cursor_run(*this, tasks_, std::move(config), std::move(context));
}

asio::awaitable<void> CursorHarness::settle(std::chrono::milliseconds limit) const {
  co_await settle_sessions(tasks_, limit, "cursor", "run(s)", std::chrono::seconds(10));
}

}  // namespace rovedizi::harness::cursor
