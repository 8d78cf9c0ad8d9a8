/*
 * Runs coding agents that speak JSON-RPC over stdin and stdout, both for user runs and for short
 * discovery sessions that ask for models or slash commands. Both go through launch, which resolves
 * the program, prepares its environment off the coroutine and spawns it with a peer on its pipes.
 * A run is then handed to a session task in tasks_, while a discovery ends its own agent before
 * returning. Model lists are kept in catalog_, and command lists in two caches, each behind its
 * own lock.
 */
#include "harness/acp/acp_harness.h"
#include "harness/family_harness.h"

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include <fstream>

#include "harness/acp/antigravity_paths.h"
#include "harness/acp/catalog.h"
#include "harness/acp/json_view.h"
#include "harness/acp/normalize.h"
#include "harness/acp/skill_commands.h"
#include "harness/agent_config.h"
#include "harness/executable/search.h"
#include "harness/executable/version_probe.h"
#include "harness/exit_report.h"
#include "harness/managed_install.h"
#include "harness/node_launch.h"
#include "harness/settle_sessions.h"
#include "process/child_env.h"
#include "process/env_value.h"
#include "process/own_executable.h"
#include "process/spawn.h"
#include "util/blocking.h"
#include "util/utf8.h"

namespace rovedizi::harness::acp {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;
using namespace boost::asio::experimental::awaitable_operators;

namespace {

// Variables of an agent that may have started the engine; an agent child must not inherit them.
constexpr const char* kInheritedAgentVars[] = {"CLAUDECODE",
                                               "CLAUDE_CODE_ENTRYPOINT",
                                               "CLAUDE_CODE_SESSION_ID",
                                               "CLAUDE_CODE_CHILD_SESSION",
                                               "CLAUDE_CODE_SESSION_ATTENDED",
                                               "CLAUDE_CODE_MESSAGING_SOCKET",
                                               "CLAUDE_CODE_MESSAGING_TOKEN",
                                               "CLAUDE_CODE_EXECPATH",
                                               "CLAUDE_CODE_SSE_PORT",
                                               "CLAUDE_PID",
                                               "CLAUDE_EFFORT",
                                               "CLAUDE_AGENT_SDK_VERSION"};

// A browser that opens nothing, for Antigravity's sign-in pages.
std::expected<std::string, BrowserSuppressionError> quiet_browser() {
  return suppress_browser({"/usr/bin/true", "/bin/true"}, process::own_executable());
}

}  // namespace

// An empty function means there is nothing to watch for, which is the case for each kind but
// Antigravity. The sentence is looked for anywhere in the line, so a log prefix before it does no
// harm.
std::function<void(std::string_view)> sign_in_watch(HarnessKind kind,
                                                    std::shared_ptr<DrainedSignal> sign_in) {
  if (kind != HarnessKind::Antigravity || !sign_in) return {};
  return [sign_in](std::string_view line) {
    if (line.find("Open the following link to authenticate the ACP server") !=
        std::string_view::npos)
      sign_in->raise();
  };
}

// The Devin cache is behind a shared pointer because start_run also gives it to session tasks. The
// two locks are separate so that a discovery for a folder and one for the builtin commands do not
// wait for each other.
AcpHarness::AcpHarness(asio::any_io_executor executor, AcpAgentSpec spec, AcpSettings settings,
                       util::EnvLookup env)
    : executor_(executor),
      spec_(std::move(spec)),
      settings_(std::move(settings)),
      env_(std::move(env)),
      tasks_(executor),
      devin_cache_(std::make_shared<devin_models::DevinCatalogCache>(executor)),
      discovery_lock_(executor),
      builtin_lock_(executor),
      catalog_(executor) {}

AcpHarness::~AcpHarness() = default;

bool AcpHarness::is_installed() const {
  return is_agent_installed(spec_, settings_.executable, env_);
}

// Antigravity may resolve to an archive server, so its full launch command is worked out and the
// program taken from that. A command that resolves to an npm adapter has no program path here and
// gives nullopt.
std::optional<fs::path> AcpHarness::executable_path() const {
  if (spec_.family.kind != HarnessKind::Antigravity)
    return agent_program_path(spec_, settings_.executable, env_);
  auto resolved = resolve_agent_command(spec_, settings_.executable, env_);
  if (!resolved) return std::nullopt;
  if (const auto* cli = std::get_if<CliCommand>(&*resolved)) return cli->program;
  if (const auto* server = std::get_if<ArchiveServerCommand>(&*resolved)) return server->program;
  return std::nullopt;
}

// A setting may change or be added on a live session but not be dropped, and the folder must stay
// the same. With model "a" and option x now, a next config with model "b" and options x and y can
// be applied live; one with no model, or without x, cannot.
bool acp_can_apply_live(const RunConfig& current, const RunConfig& next) {
  if (current.cwd != next.cwd) return false;
  if (current.model && !next.model) return false;
  if (current.reasoning && !next.reasoning) return false;
  for (const auto& entry : current.model_options) {
    if (!next.model_options.contains(entry.key())) return false;
  }
  return true;
}

bool AcpHarness::can_apply_live(const RunConfig& current, const RunConfig& next) const {
  return acp_can_apply_live(current, next);
}

// Gives the node program with the arguments find_node chose for this entry; launch_command adds
// the adapter's own arguments behind them.
HarnessResult<CliCommand> node_command(const fs::path& entry) {
  auto launch = install::find_node(entry);
  if (!launch) return std::unexpected(std::move(launch.error()));
  return CliCommand{std::move(launch->program), std::move(launch->args)};
}

// Nobody awaits this result, so a failure is just logged. The flag is cleared whether the install
// succeeded or failed, which lets a later launch try again.
asio::awaitable<void> AcpHarness::background_install(NpmAdapterCommand npm) const {
  auto installing = settings_.npm.install(std::move(npm), spec_.family.display_name);
  auto installed = co_await std::move(installing);
  installing_ = false;
  if (!installed)
    spdlog::warn("background adapter install failed: {}",
                 util::one_line(installed.error().to_string()));
}

// The fallback to an installed adapter applies just when the program was not found and neither the
// settings nor the environment variable names an executable. A path the user chose that cannot be
// found therefore stays an error instead of being replaced by the adapter. The lookup touches the
// disk, so the coroutines here call it through run_blocking.
HarnessResult<AcpLaunchCommand> AcpHarness::resolve_launch() const {
  auto resolved = resolve_agent_command(spec_, settings_.executable, env_);
  // A finished managed install counts even where npm is gone.
  if (!resolved && spec_.npm_adapter && settings_.npm.installed_entry &&
      resolved.error().as<HarnessError::BinaryNotFound>() && !settings_.executable &&
      !process::env_nonempty(env_, spec_.executable_env)) {
    auto npm = npm_adapter_command(spec_);
    if (settings_.npm.installed_entry(npm)) return npm;
  }
  return resolved;
}

// A plain program or an archive server can be started as resolved, but an npm adapter needs its
// installed entry and a node to run it. With inline_install the caller waits for an absent adapter
// to be installed, as a run does. Without it the call fails at once and the install goes on in the
// background, so discovery is not held up.
asio::awaitable<HarnessResult<AcpHarness::LaunchProgram>> AcpHarness::launch_command(
    bool inline_install) const {
  auto resolve = [this] { return resolve_launch(); };
  auto resolved = co_await util::run_blocking(resolve);
  if (!resolved) co_return std::unexpected(resolved.error());
  if (auto* cli = std::get_if<CliCommand>(&*resolved)) co_return LaunchProgram{std::move(*cli)};
  // The true marks an archive server, for which launch makes a scratch folder.
  if (auto* server = std::get_if<ArchiveServerCommand>(&*resolved))
    co_return LaunchProgram{CliCommand{std::move(server->program), std::move(server->args)}, true};
  auto npm = std::get<NpmAdapterCommand>(std::move(*resolved));
  if (!settings_.npm.installed_entry || !settings_.npm.install)
    co_return std::unexpected(HarnessError::binary_not_found(spec_.install_hint));
  auto lookup = [this, npm] { return settings_.npm.installed_entry(npm); };
  auto entry = co_await util::run_blocking(lookup);
  if (!entry) {
    if (!inline_install) {
      // The flag is set before the task is spawned, so further launches during the install get the
      // same error without starting a second one.
      if (!installing_) {
        installing_ = true;
        tasks_.spawn(background_install(npm), "acp adapter install");
      }
      co_return std::unexpected(HarnessError::protocol(spec_.family.display_name +
                                                       " adapter is installing in the background"));
    }
    // The command is copied rather than moved because its arguments are still needed below.
    auto installing = settings_.npm.install(npm, spec_.family.display_name);
    auto installed = co_await std::move(installing);
    if (!installed) co_return std::unexpected(installed.error());
    entry = *installed;
  }
  auto find = [path = *entry] { return node_command(path); };
  auto command = co_await util::run_blocking(find);
  if (!command) co_return std::unexpected(command.error());
  // The adapter's arguments go last, after those that node needs to start the entry.
  for (const auto& a : npm.args) command->args.push_back(a);
  co_return LaunchProgram{std::move(*command)};
}

// An absent or empty cwd leaves the child's folder unset. The environment is applied on top of
// what the harness sets. On success the returned AgentProcess holds the child, its peer and
// receiver, the scratch folder if one was made, and the sign-in signal.
asio::awaitable<HarnessResult<AgentProcess>> AcpHarness::launch(
    std::optional<std::string> cwd, std::map<std::string, std::string> environment,
    bool inline_install) const {
  auto resolved = co_await launch_command(inline_install);
  if (!resolved) co_return std::unexpected(resolved.error());
  const auto* cli = &resolved->command;
  auto program = cli->program;
  process::ChildCommand command(program.string());
  for (const auto& a : cli->args) command.arg(a);
  command.stdin_mode = process::Stdio::Pipe;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  // The agent gets its own process group, apart from the engine's.
  command.new_process_group = true;
  if (cwd && !cwd->empty()) command.cwd = *cwd;
  // Carries the scratch folder out of the worker together with the command that points to it, so
  // that the folder can be handed on to the AgentProcess.
  struct Prepared {
    process::ChildCommand command;
    std::optional<ScratchDir> temp_dir;
  };
  // Named before awaiting: a temporary with a destructor inside `co_await` is destroyed twice.
  auto prepare = [command = std::move(command), program, env = std::move(environment),
                  kind = spec_.family.kind, label = spec_.command,
                  archive = resolved->archive_server,
                  lookup = env_]() mutable -> HarnessResult<Prepared> {
    // Removed before anything is set, so a value in the run's own environment can still bring one
    // of these names back.
    for (const auto* name : kInheritedAgentVars) command.remove_env(name);
    process::child_path(command, program);
    antigravity_env(kind, command, program);
    // Without a Gemini home the launch fails, but without a quiet browser it goes on with a
    // warning.
    if (kind == HarnessKind::Antigravity) {
      auto home = resolve_gemini_home(lookup);
      if (!home) return std::unexpected(home.error());
      command.set_env("GEMINI_HOME", home->string());
      if (auto browser = quiet_browser()) {
        command.set_env("BROWSER", *browser);
      } else {
        spdlog::warn("acp: Antigravity browser suppression is unavailable (error={})",
                     browser_suppression_text(browser.error()));
      }
    }
    std::optional<ScratchDir> temp_dir;
    if (archive) {
      // An archive server keeps its temporary files apart from everyone else's.
      auto made = adapter_install::scratch_dir(label);
      if (!made) return std::unexpected(HarnessError::io(made.error()));
      process::set_temp_dirs(command, made->string());
      temp_dir.emplace(std::move(*made));
    }
    // The run's variables come last, so for a name also set above, such as GEMINI_HOME or BROWSER,
    // the run's value is the later one.
    for (const auto& [name, value] : env) command.set_env(name, value);
    return Prepared{std::move(command), std::move(temp_dir)};
  };
  auto preparing_job = util::run_blocking(std::move(prepare));
  auto preparing = co_await std::move(preparing_job);
  if (!preparing) co_return std::unexpected(preparing.error());
  const auto& prepared = preparing->command;
  auto spawned = process::spawn_process(prepared);
  if (!spawned) {
    // A working folder that does not exist can fail the spawn with the same "no such file" error
    // as an absent program, so the folder is checked first. With a cwd of "/gone" and the agent
    // installed, the caller hears about the folder and not about the program.
    if (cwd && !cwd->empty()) {
      std::error_code ec;
      if (!fs::is_directory(*cwd, ec)) {
        co_return std::unexpected(HarnessError::missing_working_directory(*cwd));
      }
    }
    if (spawned.error() == std::errc::no_such_file_or_directory) {
      // Describing the program is blocking work, so it goes to a worker with its own copy of the
      // path.
      auto describe = [program] { return executable::describe_version(program); };
      auto described = co_await util::run_blocking(std::move(describe));
      co_return std::unexpected(HarnessError::binary_not_found(std::move(described)));
    }
    co_return std::unexpected(HarnessError::io(spawned.error()));
  }
  // The process gets its owner before the pipes are checked, so the early returns below do not
  // leave it without one.
  auto child = process::OwnedChild::from_spawned(executor_, *spawned);
  if (!spawned->stdin_pipe.valid())
    co_return std::unexpected(HarnessError::protocol("agent child has no stdin"));
  if (!spawned->stdout_pipe.valid())
    co_return std::unexpected(HarnessError::protocol("agent child has no stdout"));
  // One signal with two sources: the peer's link hook set just below, and the watch on stderr
  // lines from sign_in_watch. Whoever waits on it need not know which of them raised it.
  auto sign_in = std::make_shared<DrainedSignal>(executor_);
  std::function<void(std::string)> link_hook;
  if (spec_.family.kind == HarnessKind::Antigravity)
    link_hook = [sign_in](std::string) { sign_in->raise(); };
  std::vector<jsonrpc::PeerPick> picks;
  // Devin's peer is given an empty list of picks.
  if (spec_.family.kind != HarnessKind::Devin) picks = chunk_picks();
  auto [peer, incoming] =
      jsonrpc::spawn_peer(executor_, std::move(spawned->stdin_pipe),
                          std::move(spawned->stdout_pipe), std::move(link_hook), std::move(picks));
  AgentProcess agent{peer_child(executor_, std::move(child), std::move(peer), std::move(incoming),
                                std::move(spawned->stderr_pipe)),
                     std::move(preparing->temp_dir), sign_in};
  co_return std::move(agent);
}

// Returns the handle as soon as the session task is spawned; how the run goes is then told through
// the stream. An adapter that is not installed yet is installed first, while the caller waits.
asio::awaitable<HarnessResult<RunHandle>> AcpHarness::start_run(RunConfig config,
                                                                RunContext context) const {
  auto agent = co_await launch(config.cwd, config.environment, true);
  if (!agent) co_return std::unexpected(agent.error());
  std::optional<devin_models::DevinSelection> selection;
  std::optional<fs::path> devin_program;
  // Launching used up its resolved command, so Devin's program is resolved again, for the model
  // choice below and for the session. Passing false means this second resolution never waits for
  // an install.
  if (spec_.family.kind == HarnessKind::Devin) {
    auto program = co_await launch_command(false);
    if (!program) co_return std::unexpected(program.error());
    devin_program = program->command.program;
  }
  if (devin_program && config.model && !config.model->empty()) {
    auto picking = devin_models::fusion_pair(*config.model, config.model_options, *devin_program,
                                             settings_.discovery_limit, devin_cache_.get());
    selection = co_await std::move(picking);
    // No selection is an error just for the model named "fusion"; any other model goes on without
    // one. With no lead set and a sidekick "x", the text says that lead default with sidekick x is
    // not offered.
    if (!selection && *config.model == "fusion") {
      auto option = [&](std::string_view key) {
        return string_if_present(config.model_options, key).value_or("default");
      };
      // No session task has taken over the agent yet, so it must be ended here before the error is
      // returned.
      co_await agent->child.terminate({}, settings_.durations.kill_grace);
      co_return std::unexpected(HarnessError::protocol(
          "Devin Fusion does not offer lead " + option("lead") + " with sidekick " +
          option("sidekick") + "; pick another sidekick"));
    }
  }
  auto [events, handle] = make_run_stream(executor_);
  std::shared_ptr<devin_models::DevinCatalogCache> cache;
  if (devin_program) cache = devin_cache_;
  // The agent and the config are moved away here, so whatever reads them, such as the Devin model
  // choice, has to come before this point.
  SessionParams params{std::move(*agent),         spec_,
                       std::move(config),         std::move(events),
                       std::move(context),        settings_.durations,
                       prompt_stall(spec_, env_), std::move(selection),
                       std::move(devin_program),  settings_.discovery_limit,
                       std::move(cache)};
  tasks_.spawn(session_task(std::move(params)), "acp session");
  co_return std::move(handle);
}

// The tracker holds background adapter installs as well as sessions, so both are covered by this
// wait.
asio::awaitable<void> AcpHarness::settle(std::chrono::milliseconds limit) const {
  co_await settle_sessions(tasks_, limit, "acp");
}

// Builds the key that the model catalog is kept under, from the agent's path and config files. It
// resolves the launch directly and not through run_blocking, so it does its disk work on the
// calling thread.
HarnessResult<std::optional<ModelDiscoveryContext>> AcpHarness::discovery_context() const {
  // A missing agent is the answer: there is nothing to key a catalog to.
  auto resolved = resolve_launch();
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  std::optional<fs::path> path;
  if (const auto* cli = std::get_if<CliCommand>(&*resolved)) path = cli->program;
  if (const auto* server = std::get_if<ArchiveServerCommand>(&*resolved)) path = server->program;
  if (const auto* npm = std::get_if<NpmAdapterCommand>(&*resolved)) {
    // A managed npm adapter is known by its installed entry, or by its package until then.
    if (settings_.npm.installed_entry) path = settings_.npm.installed_entry(*npm);
    if (!path) path = fs::path(npm->package + "@" + npm->version);
  }
  std::vector<fs::path> extra;
  if (spec_.family.kind == HarnessKind::Antigravity) {
    // Its catalog depends on who is signed in: the sign-in state files count too.
    auto home = resolve_gemini_home(env_);
    if (!home) return std::unexpected(std::move(home.error()));
    extra = antigravity_auth_files(*home);
  }
  auto key = install::agent_config_paths(spec_.family, *path, extra);
  if (!key) return std::unexpected(std::move(key.error()));
  return std::move(*key);
}

namespace {

// What a discovery session's reader keeps: the options announced during setup and the first
// command announcement, which wakes `waiter`.
struct DiscoveryState {
  // Kept in order of arrival, because discovery_session applies them in turn and the last one
  // wins.
  std::vector<json::object> announcements;
  // Unset means nothing was announced yet; an empty list is an announcement and ends the wait.
  std::optional<std::vector<SlashCommand>> commands;
  // Points to a timer in the frame of discovery_session, and is set just while that session waits
  // for commands.
  asio::steady_timer* waiter = nullptr;
};

// Answers every agent request of a discovery session, keeping the setup-time announcements.
// It owns the receiver: a session cut short by its caller may end before the reader does.
asio::awaitable<void> discovery_reader(jsonrpc::JsonRpcPeer peer, jsonrpc::PeerReceiver incoming,
                                       std::shared_ptr<DiscoveryState> state) {
  for (;;) {
    auto message = co_await incoming.next();
    if (!message || message->kind == jsonrpc::PeerMessage::Kind::Closed) co_return;
    if (message->kind == jsonrpc::PeerMessage::Kind::Request) {
      // The code -32601 is JSON-RPC's "method not found". Replying, rather than ignoring the
      // request, keeps the agent from waiting for an answer that will not come.
      jsonrpc::encode_response(peer, message->id, -32601, "unsupported during discovery");
      continue;
    }
    if (message->method != "session/update") continue;
    const auto& update = object_at(object_at(message->params), "update");
    auto kind = string_if_present(update, "sessionUpdate");
    if (kind == "config_option_update") state->announcements.push_back(update);
    // The first list wins and later announcements are ignored. An update whose availableCommands
    // is not an array does not count as one.
    if (kind == "available_commands_update" &&
        member_or_null(update, "availableCommands").is_array() && !state->commands) {
      state->commands = parse_available_commands(update.if_contains("availableCommands"));
      // Cancelling the timer wakes the session early instead of letting the wait run its full
      // time.
      if (state->waiter) state->waiter->cancel();
    }
  }
}

// A discovery's limits: its deadline with the text of running out, and the agent's sign-in
// link with the text of being signed out.
struct DiscoveryBounds {
  // A fixed point in time shared by the requests of one discovery, not a limit for each. If
  // initialize takes 60 of 90 seconds, session/new has 30 left.
  std::chrono::steady_clock::time_point deadline;
  std::string late;
  // Must be set: the request reads it without a check.
  std::shared_ptr<DrainedSignal> sign_in;
  std::string signed_out;
  // When set, the agent's last stderr lines follow the text of running out.
  std::shared_ptr<StderrTail> tail;
  // Set when the deadline ended the request.
  bool* ran_out = nullptr;
};

// One request answered within the bounds, else the error of the bound that ended it.
asio::awaitable<HarnessResult<json::value>> before(jsonrpc::JsonRpcPeer peer, std::string method,
                                                   json::value params, DiscoveryBounds bounds) {
  // A sign-in link seen earlier ends the request before it is sent, since the signal stays the
  // answer for the whole discovery.
  if (bounds.sign_in->raised())
    co_return std::unexpected(HarnessError::protocol(std::move(bounds.signed_out)));
  asio::steady_timer timer(co_await asio::this_coro::executor, bounds.deadline);
  // Rounded up so that the sign-in wait does not end before the deadline: 0.4 ms left becomes 1
  // ms, not 0. A deadline already past gives a negative value, which is raised to 0 below.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(bounds.deadline -
                                                           std::chrono::steady_clock::now());
  auto sent = jsonrpc::request(std::move(peer), method, std::move(params));
  auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto signed_out = bounds.sign_in->wait_for(std::max(left, std::chrono::milliseconds(0)));
  // The first of the three to finish ends the wait and cancels the others.
  auto outcome = co_await (std::move(sent) || std::move(waited) || std::move(signed_out));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  // The sign-in wait also finishes when its time is up, so which branch won does not tell the two
  // cases apart. The signal itself does: raised means signed out, otherwise the time ran out.
  if (bounds.sign_in->raised())
    co_return std::unexpected(HarnessError::protocol(std::move(bounds.signed_out)));
  if (bounds.ran_out) *bounds.ran_out = true;
  std::string late = std::move(bounds.late);
  if (bounds.tail) {
    if (auto tail = stderr_tail(*bounds.tail)) late += "; stderr: " + *tail;
  }
  co_return std::unexpected(HarnessError::protocol(std::move(late)));
}

// The folder a discovery session names without a working folder.
std::string session_folder(const std::optional<fs::path>& cwd, const util::EnvLookup& env) {
  if (cwd) return cwd->string();
  // An unset or empty HOME falls back to the engine's current folder, and to "." if even that
  // cannot be read.
  if (auto home = process::env_nonempty(env, "HOME")) return *home;
  std::error_code ec;
  auto here = fs::current_path(ec);
  return ec ? std::string(".") : here.string();
}

}  // namespace

