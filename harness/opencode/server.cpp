/*
 * Starts one `opencode serve` child on a loopback port and hands back an owned server whose client
 * has already had an answer from it. start_server finds the program and its version, then calls
 * attempt_start in a loop; each attempt builds the environment, spawns the child, attaches two
 * pipe readers and polls for health. Readers and poll loop meet in ServerSignals: the readers fill
 * it, and the loop uses it to wake early, to word an exit and to decide whether a retry is worth
 * it. A caller that gets a server must end it with stop_server.
 */
#include "harness/opencode/server.h"

#include <algorithm>
#include <cctype>

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "harness/executable/agent_finders.h"
#include "harness/executable/version_probe.h"
#include "harness/exit_report.h"
#include "process/child_env.h"
#include "process/spawn.h"
#include "util/ascii.h"
#include "util/blocking.h"
#include "util/env.h"
#include "util/hjson.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::harness::opencode {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

OpencodeSettings settings_from_environment() {
  OpencodeSettings settings;
  settings.startup_timeout = executable::opencode_startup_timeout();
  return settings;
}

ServerSignals::ServerSignals(asio::any_io_executor executor)
    : listening_changed(executor), stderr_closed(std::make_shared<DrainedSignal>(executor)) {}

// Either switch alone is enough. The session asks the same question, so a run that gets no "ask"
// rules here also answers by itself the permission requests that still arrive.
bool approves_automatically(const RunConfig& config) {
  return config.bypass_permissions || config.sandbox == SandboxMode::DangerFullAccess;
}

// No value means merge_config leaves the configuration's own "permission" member alone. The
// approval test comes first, so a read-only chat with bypass_permissions set gets no rules either.
std::optional<json::object> permission_rules(const RunConfig& config) {
  if (approves_automatically(config)) return std::nullopt;
  if (config.sandbox == SandboxMode::ReadOnly)
    return json::object{{"edit", "ask"}, {"bash", "ask"}};
  return json::object{{"bash", "ask"}};
}

bool reads_folder_config(const RunConfig& config) {
  return config.sandbox != SandboxMode::ReadOnly;
}

std::string to_string(ConfigMergeError error) {
  switch (error) {
    case ConfigMergeError::NotConfig:
      return "OPENCODE_CONFIG_CONTENT must be a valid config object";
    case ConfigMergeError::NotObject:
      return "OPENCODE_CONFIG_CONTENT must be an object";
    case ConfigMergeError::McpNotObject:
      return "OPENCODE_CONFIG_CONTENT.mcp must be an object";
  }
  return {};
}

