#include "harness/acp/acp_harness.h"

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "harness/acp/catalog.h"
#include "harness/acp/json_view.h"
#include "harness/executable/version_probe.h"
#include "harness/process/child_env.h"
#include "harness/process/spawn.h"
#include "util/blocking.h"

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
std::optional<std::string> quiet_browser() {
  for (const auto* path : {"/usr/bin/true", "/bin/true"}) {
    std::error_code ec;
    if (fs::exists(path, ec)) return std::string(path) + " %s";
  }
  return std::nullopt;
}

}  // namespace

AcpHarness::AcpHarness(asio::any_io_executor executor, AcpAgentSpec spec, AcpSettings settings,
                       util::EnvLookup env)
    : executor_(executor),
      spec_(std::move(spec)),
      settings_(std::move(settings)),
      env_(std::move(env)),
      tasks_(executor) {}

AcpHarness::~AcpHarness() = default;

bool AcpHarness::is_installed() const {
  return is_agent_installed(spec_, settings_.executable, env_);
}

std::optional<fs::path> AcpHarness::executable_path() const {
  auto resolved = resolve_agent_command(spec_, settings_.executable, env_);
  if (!resolved) return std::nullopt;
  if (const auto* cli = std::get_if<CliCommand>(&*resolved)) return cli->program;
  return std::nullopt;
}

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

asio::awaitable<HarnessResult<AgentProcess>> AcpHarness::launch(
    std::optional<std::string> cwd, std::map<std::string, std::string> environment) const {
  auto resolve = [this] { return resolve_agent_command(spec_, settings_.executable, env_); };
  auto resolved = co_await util::run_blocking(resolve);
  if (!resolved) co_return std::unexpected(resolved.error());
  const auto* cli = std::get_if<CliCommand>(&*resolved);
  if (!cli) {
    // The managed npm adapter is installed by InstallHarness; until then the agent is missing.
    co_return std::unexpected(HarnessError::binary_not_found(spec_.install_hint));
  }
  auto program = cli->program;
  process::ChildCommand command(program.string());
  for (const auto& a : cli->args) command.arg(a);
  command.stdin_mode = process::Stdio::Pipe;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  command.new_process_group = true;
  if (cwd && !cwd->empty()) command.cwd = *cwd;
  bool antigravity = spec_.kind == HarnessKind::Antigravity;
  // Named before awaiting: a temporary with a destructor inside `co_await` is destroyed twice.
  auto prepare = [command = std::move(command), program, env = std::move(environment),
                  antigravity]() mutable {
    for (const auto* name : kInheritedAgentVars) command.remove_env(name);
    process::child_path(command, program);
    if (antigravity) {
      if (auto browser = quiet_browser()) {
        command.set_env("BROWSER", *browser);
      } else {
        spdlog::warn("acp: Antigravity browser suppression is unavailable");
      }
    }
    for (const auto& [name, value] : env) command.set_env(name, value);
    return command;
  };
  auto prepared = co_await util::run_blocking(std::move(prepare));
  auto spawned = process::spawn_process(prepared);
  if (!spawned) {
    if (cwd && !cwd->empty()) {
      std::error_code ec;
      if (!fs::is_directory(*cwd, ec)) {
        co_return std::unexpected(
            HarnessError::protocol("working directory " + *cwd + " does not exist"));
      }
    }
    if (spawned.error() == std::errc::no_such_file_or_directory) {
      auto describe = [program] { return executable::describe_version(program); };
      auto described = co_await util::run_blocking(std::move(describe));
      co_return std::unexpected(HarnessError::binary_not_found(std::move(described)));
    }
    co_return std::unexpected(HarnessError::io(spawned.error()));
  }
  auto child = process::OwnedChild::from_spawned(executor_, *spawned);
  if (!spawned->stdin_pipe.valid())
    co_return std::unexpected(HarnessError::protocol("agent child has no stdin"));
  if (!spawned->stdout_pipe.valid())
    co_return std::unexpected(HarnessError::protocol("agent child has no stdout"));
  auto [peer, incoming] = jsonrpc::spawn_peer(executor_, std::move(spawned->stdin_pipe),
                                              std::move(spawned->stdout_pipe));
  AgentProcess agent{std::move(child),
                     std::move(peer),
                     std::move(incoming),
                     std::nullopt,
                     std::make_shared<StderrTail>(),
                     std::make_shared<DrainedSignal>(executor_)};
  if (spawned->stderr_pipe.valid()) {
    agent.stderr_lines.emplace(executor_, spawned->stderr_pipe.release());
  } else {
    agent.drained->raise();
  }
  co_return std::move(agent);
}

asio::awaitable<HarnessResult<RunHandle>> AcpHarness::start_run(RunConfig config,
                                                                RunContext context) const {
  auto agent = co_await launch(config.cwd, config.environment);
  if (!agent) co_return std::unexpected(agent.error());
  auto [events, handle] = make_run_stream(executor_);
  SessionParams params{std::move(*agent),        spec_,
                       std::move(config),        std::move(events),
                       std::move(context),       settings_.durations,
                       prompt_stall(spec_, env_)};
  tasks_.spawn(session_task(std::move(params)), "acp session");
  co_return std::move(handle);
}