// Starts an agent, sends initialize and session/new, and collects the session's setup and
// commands. With wait_commands the commands are what counts, so a refused session can still
// succeed with those from the initialize reply; without it the session is required. An adapter
// that is not installed fails the call at once. After the launch succeeds, errors are stored in
// result rather than returned, so that the cleanup at the end is reached.
asio::awaitable<HarnessResult<DiscoveryResult>> AcpHarness::discovery_session(
    std::optional<fs::path> cwd, bool wait_commands) const {
  std::optional<std::string> folder;
  if (cwd) folder = cwd->string();
  auto agent = co_await launch(folder, {}, false);
  if (!agent) co_return std::unexpected(agent.error());
  auto state = std::make_shared<DiscoveryState>();
  // Local to this call, so its readers have to be finished before the function returns.
  util::TaskTracker readers(executor_);
  readers.spawn(discovery_reader(agent->peer, std::move(agent->incoming), state),
                "acp discovery reader");
  if (agent->stderr_lines) {
    // Moved out and cleared, so the stderr lines have a single reader.
    auto lines = std::move(*agent->stderr_lines);
    agent->stderr_lines.reset();
    auto watch = sign_in_watch(spec_.family.kind, agent->sign_in);
    readers.spawn(read_stderr(std::move(lines), agent->tail, agent->drained, std::move(watch)),
                  "acp discovery stderr");
  }
  auto deadline = std::chrono::steady_clock::now() + settings_.discovery_limit;
  // A limit of 90000 ms reads as "90s"; the division drops any part of a second.
  auto late = [&] {
    if (wait_commands) return std::string("command discovery timed out");
    return spec_.family.display_name + " model discovery did not complete within " +
           std::to_string(settings_.discovery_limit.count() / 1000) + "s";
  };
  HarnessResult<DiscoveryResult> result = DiscoveryResult{};
  // Named before awaiting: temporaries with destructors inside `co_await` are destroyed twice.
  const std::string signed_out = not_signed_in_text(spec_.family.display_name);
  bool ran_out = false;
  auto bounds = [&] {
    // The agent's last stderr lines are added for model discovery but left out for command
    // discovery.
    return DiscoveryBounds{
        deadline, late(), agent->sign_in, signed_out, wait_commands ? nullptr : agent->tail,
        &ran_out};
  };
  auto initializing =
      before(agent->peer, "initialize", initialize_params(spec_.family.kind), bounds());
  auto init = co_await std::move(initializing);
  if (!init) {
    result = std::unexpected(init.error());
  } else {
    // A first answer, replaced further down if the agent announces its commands.
    result->commands = parse_available_commands(find_available_commands(object_at(*init)));
    json::object params{{"cwd", session_folder(cwd, env_)}, {"mcpServers", json::array{}}};
    auto creating = before(agent->peer, "session/new", std::move(params), bounds());
    auto created = co_await std::move(creating);
    if (!created) {
      // An answer without a session leaves the commands of the initialize reply; models need
      // one, and no answer at all is the discovery running out.
      if (!wait_commands || ran_out || agent->sign_in->raised())
        result = std::unexpected(created.error());
    } else {
      result->setup = object_at(*created);
      // The reader has been running all along, so the commands may have come in before session/new
      // was answered, and then there is nothing to wait for.
      if (wait_commands && !state->commands) {
        // The wait for the commands is still within the discovery's limit, and a sign-in
        // link ends it at once.
        const auto announced_by = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // With 10 s left the wait is 2 s, and hearing no commands is no error: the initialize
        // reply's list stands. With 0.5 s left the wait is 0.5 s, and hearing none counts as
        // running out of time.
        const bool limited = deadline < announced_by;
        asio::steady_timer waiter(executor_, limited ? deadline : announced_by);
        // Cleared however the wait ends, before the timer goes: the reader may outlive a
        // session cut short here.
        struct Waiting {
          DiscoveryState& state;
          ~Waiting() { state.waiter = nullptr; }
        } waiting{*state};
        state->waiter = &waiter;
        auto left = std::chrono::ceil<std::chrono::milliseconds>(waiter.expiry() -
                                                                 std::chrono::steady_clock::now());
        // The reader wakes this wait by cancelling the timer. As a tuple the cancellation is a
        // normal result; as an exception it would count as a failed branch, and the wait would go
        // on until the other one ended.
        auto waited = waiter.async_wait(asio::as_tuple(asio::use_awaitable));
        auto signed_in = agent->sign_in->wait_for(std::max(left, std::chrono::milliseconds(0)));
        co_await (std::move(waited) || std::move(signed_in));
        if (limited && !state->commands && !agent->sign_in->raised())
          result = std::unexpected(HarnessError::protocol(late()));
      }
      // A sign-in link overrides even a session that was created.
      if (agent->sign_in->raised()) result = std::unexpected(HarnessError::protocol(signed_out));
    }
    if (result) {
      // Options announced during setup replace those in the session/new reply, and a later
      // announcement replaces an earlier one. Those without an array of options are passed over.
      for (const auto& update : state->announcements) {
        if (member_or_null(update, "configOptions").is_array())
          result->setup["configOptions"] = update.at("configOptions");
      }
      if (state->commands) result->commands = std::move(*state->commands);
    }
  }
  // A caller's limit that cut the session short (the catalog's, on a late attempt) still lets
  // it wait for its readers and end its agent before it returns.
  co_await asio::this_coro::reset_cancellation_state();
  // Each path after a successful launch comes through here, and a return added above would skip
  // it. The peer is stopped and the readers are awaited before the agent is ended, and the local
  // tracker goes only after its tasks are done.
  jsonrpc::stop(agent->peer);
  readers.close();
  readers.cancel();
  co_await readers.wait();
  co_await agent->child.terminate({}, settings_.durations.kill_grace);
  co_return result;
}

