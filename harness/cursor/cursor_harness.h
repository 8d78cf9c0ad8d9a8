#pragma once

// The Cursor adapter. Cursor's agent runs inside Node through the engine's own shim script
// (rovedizi-cursor-shim.mjs, written out beside the pinned @cursor/sdk by the install service),
// spoken to over JSON lines: one shim per run, driven by the frame loop (run.h). Models come
// from the shim's models mode, cached under a fingerprint of the SDK, the signed-in key and the
// CURSOR_* variables. The shim cannot ask before its tools run, so runs start only in chats
// that allow everything.

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <mutex>
#include <set>

#include "harness/cursor/shim_command.h"
#include "harness/cursor/traits.h"
#include "harness/family_harness.h"
#include "harness/harness.h"
#include "harness/model_catalog/catalog_refresh.h"
#include "util/task_tracker.h"

namespace rovedizi::harness::cursor {

struct CursorSettings {
  std::chrono::milliseconds exit_wait{2000};
  std::chrono::milliseconds kill_grace{3000};
  std::chrono::milliseconds stop_settle{12000};
  std::chrono::milliseconds silence{600000};
  std::chrono::milliseconds lock_wait{5000};
  std::chrono::milliseconds models_limit{15000};
  // How long one catalog refresh may take, its listings included.
  std::chrono::milliseconds refresh_limit{20000};
  // The managed SDK install; without it only CURSOR_SDK_SHIM_EXECUTABLE starts a shim.
  ShimInstaller installer;
  util::EnvLookup env = util::process_env();
};

inline constexpr std::string_view kFullAccessNeeded =
    "Cursor can't ask before it edits files or runs commands; give this chat full access to use "
    "Cursor.";

class CursorHarness : public FamilyHarness {
 public:
  CursorHarness(boost::asio::any_io_executor executor, CursorSettings settings = {});
  ~CursorHarness() override;

  bool is_installed() const override;
  std::optional<std::filesystem::path> executable_path() const override;
  bool reports_turn_end() const override { return true; }
  bool reports_continuation_end() const override { return true; }
  bool parks_between_turns() const override { return true; }
  bool can_apply_live(const RunConfig& current, const RunConfig& next) const override;
  boost::asio::awaitable<HarnessResult<std::vector<Model>>> discover_models() const override;
  HarnessResult<std::optional<ModelDiscoveryContext>> discovery_context() const override;
  boost::asio::awaitable<HarnessResult<ModelCatalog>> refresh_catalog(bool force) const override;
  boost::asio::awaitable<HarnessResult<RunHandle>> start_run(RunConfig config,
                                                             RunContext context) const override;
  boost::asio::awaitable<void> settle(std::chrono::milliseconds limit) const override;

  const CursorSettings& settings() const { return settings_; }
  // The command that starts a shim (the override or the managed install).
  boost::asio::awaitable<HarnessResult<ShimCommand>> shim_command() const;
  // The models a run fills its option defaults from: the cached catalog when its key matches
  // the discovery context, else a fresh listing, else none; Max Mode models left out.
  boost::asio::awaitable<std::vector<Model>> catalog_for_run() const;
  bool is_max_mode(const std::string& model) const;
  std::size_t live_runs() const { return tasks_.size(); }

 private:
  // One listing of the models, ended at `deadline` if it still runs then.
  boost::asio::awaitable<HarnessResult<std::vector<Model>>> discovery_step(
      model_catalog::Clock::time_point deadline = model_catalog::Clock::time_point::max()) const;
  // The key the listed models are cached under: a digest of the discovery key's fingerprint,
  // taken on the blocking pool since it reads the key file; none when it cannot be taken.
  boost::asio::awaitable<std::optional<std::string>> listing_key() const;

  boost::asio::any_io_executor executor_;
  CursorSettings settings_;
  mutable util::TaskTracker tasks_;
  mutable model_catalog::CatalogState catalog_;
  mutable std::mutex cache_mutex_;
  mutable std::optional<std::pair<std::string, std::vector<Model>>> cached_;  // key, models
  mutable std::set<std::string> max_mode_;
};

// The discovery fingerprint's inputs, read from `env` and `home`: the SDK identity, the key
// file, its expiry at `now_ms` and the CURSOR_* variables. Fails only when the key file exists
// but cannot be read.
HarnessResult<ModelDiscoveryContext> cursor_discovery_context(
    const util::EnvLookup& env, const std::filesystem::path& home, std::int64_t now_ms,
    const std::vector<std::string>& names);

// `cursor-agent` is found, CURSOR_API_KEY is set and not empty, or the SDK key file
// (~/.cursor/sdk/auth.json) exists. Blocking.
bool cursor_installed(const util::EnvLookup& env);

// True when the chat lets tools run unasked: full access or automatic approval.
bool allows_unasked_tools(const RunConfig& config);

}  // namespace rovedizi::harness::cursor
