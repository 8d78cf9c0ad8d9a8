#include "harness/pi/pi_harness.h"

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json.hpp>

#include "harness/agent_config.h"
#include "harness/model_catalog/catalog_records.h"
#include "harness/pi/commands.h"
#include "harness/pi/models.h"
#include "harness/pi/session.h"
#include "harness/pi/sessions.h"
#include "harness/settle_sessions.h"
#include "harness/skill_scan.h"
#include "proto/invocation.h"
#include "util/blocking.h"

namespace rovedizi::harness::pi {

namespace asio = boost::asio;
namespace json = boost::json;
namespace fs = std::filesystem;

std::vector<std::string> gated_tools(const RunConfig& config) {
  if (config.bypass_permissions || config.sandbox == SandboxMode::DangerFullAccess) return {};
  if (config.sandbox == SandboxMode::ReadOnly) return {"bash", "write", "edit"};
  return {"bash"};
}

PiHarness::PiHarness(asio::any_io_executor executor, PiSettings settings)
    : FamilyHarness(family_traits()),
      executor_(executor),
      settings_(std::move(settings)),
      tasks_(executor),
      discoveries_(executor),
      catalog_(executor),
      command_cache_lock_(executor) {}

PiHarness::~PiHarness() = default;

HarnessResult<fs::path> PiHarness::find() const {
  return find_program(settings_);
}

bool PiHarness::is_installed() const {
  return find().has_value();
}

std::optional<fs::path> PiHarness::executable_path() const {
  auto found = find();
  if (!found) return std::nullopt;
  return *found;
}

bool PiHarness::can_apply_live(const RunConfig& current, const RunConfig& next) const {
  return pi::can_apply_live(current, next);
}

std::vector<Model> PiHarness::builtin_models() const {
  return pi::builtin_models();
}

HarnessResult<std::optional<ModelDiscoveryContext>> PiHarness::discovery_context() const {
  // A program that cannot be found is the answer: there is nothing to key a catalog by.
  auto program = find();
  if (!program) return std::unexpected(std::move(program.error()));
  auto agent = sessions::folders(settings_.agent_dir, settings_.record_dir).agent;
  auto key = install::agent_config_paths(family_traits(), *program,
                                         {agent / "models.json", agent / "settings.json"});
  if (!key) return std::unexpected(std::move(key.error()));
  return std::move(*key);
}

asio::awaitable<HarnessResult<json::value>> PiHarness::discover_task(fs::path cwd,
                                                                     bool models) const {
  SpawnRequest request;
  request.cwd = cwd.string();
  request.args = {"--no-session"};
  auto started = co_await spawn(settings_, std::move(request));
  if (!started) co_return std::unexpected(started.error());
  // The conversation runs on a task of its own, so that a caller who stops waiting still leaves
  // Pi shut down in order rather than dropped mid-answer.
  auto slot = std::make_shared<DiscoverySlot>();
  discoveries_.spawn(
      run_discovery(std::move(*started), models ? DiscoveryMode::Models : DiscoveryMode::Commands,
                    settings_.termination_grace, slot),
      "pi discovery");
  const PiResult<json::value>* answer = nullptr;
  try {
    answer = co_await slot->answer.wait();
  } catch (...) {
    slot->waiter_gone.set(true);
    throw;
  }
  if (!answer) co_return std::unexpected(HarnessError::protocol("Pi discovery task failed"));
  co_return *answer;
}

asio::awaitable<HarnessResult<std::vector<Model>>> PiHarness::list_models() const {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) co_return std::unexpected(HarnessError::io(ec));
  auto answer = co_await discover_task(cwd, true);
  if (!answer) co_return std::unexpected(answer.error());
  if (!answer->is_array()) {
    co_return std::unexpected(
        HarnessError::protocol("invalid type: expected an array of model objects"));
  }
  std::vector<Model> out;
  for (const auto& entry : answer->get_array()) {
    auto model = model_catalog::read_model_checked(entry);
    if (!model)
      co_return std::unexpected(
          HarnessError::protocol({}, util::KeptError(std::move(model.error()))));
    out.push_back(std::move(*model));
  }
  co_return out;
}

asio::awaitable<HarnessResult<ModelCatalog>> PiHarness::refresh_catalog(bool force) const {
  auto self = this;
  model_catalog::DiscoveryStep step =
      [self](
          model_catalog::Clock::time_point) -> asio::awaitable<HarnessResult<std::vector<Model>>> {
    co_return co_await self->list_models();
  };
  model_catalog::ContextFn context = [self] { return self->discovery_context(); };
  co_return co_await model_catalog::refresh(catalog_, std::move(context), force, false,
                                            std::chrono::seconds(65), std::move(step));
}