// Turns one session's setup into models, with the builtin models given to the conversion as well.
// Variants that differ in reasoning are folded together just for agents whose spec asks for it.
asio::awaitable<HarnessResult<std::vector<Model>>> AcpHarness::discover_live() const {
  // No folder: the session names the user's home folder.
  auto session = co_await discovery_session(std::nullopt, false);
  if (!session) co_return std::unexpected(session.error());
  auto models = catalog_from_session(session->setup, spec_.builtin_models());
  if (spec_.folds_reasoning_variants) models = fold_reasoning_variants(models);
  co_return models;
}

// Devin is asked through its own program and cache, so it opens no discovery session.
asio::awaitable<HarnessResult<std::vector<Model>>> AcpHarness::discovery_step() const {
  if (spec_.family.kind == HarnessKind::Devin) {
    auto program = co_await launch_command(false);
    if (!program) co_return std::unexpected(program.error());
    auto discovering = devin_models::discover(program->command.program, settings_.discovery_limit,
                                              devin_cache_.get());
    co_return co_await std::move(discovering);
  }
  co_return co_await discover_live();
}

// Runs one discovery step under the catalog's control, with discovery_context supplying the key.
// The callbacks hold a plain pointer to this harness, which therefore has to outlive the refresh.
asio::awaitable<HarnessResult<ModelCatalog>> AcpHarness::refresh_catalog(bool force) const {
  auto self = this;
  model_catalog::DiscoveryStep step =
      [self](
          model_catalog::Clock::time_point) -> asio::awaitable<HarnessResult<std::vector<Model>>> {
    co_return co_await self->discovery_step();
  };
  model_catalog::ContextFn context = [self] { return self->discovery_context(); };
  // Three discovery limits and one second more: 90 s gives 271 s for the whole refresh, so a
  // single step that uses its full limit does not exhaust it.
  auto limit = std::chrono::duration_cast<model_catalog::Clock::duration>(
      settings_.discovery_limit * 3 + std::chrono::seconds(1));
  co_return co_await model_catalog::refresh(catalog_, std::move(context), force, true, limit,
                                            std::move(step));
}