// Members of the text that are not named by the additions are kept; an addition replaces what has
// the same name. With no text, major 1 and an entry named "x", the result is
// {"mcp":{"x":{"type":"local","command":[...],"environment":{...},"enabled":true}}}.
std::expected<std::string, ConfigMergeError> merge_config(
    std::optional<std::string> text, std::optional<std::uint64_t> major,
    const std::optional<McpServerEntry>& mcp, const std::optional<json::object>& permission,
    std::span<const std::string> disabled_mcp) {
  json::value root = json::object();
  // Blank text counts as unset and leaves the empty object in place, so the parser never sees it.
  if (text && !util::trim(*text).empty()) {
    auto parsed = util::hjson_parse(*text);
    if (!parsed) return std::unexpected(ConfigMergeError::NotConfig);
    root = std::move(*parsed);
  }
  // Text can parse and still be, say, an array; as_object() below would throw on it.
  if (!root.is_object()) return std::unexpected(ConfigMergeError::NotObject);
  auto& object = root.as_object();
  // The entry's layout depends on the major version, so without one it is left out and the merge
  // still succeeds.
  if (mcp && major) {
    // A missing member is made; one that is there must be an object (null included).
    auto member_object = [](json::object& parent, std::string_view key) -> json::object* {
      if (!parent.contains(key)) parent[key] = json::object();
      return parent[key].if_object();
    };
    json::object* servers = member_object(object, "mcp");
    // From version 2 on the entries sit one level deeper, in mcp.servers. A value at either level
    // that is not an object ends in the same McpNotObject.
    if (servers && *major >= 2) servers = member_object(*servers, "servers");
    if (!servers) return std::unexpected(ConfigMergeError::McpNotObject);
    json::array command{json::value(mcp->command)};
    for (const auto& arg : mcp->args) command.emplace_back(arg);
    json::object environment;
    for (const auto& [name, value] : mcp->env) environment[name] = value;
    json::object entry{{"type", "local"},
                       {"command", std::move(command)},
                       {"environment", std::move(environment)}};
    if (*major >= 2) {
      entry["disabled"] = false;
    } else {
      entry["enabled"] = true;
    }
    (*servers)[mcp->name] = std::move(entry);
  }
  // These entries are written in the version 1 layout whatever the major is, so the caller passes
  // names only for version 1. The step comes after the engine's entry: a name in both places ends
  // up disabled.
  if (!disabled_mcp.empty()) {
    if (!object.contains("mcp")) object["mcp"] = json::object();
    auto* servers = object["mcp"].if_object();
    if (!servers) return std::unexpected(ConfigMergeError::McpNotObject);
    for (const auto& name : disabled_mcp) {
      // operator[] makes a null for a name the text lacks, which the next line turns into an
      // object. So a server defined only in the folder's files gets {"enabled":false}, while one
      // already in the text keeps its other members.
      auto& entry = (*servers)[name];
      if (!entry.is_object()) entry = json::object();
      entry.as_object()["enabled"] = false;
    }
  }
  if (permission) {
    // Rules are laid over tool by tool: {"edit":"deny","bash":"allow"} with an added
    // {"bash":"ask"} becomes {"edit":"deny","bash":"ask"}.
    auto& rules = object["permission"];
    if (!rules.is_object()) rules = json::object();
    for (const auto& [tool, rule] : *permission) rules.as_object()[tool] = rule;
  }
  return json::serialize(root);
}