asio::awaitable<void> AcpHarness::settle(std::chrono::milliseconds limit) const {
  std::chrono::steady_clock::duration bound = limit;
  if (co_await tasks_.wait_for(bound)) co_return;
  spdlog::warn("acp: {} session(s) still running at shutdown; cancelling them", tasks_.size());
  tasks_.cancel();
  co_await tasks_.wait_for(std::chrono::seconds(5));
}

std::optional<ModelDiscoveryContext> AcpHarness::discovery_context() const {
  auto path = executable_path();
  if (!path) return std::nullopt;
  ModelDiscoveryContext context;
  context.binary_path = path->string();
  std::error_code ec;
  auto stamp = fs::last_write_time(*path, ec);
  context.fingerprint = std::to_string(std::hash<std::string>{}(
      context.binary_path + "\n" + (ec ? "" : std::to_string(stamp.time_since_epoch().count()))));
  return context;
}

namespace {

// Answers every agent request of a discovery session, keeping the setup-time announcements.
asio::awaitable<void> discovery_reader(jsonrpc::JsonRpcPeer peer, jsonrpc::PeerReceiver* incoming,
                                       std::shared_ptr<std::vector<json::object>> announcements) {
  for (;;) {
    auto message = co_await incoming->next();
    if (!message || message->kind == jsonrpc::PeerMessage::Kind::Closed) co_return;
    if (message->kind == jsonrpc::PeerMessage::Kind::Request) {
      jsonrpc::encode_response(peer, message->id, -32601, "unsupported during discovery");
      continue;
    }
    if (message->method == "session/update") {
      const auto& update = object_at(object_at(message->params), "update");
      if (string_at(update, "sessionUpdate") == "config_option_update")
        announcements->push_back(update);
    }
  }
}

asio::awaitable<HarnessResult<json::value>> timed(jsonrpc::JsonRpcPeer peer, std::string method,
                                                  json::value params,
                                                  std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor, limit);
  auto sent = jsonrpc::request(std::move(peer), method, std::move(params));
  auto waited = timer.async_wait(asio::as_tuple(asio::use_awaitable));
  auto outcome = co_await (std::move(sent) || std::move(waited));
  if (outcome.index() == 0) co_return std::move(std::get<0>(outcome));
  co_return std::unexpected(HarnessError::protocol(method + ": timed out after " +
                                                   std::to_string(limit.count() / 1000) + "s"));
}

}  // namespace

asio::awaitable<HarnessResult<std::vector<Model>>> AcpHarness::discover_live() const {
  auto scratch = fs::temp_directory_path();
  auto agent = co_await launch(scratch.string(), {});
  if (!agent) co_return std::unexpected(agent.error());
  auto announcements = std::make_shared<std::vector<json::object>>();
  util::TaskTracker readers(executor_);
  readers.spawn(discovery_reader(agent->peer, &agent->incoming, announcements),
                "acp discovery reader");
  if (agent->stderr_lines) {
    auto lines = std::move(*agent->stderr_lines);
    agent->stderr_lines.reset();
    readers.spawn(read_stderr(std::move(lines), agent->tail, agent->drained),
                  "acp discovery stderr");
  }
  HarnessResult<std::vector<Model>> models = std::vector<Model>{};
  auto init = co_await timed(agent->peer, "initialize", initialize_params(spec_.kind),
                             settings_.discovery_limit);
  if (!init) {
    models = std::unexpected(init.error());
  } else {
    json::object params{{"cwd", scratch.string()}, {"mcpServers", json::array{}}};
    auto created =
        co_await timed(agent->peer, "session/new", std::move(params), settings_.discovery_limit);
    if (!created) {
      models = std::unexpected(created.error());
    } else {
      auto setup = object_at(*created);
      for (const auto& update : *announcements) {
        if (member(update, "configOptions").is_array())
          setup["configOptions"] = update.at("configOptions");
      }
      models = catalog_from_session(setup, spec_.builtin_models());
    }
  }
  jsonrpc::stop(agent->peer);
  readers.close();
  readers.cancel();
  co_await readers.wait();
  co_await agent->child.terminate({}, settings_.durations.kill_grace);
  co_return models;
}

asio::awaitable<HarnessResult<std::vector<Model>>> AcpHarness::discover_models() const {
  auto live = co_await discover_live();
  if (live && !live->empty()) co_return live;
  if (!live) {
    auto kind = classify_discovery_error(live.error());
    if (kind == DiscoveryFailureKind::MissingExecutable || spec_.kind == HarnessKind::Devin)
      co_return std::unexpected(live.error());
    spdlog::warn("acp: {} model discovery failed (error={})", spec_.display_name,
                 live.error().to_string());
  }
  co_return spec_.builtin_models();
}

std::shared_ptr<const Harness> make_acp_harness(asio::any_io_executor executor, HarnessKind kind) {
  auto spec = spec_for(kind);
  if (!spec) return nullptr;
  AcpSettings settings;
  if (kind == HarnessKind::Antigravity) settings.discovery_limit = std::chrono::seconds(90);
  return std::make_shared<AcpHarness>(executor, std::move(*spec), settings);
}

}  // namespace rovedizi::harness::acp