// Falls back to the builtin models when discovery fails, for example by running out of time. An
// agent that is absent or signed out is reported as an error instead, because a model list would
// hide that it cannot run.
asio::awaitable<HarnessResult<std::vector<Model>>> AcpHarness::discover_models() const {
  // A missing agent is the answer before anything starts.
  auto resolve = [this] { return resolve_launch(); };
  auto resolved = co_await util::run_blocking(resolve);
  if (!resolved) co_return std::unexpected(resolved.error());
  // A forced refresh: discovered live, kept as the catalog and shared with concurrent callers.
  auto refreshed = co_await refresh_catalog(true);
  if (refreshed) co_return std::move(refreshed->models);
  // Devin lists its models with its own program; a failure is the answer, with no fall-back.
  if (spec_.family.kind == HarnessKind::Devin) co_return std::unexpected(refreshed.error());
  auto kind = classify_discovery_error(refreshed.error());
  if (kind == DiscoveryFailureKind::MissingExecutable || kind == DiscoveryFailureKind::AuthRequired)
    co_return std::unexpected(refreshed.error());
  spdlog::warn("acp: {} Model discovery failed (error={})", spec_.family.display_name,
               refreshed.error().to_string());
  co_return spec_.builtin_models();
}

// Shares a result between overlapping calls without serving an old one. If a call for a folder
// runs from 0 s to 5 s, a second call made at 2 s waits for the lock and takes that result, while
// one made at 6 s starts a new session.
asio::awaitable<HarnessResult<std::vector<SlashCommand>>> AcpHarness::discover_commands_cached(
    std::optional<fs::path> cwd) const {
  // Taken before the lock: the time spent waiting is what makes another caller's result count as
  // fresh.
  auto began = std::chrono::steady_clock::now();
  auto guard = co_await discovery_lock_.lock();
  if (command_cache_ && command_cache_->cwd == cwd && command_cache_->finished >= began)
    co_return command_cache_->commands;
  auto session = co_await discovery_session(cwd, true);
  if (!session) co_return std::unexpected(session.error());
  // A failed session returned above, so errors are not cached and a waiting caller tries for
  // itself. The commands are copied here because the next line moves them out.
  command_cache_ = CommandRun{cwd, session->commands, std::chrono::steady_clock::now()};
  co_return std::move(session->commands);
}