// Needs the lines in order, as one line can set up the next. "Failed query:" gives false and sets
// the mark, a blank line leaves the mark, and a following "CREATE TABLE t" gives true. "Failed
// query: select 1" gives false and sets no mark.
bool FaultWatch::line(std::string_view raw) {
  std::string lower = util::ascii_lower(raw);
  std::string trimmed(util::trim(lower));
  auto is_schema = [](std::string_view s) {
    return s.starts_with("create ") || s.starts_with("alter ") || s.starts_with("drop ");
  };
  bool fault = false;
  if (auto at = trimmed.find("failed query:"); at != std::string::npos) {
    // 13 is the length of "failed query:".
    std::string after(util::trim(std::string_view(trimmed).substr(at + 13)));
    pending_query_ = after.empty();
    fault = is_schema(after);
  } else if (!trimmed.empty()) {
    // The first line with text uses up the mark whether it matches or not, so a later line that
    // happens to begin with "create " is not taken for a failed statement.
    bool pending = std::exchange(pending_query_, false);
    fault = pending && is_schema(trimmed);
  }
  if (fault) return true;
  // Searched in the lower-cased line, so each phrase added here must be lower case too.
  for (std::string_view word :
       {"database is locked", "sqlite_busy", "eaddrinuse", "address already in use",
        "failed to start server. is port", "only one usage of each socket address"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

namespace {

// Goes on reading after the listening line, because a child whose pipe nobody empties blocks once
// the pipe is full. The shared pointer keeps the signals alive for as long as the reader runs.
asio::awaitable<void> read_server_stdout(LossyLines lines, std::shared_ptr<ServerSignals> signals) {
  for (;;) {
    auto line = co_await lines.next_line();
    if (!line || !*line) co_return;
    spdlog::debug("opencode: stdout: {}", **line);
    std::string lower = util::ascii_lower(**line);
    if (lower.find("server listening on") != std::string::npos) {
      signals->listening = true;
      signals->listening_changed.notify_all();
    }
  }
}

asio::awaitable<void> read_server_stderr(LossyLines lines, std::shared_ptr<ServerSignals> signals) {
  FaultWatch watch;
  for (;;) {
    auto line = co_await lines.next_line();
    if (!line || !*line) break;
    spdlog::debug("opencode: stderr: {}", **line);
    // The flag is only ever raised: one curable line marks the whole attempt, whatever follows it.
    if (watch.line(**line)) signals->transient_fault = true;
    signals->tail->push(**line);
  }
  // Raised however the loop ended, since attempt_start and the session's exit report wait for it
  // before they read the tail.
  signals->stderr_closed->raise();
}

// Binding port 0 lets the system choose. The acceptor closes on return, which frees the number for
// the child; should another process take it in between, the child's "address already in use" makes
// the attempt transient and the next one chooses again.
std::optional<int> free_port(asio::any_io_executor executor) {
  boost::system::error_code ec;
  asio::ip::tcp::acceptor acceptor(executor);
  acceptor.open(asio::ip::tcp::v4(), ec);
  if (ec) return std::nullopt;
  acceptor.bind({asio::ip::make_address_v4("127.0.0.1"), 0}, ec);
  if (ec) return std::nullopt;
  auto endpoint = acceptor.local_endpoint(ec);
  if (ec) return std::nullopt;
  return endpoint.port();
}

// Exactly one of server and error is set on return; transient means something only beside an
// error.
struct Attempt {
  std::optional<OpencodeServer> server;
  std::optional<HarnessError> error;
  bool transient = false;
};

// Makes a single try. The reference parameters stay valid across the suspensions only because
// start_server awaits this directly and holds what they refer to, so it must not be spawned as a
// detached task.
asio::awaitable<Attempt> attempt_start(std::shared_ptr<util::http::Driver> http,
                                       const OpencodeSettings& settings, const fs::path& program,
                                       const std::optional<util::Version>& version,
                                       const StartRequest& request) {
  auto executor = co_await asio::this_coro::executor;
  Attempt attempt;
  auto port = free_port(executor);
  if (!port) {
    attempt.error = HarnessError::protocol("no free localhost port for opencode serve");
    co_return attempt;
  }
  std::string password = util::new_uuid();
  process::ChildCommand command(program.string());
  command.arg("serve").arg("--port").arg(std::to_string(*port)).arg("--hostname").arg("127.0.0.1");
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  command.new_process_group = true;
  // A killed engine cannot stop its servers: they go with it.
  command.killed_with_parent = true;
  std::optional<std::string> config_text;
  // The request's variable wins over the engine's own environment, even when it is empty.
  if (auto it = request.environment.find("OPENCODE_CONFIG_CONTENT");
      it != request.environment.end()) {
    config_text = it->second;
  } else if (auto own = util::process_env()("OPENCODE_CONFIG_CONTENT")) {
    config_text = *own;
  }
  std::optional<std::string> merged;
  std::optional<McpServerEntry> mcp = request.mcp;
  if (mcp && !version) {
    spdlog::warn(
        "opencode: opencode version unknown; starting without the Rovedizi MCP server "
        "(binary_path={})",
        program.string());
    mcp.reset();
  }
  // A listing reads its folder's configuration only where the disabling entries are known.
  const bool pure = request.inert_folder_mcp.has_value();
  // A listing with version 1 reads the folder's configuration and switches its servers off by
  // name. A listing with version 2 or an unknown version skips the folder's configuration and
  // passes no names. A run that is not a listing just follows request.folder_config.
  const bool inert = pure && version && version->major == 1;
  const bool folder_config = request.folder_config && (!pure || inert);
  std::span<const std::string> disabled;
  if (inert) disabled = *request.inert_folder_mcp;
  // With nothing to add the text is not parsed, so malformed text fails the start here only when
  // there are entries to merge into it.
  if (mcp || request.permission || !disabled.empty()) {
    std::optional<std::uint64_t> major;
    if (version) major = version->major;
    auto config = merge_config(config_text, major, mcp, request.permission, disabled);
    if (!config) {
      attempt.error = HarnessError::protocol({}, util::KeptError(config.error()));
      co_return attempt;
    }
    merged = std::move(*config);
  }
  auto env = request.environment;
  // On the pool: without a folder, HOME is looked at on disk, and it may hang or be unreadable.
  auto prepare = [command = std::move(command), program, env, merged, password, folder_config, pure,
                  asked = request.folder]() mutable {
    std::string folder;
    std::error_code home_unreadable;
    // An asked folder is not checked here. If it is missing the spawn fails, and the code after
    // the spawn finds out why.
    if (asked) {
      folder = *asked;
    } else if (auto home = util::process_env()("HOME");
               home && !home->empty() && fs::is_directory(*home, home_unreadable)) {
      folder = *home;
    }
    if (!folder.empty()) command.cwd = folder;
    process::child_path(command, program);
    // The request's variables go in first and the engine's values after them, so the merged
    // configuration takes the place of the text it was made from.
    for (const auto& [name, value] : env) command.set_env(name, value);
    if (!folder_config) command.set_env("OPENCODE_DISABLE_PROJECT_CONFIG", "1");
    if (pure) command.set_env("OPENCODE_PURE", "1");
    if (merged) command.set_env("OPENCODE_CONFIG_CONTENT", *merged);
    command.set_env("OPENCODE_PASSWORD", password);
    command.set_env("OPENCODE_SERVER_PASSWORD", password);
    command.set_env("OPENCODE_SERVER_USERNAME", "opencode");
    command.set_env("OPENCODE_CLIENT", "rovedizi");
    return command;
  };
  auto prepared = co_await util::run_blocking(std::move(prepare));
  auto spawned = process::spawn_process(prepared);
  if (!spawned) {
    // A missing working directory and a missing program can both come back as "no such file". The
    // folder is therefore looked at first, so a deleted folder is not reported as an opencode that
    // is not installed.
    bool folder_missing = false;
    if (request.folder) {
      auto look = [folder = *request.folder] {
        std::error_code unreadable;
        return !fs::is_directory(folder, unreadable);
      };
      folder_missing = co_await util::run_blocking(look);
    }
    if (folder_missing) {
      attempt.error =
          HarnessError::protocol("working directory " + *request.folder + " does not exist");
    } else if (spawned.error() == std::errc::no_such_file_or_directory) {
      auto describe = [program] { return executable::describe_version(program); };
      auto described = co_await util::run_blocking(std::move(describe));
      attempt.error = HarnessError::binary_not_found(std::move(described));
    } else {
      attempt.error = HarnessError::io(spawned.error());
    }
    co_return attempt;
  }
  // From here on a child is running: each way out either calls stop_server or moves the server
  // into the attempt.
  OpencodeServer server;
  server.signals = std::make_shared<ServerSignals>(executor);
  server.child.emplace(process::OwnedChild::from_spawned(executor, *spawned));
  server.client = make_client(http, *port, password);
  server.readers = std::make_shared<util::TaskTracker>(executor);
  // release() gives the pipe to the reader. Both readers run beside the loop below and go on after
  // this coroutine returns, since the tracker and the signals travel with the server.
  server.readers->spawn(
      read_server_stdout(LossyLines(executor, spawned->stdout_pipe.release()), server.signals),
      "opencode stdout");
  server.readers->spawn(
      read_server_stderr(LossyLines(executor, spawned->stderr_pipe.release()), server.signals),
      "opencode stderr");
  auto deadline = std::chrono::steady_clock::now() + settings.startup_timeout;
  for (;;) {
    if (server.child->child().has_exited()) {
      // The process can be gone while its last lines are still in the pipe. Reading the tail or
      // the fault flag before the reader is through could lose the very line that makes the fault
      // transient.
      co_await wait_output_drained(*server.signals->stderr_closed);
      attempt.error = HarnessError::protocol(describe_unexpected_exit(
          "opencode serve", server.child->child().status(), *server.signals->tail));
      attempt.transient = server.signals->transient_fault;
      co_await stop_server(server, settings.server_grace);
      co_return attempt;
    }
    // The version only chooses which interface is tried first; an unknown version starts with V1.
    auto probe = co_await probe_health(
        server.client, version && version->major >= 2 ? ProbeOrder::V2First : ProbeOrder::V1First);
    // An error is final, whereas NoAnswer only means that the server is not up yet.
    if (!probe) {
      co_await stop_server(server, settings.server_grace);
      attempt.error = probe.error();
      co_return attempt;
    }
    if (*probe != ProbeOutcome::NoAnswer) {
      spdlog::debug("opencode: opencode ready (version={})", server.client.version()
                                                                 ? server.client.version()->raw
                                                                 : std::string("unknown"));
      record_generation(server.client,
                        *probe == ProbeOutcome::V2 ? ApiGeneration::V2 : ApiGeneration::V1);
      attempt.server = std::move(server);
      co_return attempt;
    }
    // Looked at after the probe, so even a zero limit allows one probe.
    if (std::chrono::steady_clock::now() >= deadline) {
      co_await stop_server(server, settings.server_grace);
      attempt.error = HarnessError::protocol(
          "opencode serve (version " + (version ? version->to_string() : std::string("unknown")) +
          ") did not become healthy within " + std::to_string(settings.startup_timeout.count()) +
          "s. If this opencode is older than 1.14, update it; otherwise raise "
          "ROVEDIZI_OPENCODE_STARTUP_TIMEOUT_SECS if this machine's plugin load is genuinely slow");
      co_return attempt;
    }
    asio::steady_timer pause(executor, std::chrono::milliseconds(150));
    auto waited = pause.async_wait(asio::as_tuple(asio::use_awaitable));
    auto listening = server.signals->listening_changed.wait();
    // The first to finish cancels the other: the listening line cuts the 150 ms pause short, and a
    // server that never prints it is still probed at that pace.
    co_await (std::move(waited) || std::move(listening));
  }
}

}  // namespace

// Settings and request are taken by value so that they outlast every suspension of the attempts
// that refer to them.
asio::awaitable<HarnessResult<OpencodeServer>> start_server(
    std::shared_ptr<util::http::Driver> http, OpencodeSettings settings, StartRequest request) {
  fs::path program;
  if (settings.executable) {
    program = *settings.executable;
  } else {
    auto found = co_await util::run_blocking([] { return opencode::find_executable(); });
    if (!found) co_return std::unexpected(found.error());
    program = *found;
  }
  auto probe = [program] { return executable::probe_version(program); };
  auto version = co_await util::run_blocking(std::move(probe));
  if (!version) {
    // The cached probe's short limit can pass while a slow machine starts node: ask once more
    // under a 30-second limit, and let the next cached probe run afresh.
    auto direct = [program] {
      return executable::run_version_probe(program, std::chrono::seconds(30)).version;
    };
    // If this finds nothing either, the start goes on with the version unknown, which means no MCP
    // entry and V1 probed first.
    version = co_await util::run_blocking(std::move(direct));
    if (version) executable::forget_versions({executable::probe_name(program)});
  }
  // At most five attempts, with pauses of 250, 500, 750 and 1000 ms between them. Each takes a new
  // port and password, and an error that is not transient ends the loop at once.
  for (int retries = 0;; ++retries) {
    auto attempt = co_await attempt_start(http, settings, program, version, request);
    if (attempt.server) co_return std::move(*attempt.server);
    if (!attempt.transient || retries >= 4) co_return std::unexpected(*attempt.error);
    spdlog::warn(
        "opencode: opencode serve exited at startup on a transient fault; retrying "
        "(attempt={}, error={})",
        retries + 1, attempt.error->to_string());
    asio::steady_timer pause(co_await asio::this_coro::executor,
                             std::chrono::milliseconds(250 * (retries + 1)));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

// The child goes first because the readers end only when its pipes close. Their wait is bounded,
// so a pipe still held open elsewhere cannot hold up the stop.
asio::awaitable<void> stop_server(OpencodeServer& server, std::chrono::milliseconds grace) {
  if (!server.child) co_return;
  co_await server.child->terminate({}, grace);
  if (server.readers) co_await server.readers->wait_for(std::chrono::milliseconds(500));
}

std::optional<int> server_exited(OpencodeServer& server) {
  if (!server.child) return std::nullopt;
  return server.child->child().status();
}

asio::awaitable<HarnessResult<ProbeServer>> start_probe_server(
    std::shared_ptr<util::http::Driver> http, OpencodeSettings settings) {
  ProbeServer probe;
  auto made =
      co_await util::run_blocking([] { return adapter_install::scratch_dir("opencode-probe"); });
  StartRequest request;
  if (made) {
    // Kept in the result so that the folder lasts as long as the server that runs in it.
    probe.folder.emplace(*made);
    request.folder = made->string();
  } else {
    spdlog::warn(
        "opencode: no private folder for an opencode probe; running it from home (error={})",
        made.error().message());
  }
  auto server = co_await start_server(http, settings, std::move(request));
  if (!server) co_return std::unexpected(server.error());
  probe.server = std::move(*server);
  co_return std::move(probe);
}

}  // namespace rovedizi::harness::opencode
