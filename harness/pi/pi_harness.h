#pragma once

// The Pi adapter: every run starts its own `pi --mode rpc` (rpc.h) driven by one session task
// (session.h) in the adapter's task tracker; models and commands come from short-lived Pi
// children started with "--no-session" (models.h), the commands cached for one folder at a
// time. A chat that neither has full access nor approves automatically gets the per-run
// extension's confirm gate before "bash", "write" and "edit" (read-only) or "bash".

#include <chrono>
#include <filesystem>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "harness/family_harness.h"
#include "harness/harness.h"
#include "harness/model_catalog/catalog_refresh.h"
#include "harness/pi/rpc.h"
#include "harness/pi/traits.h"
#include "util/async_mutex.h"
#include "util/task_tracker.h"

namespace rovedizi::harness::pi {

class PiHarness : public FamilyHarness {
 public:
  PiHarness(boost::asio::any_io_executor executor, PiSettings settings = {});
  ~PiHarness() override;

  bool is_installed() const override;
  std::optional<std::filesystem::path> executable_path() const override;
  bool reports_turn_end() const override { return true; }
  bool reports_continuation_end() const override { return true; }
  bool parks_between_turns() const override { return false; }
  bool can_apply_live(const RunConfig& current, const RunConfig& next) const override;
  boost::asio::awaitable<HarnessResult<std::vector<Model>>> discover_models() const override;
  // The catalog key (`install::agent_config_paths`), or the program lookup's failure; blocking.
  HarnessResult<std::optional<ModelDiscoveryContext>> discovery_context() const override;
  std::vector<Model> builtin_models() const override;
  boost::asio::awaitable<HarnessResult<ModelCatalog>> refresh_catalog(bool force) const override;
  boost::asio::awaitable<HarnessResult<std::vector<SlashCommand>>> builtin_commands()
      const override;
  boost::asio::awaitable<HarnessResult<std::vector<SlashCommand>>> discover_commands(
      std::filesystem::path cwd) const override;
  boost::asio::awaitable<HarnessResult<std::optional<std::vector<SkillInfo>>>> discover_skills(
      std::filesystem::path cwd) const override;
  boost::asio::awaitable<HarnessResult<RunHandle>> start_run(RunConfig config,
                                                             RunContext context) const override;
  boost::asio::awaitable<void> settle(std::chrono::milliseconds limit) const override;

  std::size_t live_runs() const { return tasks_.size(); }
  // Waits until no session runs, for `limit` at most: whether none does.
  boost::asio::awaitable<bool> runs_ended_within(std::chrono::steady_clock::duration limit) const;
  // The models of a throwaway Pi in the engine's folder.
  boost::asio::awaitable<HarnessResult<std::vector<Model>>> list_models() const;

 private:
  // The program (rpc.h's find_program); blocking.
  HarnessResult<std::filesystem::path> find() const;
  boost::asio::awaitable<HarnessResult<boost::json::value>> discover_task(std::filesystem::path cwd,
                                                                          bool models) const;

  boost::asio::any_io_executor executor_;
  const PiSettings settings_;
  mutable util::TaskTracker tasks_;
  // Discovery conversations, each on a task of its own (not runs: live_runs does not count them).
  mutable util::TaskTracker discoveries_;
  mutable model_catalog::CatalogState catalog_;
  mutable util::AsyncMutex command_cache_lock_;
  struct CommandCache {
    std::filesystem::path cwd;
    std::vector<SlashCommand> commands;
    std::chrono::steady_clock::time_point stored;
  };
  mutable std::optional<CommandCache> command_cache_;
};

// Which of Pi's tools the chat must confirm before they run (none for full access or automatic
// approval).
std::vector<std::string> gated_tools(const RunConfig& config);

// The skills of a command list: scanned skills Pi lists as "skill:<name>" get that command;
// the other "skill:" commands are added.
std::vector<SkillInfo> merge_skill_commands(std::vector<SkillInfo> scanned,
                                            const std::vector<SlashCommand>& commands);

}  // namespace rovedizi::harness::pi
