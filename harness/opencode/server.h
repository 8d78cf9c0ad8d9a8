#pragma once

// Starting `opencode serve` for one run or one discovery call: a free loopback port, a password
// made for that server alone (never logged or stored), the engine's MCP server and the chat's
// permission rules merged into OPENCODE_CONFIG_CONTENT, the output watch (the "server listening
// on" line, the stderr tail, start-up faults a retry can cure), the wait for health and the
// stop. Engine-thread use.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>

#include "harness/harness.h"
#include "harness/lossy_lines.h"
#include "harness/opencode/client.h"
#include "harness/opencode/event_stream.h"
#include "harness/scratch/scratch_dir.h"
#include "process/owned_child.h"
#include "util/http/http_client.h"
#include "util/task_tracker.h"

namespace rovedizi::harness::opencode {

struct OpencodeSettings {
  // The program; when unset, the usual search (OPENCODE_EXECUTABLE, PATH, ...).
  std::optional<std::filesystem::path> executable;
  std::chrono::seconds startup_timeout{300};
  std::chrono::milliseconds stop_grace{2000};
  std::chrono::milliseconds server_grace{3000};
  StreamTimings timings;
};

// ROVEDIZI_OPENCODE_STARTUP_TIMEOUT_SECS read as the settings' start-up limit.
OpencodeSettings settings_from_environment();

// What the server start shares with the output watch.
struct ServerSignals {
  explicit ServerSignals(boost::asio::any_io_executor executor);
  bool listening = false;
  util::Notifier listening_changed;
  bool transient_fault = false;
  std::shared_ptr<StderrTail> tail = std::make_shared<StderrTail>();
  std::shared_ptr<DrainedSignal> stderr_closed;
};

struct OpencodeServer {
  OpencodeClient client;
  std::optional<process::OwnedChild> child;
  std::shared_ptr<ServerSignals> signals;
  // The output watch's two readers; they end when the process's pipes close.
  std::shared_ptr<util::TaskTracker> readers;
};

// The permission rules of a chat that does not approve automatically: "ask" for "edit" and
// "bash" (read-only) or for "bash" (workspace-write); none when the run approves everything.
std::optional<boost::json::object> permission_rules(const RunConfig& config);
bool approves_automatically(const RunConfig& config);

// Why the configuration text could not take the engine's entries.
enum class ConfigMergeError {
  NotConfig,     // "OPENCODE_CONFIG_CONTENT must be a valid config object"
  NotObject,     // "OPENCODE_CONFIG_CONTENT must be an object"
  McpNotObject,  // "OPENCODE_CONFIG_CONTENT.mcp must be an object"
};
std::string to_string(ConfigMergeError error);

// The configuration text with the MCP server entry (for a known major version), the permission
// rules and the servers to keep from starting (version 1 entries: "enabled" false) merged in,
// as compact JSON.
std::expected<std::string, ConfigMergeError> merge_config(
    std::optional<std::string> text, std::optional<std::uint64_t> major,
    const std::optional<McpServerEntry>& mcp, const std::optional<boost::json::object>& permission,
    std::span<const std::string> disabled_mcp = {});

// The stderr watch's fault rule, line by line: a taken port, a locked or busy database, a failed
// schema statement (also when the statement follows its "failed query:" line).
class FaultWatch {
 public:
  bool line(std::string_view line);

 private:
  bool pending_query_ = false;
};

struct StartRequest {
  std::map<std::string, std::string> environment;
  std::optional<std::string> folder;
  std::optional<McpServerEntry> mcp;
  std::optional<boost::json::object> permission;
  // Off: the server reads none of the folder's own configuration (its opencode.json and
  // .opencode folders: MCP servers, plugins, permission rules, agents, commands, instructions);
  // the user's configuration and the engine's merged entry still apply.
  bool folder_config = true;
  // Set for a listing in the folder: its configuration is read for what it lists, but none of
  // these MCP servers (every one the folder's files name) starts and no plugin loads, the
  // user's nor the folder's (OPENCODE_PURE). A version whose configuration is not known to take
  // the disabling entries skips the folder's configuration instead.
  std::optional<std::vector<std::string>> inert_folder_mcp;
};

// Whether a run's server reads its folder's own configuration: not in a read-only chat, whose
// checkout gains no program run and no tool through what it holds.
bool reads_folder_config(const RunConfig& config);

boost::asio::awaitable<HarnessResult<OpencodeServer>> start_server(
    std::shared_ptr<util::http::Driver> http, OpencodeSettings settings, StartRequest request);
// Stops the owned process and its descendants (the server grace) and waits for them.
boost::asio::awaitable<void> stop_server(OpencodeServer& server, std::chrono::milliseconds grace);
// The exit status when the owned process has exited; none while it runs or when not owned.
std::optional<int> server_exited(OpencodeServer& server);

// A server for discovery, run from a private scratch folder (or from HOME without one).
struct ProbeServer {
  OpencodeServer server;
  std::optional<ScratchDir> folder;
};
boost::asio::awaitable<HarnessResult<ProbeServer>> start_probe_server(
    std::shared_ptr<util::http::Driver> http, OpencodeSettings settings);

}  // namespace rovedizi::harness::opencode
