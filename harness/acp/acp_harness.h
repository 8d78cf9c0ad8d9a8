#pragma once

// The ACP adapter object of one agent kind (Devin, Grok, Hermes or Antigravity): its
// `AcpAgentSpec`, the session durations and the discovery limit. Each run is one session task
// (session.h) in the adapter's task tracker; models come from a short discovery session
// (initialize and session/new) read with the catalog rules, with the built-in list as
// fall-back.

#include <chrono>
#include <filesystem>
#include <optional>

#include <boost/asio/any_io_executor.hpp>

#include "harness/acp/agent_spec.h"
#include "harness/acp/session.h"
#include "harness/harness.h"
#include "util/env.h"
#include "util/task_tracker.h"

namespace rovedizi::harness::acp {

struct AcpSettings {
  // The program to run; overrides the override variable and the search.
  std::optional<std::filesystem::path> executable;
  SessionDurations durations;
  std::chrono::milliseconds discovery_limit{10000};
};

class AcpHarness : public Harness {
 public:
  AcpHarness(boost::asio::any_io_executor executor, AcpAgentSpec spec, AcpSettings settings = {},
             util::EnvLookup env = util::process_env());
  ~AcpHarness() override;

  HarnessKind kind() const override { return spec_.kind; }
  std::string_view display_name() const override { return spec_.display_name; }
  bool supports_steering() const override { return true; }
  bool steers_at_turn_boundary() const override { return spec_.steers_at_turn_boundary; }
  std::vector<ReasoningEffort> reasoning_levels() const override { return spec_.reasoning_levels; }
  bool is_installed() const override;
  std::optional<std::filesystem::path> executable_path() const override;
  bool reports_turn_end() const override { return false; }
  bool reports_continuation_end() const override { return true; }
  bool parks_between_turns() const override { return true; }
  bool can_apply_live(const RunConfig& current, const RunConfig& next) const override;
  boost::asio::awaitable<HarnessResult<std::vector<Model>>> discover_models() const override;
  std::optional<ModelDiscoveryContext> discovery_context() const override;
  std::vector<Model> builtin_models() const override { return spec_.builtin_models(); }
  boost::asio::awaitable<HarnessResult<RunHandle>> start_run(RunConfig config,
                                                             RunContext context) const override;

  const AcpAgentSpec& spec() const { return spec_; }
  std::size_t live_runs() const { return tasks_.size(); }
  // Waits until every session has ended, at most `limit`, then cancels what is left.
  boost::asio::awaitable<void> settle(std::chrono::milliseconds limit) const override;

  // Starts the agent program with `extra` arguments after the agent's own. Blocking parts run on
  // the blocking pool.
  boost::asio::awaitable<HarnessResult<AgentProcess>> launch(
      std::optional<std::string> cwd, std::map<std::string, std::string> environment) const;

 private:
  boost::asio::awaitable<HarnessResult<std::vector<Model>>> discover_live() const;

  boost::asio::any_io_executor executor_;
  const AcpAgentSpec spec_;
  const AcpSettings settings_;
  util::EnvLookup env_;
  mutable util::TaskTracker tasks_;
};

// The four adapters with their specs (Antigravity's discovery limit raised to 90 s).
std::shared_ptr<const Harness> make_acp_harness(boost::asio::any_io_executor executor,
                                                HarnessKind kind);

// The run's next configuration may be taken live: same folder, and nothing named by the
// current one (model, reasoning level, option ids) dropped.
bool acp_can_apply_live(const RunConfig& current, const RunConfig& next);

}  // namespace rovedizi::harness::acp