// Takes the discovery as a result, error included, and leaves it to the merge what to do with a
// failure. The merge also runs when the agent has no extra skill folders, since it is given the
// hidden commands too.
asio::awaitable<HarnessResult<std::vector<SlashCommand>>> AcpHarness::with_skill_commands(
    HarnessResult<std::vector<SlashCommand>> discovered) const {
  std::vector<SlashCommand> skills;
  if (spec_.extra_skill_dirs) {
    auto read = [dirs = spec_.extra_skill_dirs, env = env_] {
      return parse_skill_front_matter(dirs(env));
    };
    auto reading = util::run_blocking(std::move(read));
    skills = co_await std::move(reading);
  }
  co_return merge_skill_commands(std::move(discovered), skills, spec_.hidden_commands);
}

asio::awaitable<HarnessResult<std::vector<SlashCommand>>> AcpHarness::discover_commands(
    fs::path cwd) const {
  std::optional<fs::path> folder;
  // An empty path becomes no folder at all, and the session then names the home folder.
  if (!cwd.empty()) folder = cwd;
  auto discovering = discover_commands_cached(folder);
  auto discovered = co_await std::move(discovering);
  auto merging = with_skill_commands(std::move(discovered));
  co_return co_await std::move(merging);
}

asio::awaitable<HarnessResult<std::vector<SlashCommand>>> AcpHarness::builtin_commands() const {
  HarnessResult<std::vector<SlashCommand>> discovered = std::vector<SlashCommand>{};
  {
    // Callers that arrive during the first discovery wait here and then find the cell filled.
    auto guard = co_await builtin_lock_.lock();
    if (builtin_cell_) {
      discovered = *builtin_cell_;
    } else {
      auto session = co_await discovery_session(std::nullopt, true);
      if (session) {
        // Kept without a time check, unlike the cache for folders. A failure is not stored, so the
        // next call tries again.
        builtin_cell_ = session->commands;
        discovered = std::move(session->commands);
      } else {
        discovered = std::unexpected(session.error());
      }
    }
  }
  // Outside the lock and the cell, so the skill folders are read anew on each call and a slow read
  // does not hold up others.
  auto merging = with_skill_commands(std::move(discovered));
  co_return co_await std::move(merging);
}

