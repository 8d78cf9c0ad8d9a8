#pragma once

// The discovery probe: a short-lived Claude Code program asked only for its "initialize"
// answer (slash commands and models), and the cache of that answer keyed by the family's
// catalog key (`install::agent_config_paths`).
//
// Every probe is bounded: the answer must come within 25 s, and whatever happens the program
// is then ended (stdin closed, then after any login refresh SIGTERM and SIGKILL to its whole
// process tree through its OwnedChild) by a task of the tracker given at construction.
// Engine-thread use; the cache lock is held across a probe.

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "harness/agent_event.h"
#include "harness/harness_error.h"
#include "harness/model.h"
#include "util/notifier.h"
#include "util/task_tracker.h"

namespace rovedizi::harness::claude {

inline constexpr std::string_view kProbeRequestId = "rovedizi-command-probe";
inline constexpr std::chrono::seconds kProbeDeadline{25};
inline constexpr std::chrono::seconds kProbeCacheAge{120};

// The probe's answer read from one stdout line, if the line is it: the "response" object of
// the control response for the probe's request, or the failure it reports.
std::optional<std::expected<boost::json::value, HarnessError>> probe_answer(std::string_view line);

// The commands of an answer ("response"."commands"), skipping unreadable ones.
std::vector<SlashCommand> commands_from_answer(const boost::json::value& answer);

class DiscoveryProbe {
 public:
  using Finder = std::function<std::expected<std::filesystem::path, HarnessError>()>;
  DiscoveryProbe(boost::asio::any_io_executor executor, Finder finder, util::TaskTracker& tasks);

  // One uncached probe run, in `cwd` when given.
  boost::asio::awaitable<std::expected<boost::json::value, HarnessError>> run(
      std::optional<std::filesystem::path> cwd,
      std::chrono::milliseconds deadline = kProbeDeadline);

  // The answer through the cache (no working directory).
  boost::asio::awaitable<std::expected<boost::json::value, HarnessError>> discover();

  // The discovery context: the program, its version and the catalog key. Blocking.
  std::expected<ModelDiscoveryContext, HarnessError> context() const;

 private:
  boost::asio::any_io_executor executor_;
  Finder finder_;
  util::TaskTracker& tasks_;
  // The cache, guarded by `locked_` (one caller at a time; others wait on `unlocked_`).
  bool locked_ = false;
  util::Notifier unlocked_;
  std::optional<std::string> key_;
  std::optional<std::expected<boost::json::value, HarnessError>> result_;
  std::optional<std::chrono::steady_clock::time_point> stored_at_;
};

}  // namespace rovedizi::harness::claude