asio::awaitable<HarnessResult<std::vector<Model>>> PiHarness::discover_models() const {
  auto refreshed = co_await refresh_catalog(false);
  if (!refreshed) co_return std::unexpected(refreshed.error());
  co_return std::move(refreshed->models);
}

asio::awaitable<HarnessResult<std::vector<SlashCommand>>> PiHarness::builtin_commands() const {
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  if (ec) co_return std::unexpected(HarnessError::io(ec));
  co_return co_await discover_commands(cwd);
}

asio::awaitable<HarnessResult<std::vector<SlashCommand>>> PiHarness::discover_commands(
    fs::path cwd) const {
  auto began = std::chrono::steady_clock::now();
  auto lock = co_await command_cache_lock_.lock();
  if (command_cache_ && command_cache_->cwd == cwd && command_cache_->stored >= began)
    co_return command_cache_->commands;
  auto answer = co_await discover_task(cwd, false);
  if (!answer) co_return std::unexpected(answer.error());
  auto commands = pi::builtin_commands(*answer);
  command_cache_ = CommandCache{cwd, commands, std::chrono::steady_clock::now()};
  co_return commands;
}

std::vector<SkillInfo> merge_skill_commands(std::vector<SkillInfo> scanned,
                                            const std::vector<SlashCommand>& commands) {
  for (const auto& c : commands) {
    if (!proto::invocation::is_valid_command_name(c.name) || !c.name.starts_with("skill:"))
      continue;
    std::string name = c.name.substr(6);
    proto::SkillCommand command{c.name, HarnessKind::Pi};
    bool found = false;
    for (auto& s : scanned) {
      if (s.name == name) {
        s.command = command;
        found = true;
      }
    }
    if (found || name.empty()) continue;
    SkillInfo info;
    info.name = name;
    info.path = "harness-skill:pi:" + name;
    info.description = c.description;
    info.command = command;
    scanned.push_back(std::move(info));
  }
  return scanned;
}

asio::awaitable<HarnessResult<std::optional<std::vector<SkillInfo>>>> PiHarness::discover_skills(
    fs::path cwd) const {
  auto job = [cwd] { return scan_skill_folders(cwd, family_traits()); };
  auto scanned = co_await util::run_blocking(job);
  auto commands = co_await discover_commands(cwd);
  if (!commands) co_return std::unexpected(commands.error());
  co_return std::optional<std::vector<SkillInfo>>(
      merge_skill_commands(scanned.value_or(std::vector<SkillInfo>{}), *commands));
}

asio::awaitable<HarnessResult<RunHandle>> PiHarness::start_run(RunConfig config,
                                                               RunContext context) const {
  auto folders = sessions::folders(settings_.agent_dir, settings_.record_dir);
  SpawnRequest request;
  std::optional<std::string> notice;
  if (config.resume_session && !config.resume_session->empty()) {
    auto id = *config.resume_session;
    auto cwd = config.cwd;
    auto job = [folders, id, cwd] { return sessions::resume_args(folders, id, cwd); };
    auto args = co_await util::run_blocking(job);
    if (args) {
      request.args = std::move(*args);
    } else {
      notice = "Pi could not restore session " + id +
               "; starting a new session without the previous context: " + to_string(args.error());
      config.resume_session.reset();
    }
  }
  if (!loads_checkout_files(config)) request.args.push_back("--no-approve");
  request.cwd = config.cwd;
  request.mcp = config.mcp_server;
  request.gated_tools = gated_tools(config);
  request.environment = config.environment;
  auto started = co_await spawn(settings_, std::move(request));
  if (!started) co_return std::unexpected(started.error());
  auto [events, handle] = make_run_stream(executor_);
  SessionParams params{std::move(*started), std::move(config), std::move(context),
                       std::move(events),   settings_,         folders.agent,
                       folders.records,     std::move(notice)};
  tasks_.spawn(run_session(std::move(params)), "pi session");
  co_return std::move(handle);
}

asio::awaitable<bool> PiHarness::runs_ended_within(
    std::chrono::steady_clock::duration limit) const {
  co_return co_await tasks_.wait_for(limit);
}

asio::awaitable<void> PiHarness::settle(std::chrono::milliseconds limit) const {
  co_await settle_sessions(tasks_, limit, "pi");
}

}  // namespace rovedizi::harness::pi
