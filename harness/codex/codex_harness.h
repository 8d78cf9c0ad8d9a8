#pragma once

// The Codex adapter: drives the Codex program's app server (`codex app-server`, JSON-RPC over
// stdio). Each run is one session task (session.h) in the adapter's task tracker; dropping the
// adapter cancels the sessions still running. Models come from "model/list" with the built-in
// list as fall-back, skills from "skills/list", commands are /compact and /review.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "harness/codex/traits.h"
#include "harness/live_session_harness.h"
#include "harness/model_catalog/catalog_refresh.h"
#include "util/task_tracker.h"

namespace rovedizi::harness::codex {

struct CodexSettings {
  // The program to run; when set, the search and the version floor are skipped.
  std::optional<std::filesystem::path> executable;
  std::chrono::milliseconds first_grace{2000};
  std::chrono::milliseconds second_grace{3000};
  // The waits before relaunching an app server that died before the handshake.
  std::vector<std::chrono::milliseconds> relaunch_waits{
      std::chrono::seconds(1), std::chrono::seconds(3), std::chrono::seconds(8)};
  // How long after an interrupted turn its background terminals are listed.
  std::chrono::milliseconds listing_delay{3000};
};

// The oldest Codex a run accepts.
inline constexpr const char* kMinCodexVersion = "0.146.0";

class CodexHarness : public LiveSessionHarness {
 public:
  CodexHarness(boost::asio::any_io_executor executor, CodexSettings settings = {});
  ~CodexHarness() override;

  bool is_installed() const override;
  std::optional<std::filesystem::path> executable_path() const override;
  bool can_apply_live(const RunConfig& current, const RunConfig& next) const override;
  bool same_run_config(const RunConfig& a, const RunConfig& b) const override;
  boost::asio::awaitable<HarnessResult<std::vector<Model>>> discover_models() const override;
  // The catalog key (`install::agent_config_paths`), or the program lookup's failure; blocking.
  HarnessResult<std::optional<ModelDiscoveryContext>> discovery_context() const override;
  std::vector<Model> builtin_models() const override;
  boost::asio::awaitable<HarnessResult<ModelCatalog>> refresh_catalog(bool force) const override;
  boost::asio::awaitable<HarnessResult<std::vector<SlashCommand>>> builtin_commands()
      const override;
  boost::asio::awaitable<HarnessResult<std::optional<std::vector<SkillInfo>>>> discover_skills(
      std::filesystem::path cwd) const override;
  boost::asio::awaitable<HarnessResult<RunHandle>> generate_title(
      RunConfig config, RunContext context) const override;
  boost::asio::awaitable<HarnessResult<RunHandle>> start_idle_runtime(
      RunConfig config, RunContext context) const override;
  boost::asio::awaitable<HarnessResult<RunHandle>> start_run(RunConfig config,
                                                             RunContext context) const override;

  // Live sessions now.
  std::size_t live_runs() const { return tasks_.size(); }

  // Waits until every session has ended, at most `limit`, then cancels what is left and waits
  // for that too. A session whose reader went away (a title run cancelled with its task) ends on
  // its own time; the engine settles them last at shutdown, so none is still suspended when the
  // runtime is torn down.
  boost::asio::awaitable<void> settle(std::chrono::milliseconds limit) const override;
  AgentNotice read_notice(std::string_view error_text) const override;

 private:
  boost::asio::awaitable<HarnessResult<RunHandle>> run_turn(RunConfig config, RunContext context,
                                                            bool title, bool idle) const;
  HarnessResult<std::filesystem::path> find() const;

  boost::asio::any_io_executor executor_;
  const CodexSettings settings_;
  mutable util::TaskTracker tasks_;
  mutable model_catalog::CatalogState catalog_;
};

// The configuration of a title run: no resume, attachments, MCP server, model options or
// automatic approval.
RunConfig title_run_config(RunConfig config);
bool codex_same_run_config(const RunConfig& parked, const RunConfig& next);
bool codex_can_apply_live(const RunConfig& parked, const RunConfig& next);

}  // namespace rovedizi::harness::codex
