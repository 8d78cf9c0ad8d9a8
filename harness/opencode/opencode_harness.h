#pragma once

// The OpenCode adapter: every run starts its own `opencode serve` (server.h) driven by one
// session task (session.h) in the adapter's task tracker; models, commands and skills come
// from short-lived probe servers, one at a time (the probe permit). The catalog's command list
// fills the built-in command cache once.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "harness/live_session_harness.h"
#include "harness/model_catalog/catalog_refresh.h"
#include "harness/opencode/server.h"
#include "harness/opencode/traits.h"
#include "util/async_mutex.h"
#include "util/http/http_client.h"
#include "util/task_tracker.h"

namespace rovedizi::harness::opencode {

class OpencodeHarness : public LiveSessionHarness {
 public:
  OpencodeHarness(boost::asio::any_io_executor executor,
                  OpencodeSettings settings = settings_from_environment());
  ~OpencodeHarness() override;

  bool is_installed() const override;
  std::optional<std::filesystem::path> executable_path() const override;
  bool can_apply_live(const RunConfig& current, const RunConfig& next) const override;
  boost::asio::awaitable<HarnessResult<std::vector<Model>>> discover_models() const override;
  // The catalog key (`install::agent_config_paths`), or the program lookup's failure; blocking.
  HarnessResult<std::optional<ModelDiscoveryContext>> discovery_context() const override;
  boost::asio::awaitable<HarnessResult<ModelCatalog>> refresh_catalog(bool force) const override;
  boost::asio::awaitable<HarnessResult<std::vector<SlashCommand>>> builtin_commands()
      const override;
  boost::asio::awaitable<HarnessResult<std::vector<SlashCommand>>> discover_commands(
      std::filesystem::path cwd) const override;
  boost::asio::awaitable<HarnessResult<std::optional<std::vector<SkillInfo>>>> discover_skills(
      std::filesystem::path cwd) const override;
  boost::asio::awaitable<HarnessResult<RunHandle>> start_run(RunConfig config,
                                                             RunContext context) const override;

  std::size_t live_runs() const { return tasks_.size(); }
  // Waits until every run has ended, at most `limit`, then cancels what is left and waits for
  // that too, so no run is suspended when the runtime is torn down.
  boost::asio::awaitable<void> settle(std::chrono::milliseconds limit) const override;

 private:
  HarnessResult<std::filesystem::path> find() const;
  boost::asio::awaitable<HarnessResult<std::vector<Model>>> discovery_step() const;
  boost::asio::awaitable<HarnessResult<boost::json::value>> probe_commands(
      std::optional<std::string> folder) const;

  boost::asio::any_io_executor executor_;
  const OpencodeSettings settings_;
  std::shared_ptr<util::http::Driver> http_;
  mutable util::TaskTracker tasks_;
  mutable model_catalog::CatalogState catalog_;
  mutable util::AsyncMutex probe_permit_;
  mutable std::optional<std::vector<SlashCommand>> builtin_commands_;
};

bool opencode_can_apply_live(const RunConfig& current, const RunConfig& next);
// The skills of a command answer: scanned skills named by a "skill" command get it as their
// command; the other skill commands are appended.
std::vector<SkillInfo> merge_skill_commands(std::vector<SkillInfo> scanned,
                                            const boost::json::value& commands);

}  // namespace rovedizi::harness::opencode
