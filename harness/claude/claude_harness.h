#pragma once

// The Claude Code family: the `Harness` implementation for the `claude` program in its
// stream-JSON mode. One instance per engine, shared by the registry and every running session.
//
// Engine-thread use. Every session is a task of the harness's own tracker (dropping the
// harness cancels them, which kills their programs); the discovery probe's cache and the
// catalog state are behind asynchronous locks held across a probe.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "harness/claude/discovery.h"
#include "harness/claude/skills.h"
#include "harness/claude/traits.h"
#include "harness/live_session_harness.h"
#include "harness/model_catalog/catalog_refresh.h"
#include "util/task_tracker.h"

namespace rovedizi::harness::claude {

// Finds the program; blocking.
using ExecutableFinder = std::function<std::expected<std::filesystem::path, HarnessError>()>;
// The skill-folder scan for Claude Code in a project folder.
using SkillScan = std::function<boost::asio::awaitable<HarnessResult<std::vector<SkillInfo>>>(
    std::filesystem::path)>;

class ClaudeHarness : public LiveSessionHarness {
 public:
  // Without `scan`, the base library's folder scan is used.
  explicit ClaudeHarness(boost::asio::any_io_executor executor,
                         ExecutableFinder finder = default_finder(), SkillScan scan = {});

  static ExecutableFinder default_finder();

  bool is_installed() const override;
  std::optional<std::filesystem::path> executable_path() const override;
  bool can_apply_live(const RunConfig& current, const RunConfig& next) const override;
  bool same_run_config(const RunConfig& a, const RunConfig& b) const override;
  boost::asio::awaitable<HarnessResult<std::vector<Model>>> discover_models() const override;
  HarnessResult<std::optional<ModelDiscoveryContext>> discovery_context() const override;
  std::vector<Model> builtin_models() const override;
  boost::asio::awaitable<HarnessResult<ModelCatalog>> refresh_catalog(bool force) const override;
  boost::asio::awaitable<HarnessResult<std::vector<SlashCommand>>> builtin_commands()
      const override;
  boost::asio::awaitable<HarnessResult<std::vector<SlashCommand>>> discover_commands(
      std::filesystem::path cwd) const override;
  boost::asio::awaitable<HarnessResult<std::optional<std::vector<SkillInfo>>>> discover_skills(
      std::filesystem::path cwd) const override;
  boost::asio::awaitable<HarnessResult<RunHandle>> generate_title(
      RunConfig config, RunContext context) const override;
  boost::asio::awaitable<HarnessResult<RunHandle>> start_run(RunConfig config,
                                                             RunContext context) const override;
  AgentNotice read_notice(std::string_view error_text) const override;

  // Waits until no session or probe is running, at most `limit`.
  boost::asio::awaitable<bool> wait_idle(std::chrono::milliseconds limit) const;

  static constexpr std::chrono::milliseconds kFirstStopGrace{2000};
  static constexpr std::chrono::milliseconds kSecondStopGrace{3000};

 private:
  boost::asio::awaitable<HarnessResult<RunHandle>> start_session(RunConfig config,
                                                                 RunContext context,
                                                                 bool title_mode) const;

  boost::asio::any_io_executor executor_;
  ExecutableFinder finder_;
  mutable util::TaskTracker tasks_;
  SkillScan scan_;
  std::shared_ptr<DiscoveryProbe> probe_;
  std::shared_ptr<FolderCommandCache> folder_commands_;
  mutable model_catalog::CatalogState catalog_;
};

}  // namespace rovedizi::harness::claude
