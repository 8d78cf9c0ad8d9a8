/*
 * Runs the Codex program for the harness: it looks the program up, checks the request, spawns an
 * app server and hands the live process to a session task. Title, idle and ordinary runs share
 * run_turn, told apart by two flags, and the caller holds a RunHandle while the session goes on in
 * tasks_. Model discovery takes another path, through the state in catalog_ and a step that lists
 * models from the program. The program's path is looked up anew for each call, not stored, so it
 * can change or vanish between two of them.
 */
#include "harness/codex/codex_harness.h"

#include <spdlog/spdlog.h>
#include <boost/asio.hpp>

#include "harness/agent_config.h"
#include "harness/codex/app_server.h"
#include "harness/codex/errors.h"
#include "harness/codex/models.h"
#include "harness/codex/session.h"
#include "harness/codex/slash_commands.h"
#include "harness/codex/turn_params.h"
#include "harness/executable/agent_finders.h"
#include "harness/executable/version_probe.h"
#include "harness/settle_sessions.h"
#include "util/blocking.h"
#include "util/semver.h"

namespace rovedizi::harness::codex {

namespace asio = boost::asio;

CodexHarness::CodexHarness(asio::any_io_executor executor, CodexSettings settings)
    : LiveSessionHarness(family_traits()),
      executor_(executor),
      settings_(std::move(settings)),
      tasks_(executor),
      catalog_(executor) {}

CodexHarness::~CodexHarness() = default;

HarnessResult<std::filesystem::path> CodexHarness::find() const {
  return find_executable(settings_.executable);
}

bool CodexHarness::is_installed() const {
  return find().has_value();
}

std::optional<std::filesystem::path> CodexHarness::executable_path() const {
  auto found = find();
  if (!found) return std::nullopt;
  return *found;
}

// Reasoning and service tier are compared after being reduced to the word or tier derived from
// them, so two configurations that differ in some other model option still count as the same.
// Prompt, images and session ids are not compared.
bool codex_same_run_config(const RunConfig& parked, const RunConfig& next) {
  return parked.cwd == next.cwd && parked.model == next.model &&
         effort_word(parked.reasoning) == effort_word(next.reasoning) &&
         selected_service_tier(parked.model_options) == selected_service_tier(next.model_options) &&
         parked.bypass_permissions == next.bypass_permissions && parked.sandbox == next.sandbox;
}

// Tells whether a parked session can take over the next configuration without a new process.
// Folder, approval bypass and sandbox must be equal. Model, reasoning and tier may change to
// another value or be set for the first time, but not go back to unset: parked "A" with next "B"
// passes, parked "A" with no next model does not.
bool codex_can_apply_live(const RunConfig& parked, const RunConfig& next) {
  bool tier_ok =
      selected_service_tier(next.model_options) || !selected_service_tier(parked.model_options);
  return parked.cwd == next.cwd && parked.bypass_permissions == next.bypass_permissions &&
         parked.sandbox == next.sandbox && (next.model || !parked.model) &&
         (next.reasoning || !parked.reasoning) && tier_ok;
}

bool CodexHarness::same_run_config(const RunConfig& a, const RunConfig& b) const {
  return codex_same_run_config(a, b);
}

bool CodexHarness::can_apply_live(const RunConfig& current, const RunConfig& next) const {
  return codex_can_apply_live(current, next);
}

std::vector<Model> CodexHarness::builtin_models() const {
  return codex::builtin_models();
}

// The lookup runs on the calling thread. Both failures, of the lookup and of the key, are passed
// on unchanged, so a caller can still tell a missing program from another error.
HarnessResult<std::optional<ModelDiscoveryContext>> CodexHarness::discovery_context() const {
  // A program that cannot be found is the answer: there is nothing to key a catalog by.
  auto found = find();
  if (!found) return std::unexpected(std::move(found.error()));
  auto key = install::agent_config_paths(family_traits(), *found, {});
  if (!key) return std::unexpected(std::move(key.error()));
  return std::move(*key);
}

// The step and the context function hold a plain pointer to this harness, so it must outlive the
// refresh. The settings and executor the step needs are copied into it beforehand.
asio::awaitable<HarnessResult<ModelCatalog>> CodexHarness::refresh_catalog(bool force) const {
  auto executor = executor_;
  auto grace = settings_.second_grace;
  auto self = this;
  model_catalog::DiscoveryStep step =
      [self, executor, grace](
          model_catalog::Clock::time_point) -> asio::awaitable<HarnessResult<std::vector<Model>>> {
    // The step looks the program up itself instead of reusing the path behind the catalog key, and
    // does so through run_blocking to keep the file-system search off the coroutine's thread.
    auto found = co_await util::run_blocking([self] { return self->find(); });
    if (!found) co_return std::unexpected(found.error());
    co_return co_await list_models(executor, *found, grace);
  };
  model_catalog::ContextFn context = [self] { return self->discovery_context(); };
  co_return co_await model_catalog::refresh(catalog_, std::move(context), force, true,
                                            std::chrono::seconds(20), std::move(step));
}

// A missing program is answered before the catalog is touched. After that, a failed refresh still
// yields a usable list, except for the failures the user has to act on.
asio::awaitable<HarnessResult<std::vector<Model>>> CodexHarness::discover_models() const {
  auto found = co_await util::run_blocking([this] { return find(); });
  if (!found) co_return std::unexpected(found.error());
  auto refreshed = co_await refresh_catalog(false);
  if (refreshed) co_return std::move(refreshed->models);
  auto kind = classify_discovery_error(refreshed.error());
  // MissingExecutable can still turn up here although the lookup above succeeded, since the
  // refresh searches again. These two kinds must reach the caller: falling back to the built-in
  // list would hide that no run can start.
  if (kind == DiscoveryFailureKind::MissingExecutable ||
      kind == DiscoveryFailureKind::AuthRequired) {
    co_return std::unexpected(refreshed.error());
  }
  spdlog::warn("codex: Model discovery failed (error={})", refreshed.error().to_string());
  co_return codex::builtin_models();
}

asio::awaitable<HarnessResult<std::vector<SlashCommand>>> CodexHarness::builtin_commands() const {
  co_return codex::builtin_commands();
}

asio::awaitable<HarnessResult<std::optional<std::vector<SkillInfo>>>> CodexHarness::discover_skills(
    std::filesystem::path cwd) const {
  auto found = co_await util::run_blocking([this] { return find(); });
  if (!found) co_return std::unexpected(found.error());
  std::optional<std::string> dir;
  // An empty folder is passed on as no folder at all, not as an empty path string.
  if (!cwd.empty()) dir = cwd.string();
  auto skills = co_await codex::discover_skills(executor_, *found, dir, settings_.second_grace);
  if (!skills) co_return std::unexpected(skills.error());
  co_return std::optional<std::vector<SkillInfo>>(std::move(*skills));
}

// Works on its own copy, so the chat's configuration is untouched. Prompt, folder, model and
// reasoning stay as given; the read-only sandbox is set later, in run_turn, from its title flag.
RunConfig title_run_config(RunConfig config) {
  config.resume_session.reset();
  config.prior_session.reset();
  config.extra_texts.clear();
  config.image_paths.clear();
  config.mcp_server.reset();
  config.model_options.clear();
  config.bypass_permissions = false;
  return config;
}

asio::awaitable<HarnessResult<RunHandle>> CodexHarness::generate_title(RunConfig config,
                                                                       RunContext context) const {
  co_return co_await run_turn(title_run_config(std::move(config)), std::move(context), true, false);
}

asio::awaitable<HarnessResult<RunHandle>> CodexHarness::start_idle_runtime(
    RunConfig config, RunContext context) const {
  co_return co_await run_turn(std::move(config), std::move(context), false, true);
}

asio::awaitable<HarnessResult<RunHandle>> CodexHarness::start_run(RunConfig config,
                                                                  RunContext context) const {
  co_return co_await run_turn(std::move(config), std::move(context), false, false);
}

asio::awaitable<void> CodexHarness::settle(std::chrono::milliseconds limit) const {
  co_await settle_sessions(tasks_, limit, "codex");
}

AgentNotice CodexHarness::read_notice(std::string_view error_text) const {
  return codex::read_notice(error_text);
}

// Order matters here: refusals that need just the configuration come first, then the lookup and
// version check, and the process is spawned last, so a refused run never leaves a child behind.
// The session task starts once nothing more can be refused.
asio::awaitable<HarnessResult<RunHandle>> CodexHarness::run_turn(RunConfig config,
                                                                 RunContext context, bool title,
                                                                 bool idle) const {
  // The outcome serves here just to turn bad commands away early. The prompt itself travels on
  // unchanged inside config.
  auto outcome = run_slash_command(config.prompt, "");
  if (auto* refusal = std::get_if<Refusal>(&outcome)) {
    co_return std::unexpected(HarnessError::protocol(refusal->text));
  }
  if (auto* mapped = std::get_if<MappedRequest>(&outcome)) {
    // Compaction works on an existing thread, so both an unset and an empty resume id are refused.
    if (mapped->method == "thread/compact/start" &&
        (!config.resume_session || config.resume_session->empty())) {
      co_return std::unexpected(
          HarnessError::protocol("/compact needs an existing Codex conversation"));
    }
    if (!config.image_paths.empty()) {
      co_return std::unexpected(HarnessError::protocol(
          "Codex commands cannot include attachments; send them in a separate prompt"));
    }
  }
  if (config.mcp_server && !is_plain_mcp_server_name(config.mcp_server->name)) {
    co_return std::unexpected(
        HarnessError::protocol(mcp_server_name_refusal(config.mcp_server->name)));
  }
  auto explicit_executable = settings_.executable.has_value();
  auto found = co_await util::run_blocking([this] { return find(); });
  if (!found) co_return std::unexpected(found.error());
  std::error_code ec;
  // Resolves links once, so the version probe and the spawn act on the same file. The error_code
  // overload turns a path that vanished after the lookup into an io error instead of an exception.
  auto canonical = std::filesystem::canonical(*found, ec);
  if (ec) co_return std::unexpected(HarnessError::io(ec));
  if (!explicit_executable) {
    auto probe = [canonical] { return executable::probe_version(canonical); };
    auto version = co_await util::run_blocking(std::move(probe));
    auto floor = util::parse_semver(kMinCodexVersion);
    // A version that could not be read does not stop the run; just a known, lower one does. With
    // the floor at 0.146.0, a program reporting 0.120.0 is refused and 0.146.0 itself passes.
    if (version && floor && *version < *floor) {
      co_return std::unexpected(HarnessError::protocol(
          "Codex CLI " + version->to_string() + " is too old; update it to " + kMinCodexVersion +
          " or newer (npm install -g @openai/codex@latest)"));
    }
  }
  // A title run only reads; every other run keeps the chat's own sandbox mode.
  if (title) config.sandbox = SandboxMode::ReadOnly;
  // Must follow the title override above, or a title run would go out with an empty list. It must
  // also come before config is moved into the session parameters. Runs in other sandbox modes
  // leave the list empty.
  std::vector<std::string> distrusted;
  if (config.sandbox == SandboxMode::ReadOnly) {
    auto walk = [cwd = config.cwd] { return folders_up_from(cwd); };
    distrusted = co_await util::run_blocking(std::move(walk));
  }
  SpawnOptions options{config.cwd, config.environment, true};
  auto server = co_await spawn_app_server(executor_, canonical, options);
  if (!server) co_return std::unexpected(server.error());
  auto [events, handle] = make_run_stream(executor_);
  // config and context are moved from here on and must not be read again; the spawn options above
  // took what they needed earlier. The stream's two ends part here: events goes to the session,
  // handle to the caller.
  SessionParams params{std::move(*server), canonical,         std::move(config), title, idle,
                       std::move(events),  std::move(context)};
  params.distrusted = std::move(distrusted);
  params.first_grace = settings_.first_grace;
  params.second_grace = settings_.second_grace;
  params.relaunch_waits = settings_.relaunch_waits;
  params.listing_delay = settings_.listing_delay;
  // Spawning into tasks_ is what lets live_runs count the session and settle wait for it. The
  // handle is returned without waiting for the session's handshake or first event.
  tasks_.spawn(session_task(std::move(params)), "codex session");
  co_return std::move(handle);
}

}  // namespace rovedizi::harness::codex