// Keeps the scanned list whole and gives a command to each skill whose name exactly matches one.
// With skills "build" and "deploy" and the command "build", just the first is marked.
std::vector<SkillInfo> mark_agent_skills(std::vector<SkillInfo> scanned,
                                         const std::vector<SlashCommand>& commands,
                                         HarnessKind kind) {
  for (auto& skill : scanned) {
    for (const auto& c : commands) {
      if (c.name == skill.name) {
        skill.command = proto::SkillCommand{c.name, kind};
        break;
      }
    }
  }
  return scanned;
}

asio::awaitable<HarnessResult<std::optional<std::vector<SkillInfo>>>> AcpHarness::discover_skills(
    fs::path cwd) const {
  auto scanned = co_await discover_family_skills(spec_.family, cwd);
  if (!scanned) co_return std::unexpected(scanned.error());
  std::optional<fs::path> folder;
  if (!cwd.empty()) folder = cwd;
  // Uses the agent's own list, before with_skill_commands adds to it, so a skill is marked because
  // the agent offers it and not because its file was found.
  auto discovering = discover_commands_cached(folder);
  auto commands = co_await std::move(discovering);
  if (!commands) co_return std::unexpected(commands.error());
  // No list from the scan is passed on as it is, but by then the command discovery has had to
  // succeed.
  if (!*scanned) co_return std::move(*scanned);
  co_return std::optional<std::vector<SkillInfo>>(
      mark_agent_skills(std::move(**scanned), *commands, spec_.family.kind));
}

// Returns null for a kind that has no ACP spec, so callers have to check. Antigravity gets a
// discovery limit of 90 s, and the other kinds keep the default of the settings.
std::shared_ptr<const Harness> make_acp_harness(asio::any_io_executor executor, HarnessKind kind,
                                                NpmAdapterHooks npm, util::EnvLookup env) {
  auto spec = spec_for(kind);
  if (!spec) return nullptr;
  AcpSettings settings;
  settings.npm = std::move(npm);
  if (kind == HarnessKind::Antigravity) settings.discovery_limit = std::chrono::seconds(90);
  return std::make_shared<AcpHarness>(executor, std::move(*spec), settings, std::move(env));
}

}  // namespace rovedizi::harness::acp
