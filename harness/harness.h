#pragma once

// The adapter interface every agent family implements. One shared instance per family, built
// by the harness registry and living until the engine ends; every operation may be called from
// several tasks and threads at once and none changes the instance visibly. The operations are
// listed in their fixed order.
//
// Asynchronous operations are coroutines that hold what they need; they may be awaited on any
// task. An operation a family does not support fails with the protocol-error case; operations
// that only give information answer an empty list or none instead.

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "harness/agent_event.h"
#include "harness/agent_notice.h"
#include "harness/harness_error.h"
#include "harness/model.h"
#include "harness/run_config.h"
#include "harness/run_context.h"
#include "harness/run_handle.h"
#include "harness/run_settings.h"
#include "proto/harness_kind.h"

namespace rovedizi::harness {

using proto::HarnessKind;

template <class T>
using HarnessResult = std::expected<T, HarnessError>;

class Harness {
 public:
  virtual ~Harness() = default;

  // 0. The family.
  virtual HarnessKind kind() const = 0;
  // 1. The family's name for lists ("Claude Code", "Codex", ...).
  virtual std::string_view display_name() const = 0;
  // 2. Whether a live run takes steering messages.
  virtual bool supports_steering() const = 0;
  // 3. True when a steering message is only taken at the end of the current turn.
  virtual bool steers_at_turn_boundary() const = 0;
  // 4. The reasoning levels the family offers, lowest first.
  virtual std::vector<ReasoningEffort> reasoning_levels() const = 0;
  // 5. Whether the agent program was found. Blocking, possibly for seconds: the search may
  // wait for the one-time login-shell capture and run `--version` probes. Never call it on the
  // engine thread; run it on the blocking pool (util::run_blocking).
  virtual bool is_installed() const = 0;
  // 6. The agent program's path. Blocking like `is_installed`: call it on the blocking pool.
  virtual std::optional<std::filesystem::path> executable_path() const = 0;
  // 7. Whether the Done event reliably ends every turn.
  virtual bool reports_turn_end() const = 0;
  // 8. Whether output the agent produces on its own after a turn is also closed by Done.
  virtual bool reports_continuation_end() const = 0;
  // 9. Whether a live session may be kept running between turns.
  virtual bool parks_between_turns() const = 0;
  // 10. Whether the running session can take `next` without a restart.
  virtual bool can_apply_live(const RunConfig& current, const RunConfig& next) const = 0;
  // 11. Whether the two configurations need the same runtime. Default: model, reasoning level,
  // model options and working directory are the same.
  virtual bool same_run_config(const RunConfig& a, const RunConfig& b) const;
  // 12. Asks the agent program for its models.
  virtual boost::asio::awaitable<HarnessResult<std::vector<Model>>> discover_models() const = 0;
  // 13. What the cached catalog is keyed by, none for a family without such a key, or why the
  // key cannot be taken (the program missing, its configuration unusable).
  virtual HarnessResult<std::optional<ModelDiscoveryContext>> discovery_context() const = 0;
  // 14. The family's built-in models. Default: none.
  virtual std::vector<Model> builtin_models() const;
  // 15. The refreshed model list with its source. Default: `discover_models` labelled "live";
  // `force` is not used.
  virtual boost::asio::awaitable<HarnessResult<ModelCatalog>> refresh_catalog(bool force) const;
  // 16. The family's built-in commands. Default: none.
  virtual boost::asio::awaitable<HarnessResult<std::vector<SlashCommand>>> builtin_commands() const;
  // 17. The commands offered in `cwd`. Default: `builtin_commands`.
  virtual boost::asio::awaitable<HarnessResult<std::vector<SlashCommand>>> discover_commands(
      std::filesystem::path cwd) const;
  // 18. The skills offered in `cwd`, or none for a family without skill folders. Default: none;
  // a family's adapter scans the skill folders its record names (`discover_family_skills`,
  // which `FamilyHarness` answers with).
  virtual boost::asio::awaitable<HarnessResult<std::optional<std::vector<SkillInfo>>>>
  discover_skills(std::filesystem::path cwd) const;
  // 19. Starts a title run. Default: fails with "title generation is not supported by this
  // harness" and starts nothing.
  virtual boost::asio::awaitable<HarnessResult<RunHandle>> generate_title(RunConfig config,
                                                                          RunContext context) const;
  // 20. Starts a live session without sending a turn. Default: fails with "idle runtime
  // unsupported".
  virtual boost::asio::awaitable<HarnessResult<RunHandle>> start_idle_runtime(
      RunConfig config, RunContext context) const;
  // 21. Starts a run. An error comes back before any event exists; afterwards what happens to
  // the run is told only by the stream's events.
  virtual boost::asio::awaitable<HarnessResult<RunHandle>> start_run(RunConfig config,
                                                                     RunContext context) const = 0;
  // 22. Waits, at most `limit`, until no task of the adapter's own (sessions, servers it
  // started) is still running; the engine calls it last at shutdown. Default: nothing runs.
  virtual boost::asio::awaitable<void> settle(std::chrono::milliseconds limit) const;

  // What an error text of this family's program tells beyond its words (the session gone, a
  // sign-in needed, a usage limit): the adapter's one reader of its program's wording. Default:
  // the providers' words alone.
  virtual AgentNotice read_notice(std::string_view error_text) const;
};

}  // namespace rovedizi::harness
