/*
 * Connects the engine to the Claude command-line program: it starts sessions and answers what
 * models, commands and skills there are. start_run and generate_title both go through
 * start_session, which finds the program, restores the state of a resumed conversation, spawns the
 * process, sends the first message and leaves the rest to session_loop on tasks_. Models and
 * commands come from the shared probe_, with catalog_ and folder_commands_ in between where a
 * refresh or a folder is involved. Finding the program, scanning skills and reading files run as
 * blocking jobs inside the coroutines.
 */
#include "harness/claude/claude_harness.h"

#include <spdlog/spdlog.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>

#include "harness/claude/catalog_source.h"
#include "harness/claude/launch.h"
#include "harness/claude/messages.h"
#include "harness/claude/notices.h"
#include "harness/claude/session.h"
#include "harness/claude/transcript.h"
#include "harness/executable/agent_finders.h"
#include "harness/skill_scan.h"
#include "util/blocking.h"
#include "util/uuid.h"

namespace rovedizi::harness::claude {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Every attempt and pause of one model refresh; a probe alone may take 25 s.
constexpr std::chrono::seconds kCatalogTimeLimit{35};

}  // namespace

// probe_ is built from the members finder_ and tasks_, as the `finder` argument has been moved
// from by then. Both members must therefore be declared before probe_ in the class.
ClaudeHarness::ClaudeHarness(asio::any_io_executor executor, ExecutableFinder finder,
                             SkillScan scan)
    : LiveSessionHarness(family_traits()),
      executor_(executor),
      finder_(std::move(finder)),
      tasks_(executor),
      scan_(std::move(scan)),
      probe_(std::make_shared<DiscoveryProbe>(executor, finder_, tasks_)),
      folder_commands_(std::make_shared<FolderCommandCache>(executor)),
      catalog_(executor) {
  // Without an injected scan the skill folders are read on the blocking pool, and a failed scan
  // counts as no skills. Only an injected scan can therefore return an error to discover_skills.
  if (!scan_) {
    scan_ = [](fs::path cwd) -> asio::awaitable<HarnessResult<std::vector<SkillInfo>>> {
      auto job = [cwd] { return scan_skill_folders(cwd, family_traits()); };
      auto found = co_await util::run_blocking(job);
      co_return found.value_or(std::vector<SkillInfo>{});
    };
  }
}

ExecutableFinder ClaudeHarness::default_finder() {
  return [] { return claude::find_executable(); };
}

// Runs the finder anew on each call, on the caller's own thread.
bool ClaudeHarness::is_installed() const {
  return finder_().has_value();
}

std::optional<fs::path> ClaudeHarness::executable_path() const {
  auto found = finder_();
  if (!found) return std::nullopt;
  return *found;
}

// Only the folder and the permission bypass rule out a live change; configs that differ in
// model_options alone, for example, give true.
bool ClaudeHarness::can_apply_live(const RunConfig& current, const RunConfig& next) const {
  return current.cwd == next.cwd && current.bypass_permissions == next.bypass_permissions;
}

// Compares the command lines the two configs would produce, so a field that does not reach
// cli_args makes no difference. The folder is compared separately.
bool ClaudeHarness::same_run_config(const RunConfig& a, const RunConfig& b) const {
  return a.cwd == b.cwd && cli_args(a) == cli_args(b);
}

std::vector<Model> ClaudeHarness::builtin_models() const {
  // The qualification is needed: a plain builtin_models() would find this method and call itself
  // without end.
  return claude::builtin_models();
}

HarnessResult<std::optional<ModelDiscoveryContext>> ClaudeHarness::discovery_context() const {
  auto context = probe_->context();
  if (!context) return std::unexpected(std::move(context.error()));
  return std::move(*context);
}

// A program that cannot be found is an error, but a failed refresh is not: it is logged and the
// built-in list is returned in its place. The lookup comes first to keep the two apart.
asio::awaitable<HarnessResult<std::vector<Model>>> ClaudeHarness::discover_models() const {
  auto finder = finder_;
  auto find_job = [finder]() { return finder(); };
  auto found = co_await util::run_blocking(find_job);
  if (!found) co_return std::unexpected(found.error());
  auto refreshed = co_await refresh_catalog(false);
  if (refreshed) co_return std::move(refreshed->models);
  spdlog::warn("claude: Claude model discovery failed error={} source=static",
               refreshed.error().to_string());
  co_return builtin_models();
}

// The context callback holds a plain pointer to this harness, which must outlive the refresh. The
// discovery step holds its own share of the probe.
asio::awaitable<HarnessResult<ModelCatalog>> ClaudeHarness::refresh_catalog(bool force) const {
  auto self = this;
  auto probe = probe_;
  model_catalog::ContextFn context = [self] { return self->discovery_context(); };
  // The step ignores the time point it is given. An answer without usable models becomes an error
  // in catalog_from_initialize.
  model_catalog::DiscoveryStep step =
      [probe](
          model_catalog::Clock::time_point) -> asio::awaitable<HarnessResult<std::vector<Model>>> {
    auto answer = co_await probe->discover();
    if (!answer) co_return std::unexpected(answer.error());
    co_return catalog_from_initialize(*answer);
  };
  co_return co_await model_catalog::refresh(catalog_, context, force, true, kCatalogTimeLimit,
                                            step);
}

// Asks the probe without naming a folder; discover_commands is the variant for one folder.
asio::awaitable<HarnessResult<std::vector<SlashCommand>>> ClaudeHarness::builtin_commands() const {
  auto answer = co_await probe_->discover();
  if (!answer) co_return std::unexpected(answer.error());
  co_return commands_from_answer(*answer);
}

asio::awaitable<HarnessResult<std::vector<SlashCommand>>> ClaudeHarness::discover_commands(
    fs::path cwd) const {
  auto probe = probe_;
  // Handed to the folder cache as a callback. It owns a share of the probe, so it does not depend
  // on this harness staying alive.
  CommandProbe run_probe = [probe](fs::path dir) -> asio::awaitable<CommandList> {
    auto answer = co_await probe->run(dir);
    if (!answer) co_return std::unexpected(answer.error());
    co_return commands_from_answer(*answer);
  };
  co_return co_await folder_commands_->commands(std::move(cwd), std::move(run_probe));
}

asio::awaitable<HarnessResult<std::optional<std::vector<SkillInfo>>>>
ClaudeHarness::discover_skills(fs::path cwd) const {
  using namespace asio::experimental::awaitable_operators;
  // Both awaitables are named first: GCC 12 mishandles temporaries built inside co_await.
  auto scanning = scan_(cwd);
  auto listing = discover_commands(cwd);
  // Neither awaitable has started before this point; && runs them together and waits for both.
  // Errors travel as values, so a failed scan does not cancel the listing, and when both fail the
  // scan's error is the one returned.
  auto [scanned, commands] = co_await (std::move(scanning) && std::move(listing));
  if (!scanned) co_return std::unexpected(std::move(scanned.error()));
  if (!commands) co_return std::unexpected(std::move(commands.error()));
  co_return runnable_skills(std::move(*scanned), *commands);
}

// Clears what ties the config to a conversation or gives it extra reach: resumed session, images,
// MCP server, model options and permission bypass. With resume_session empty, start_session reads
// no transcript.
asio::awaitable<HarnessResult<RunHandle>> ClaudeHarness::generate_title(RunConfig config,
                                                                        RunContext context) const {
  config.resume_session.reset();
  config.prior_session.reset();
  config.image_paths.clear();
  config.mcp_server.reset();
  config.model_options.clear();
  config.bypass_permissions = false;
  co_return co_await start_session(std::move(config), std::move(context), true);
}

AgentNotice ClaudeHarness::read_notice(std::string_view error_text) const {
  // Qualified for the same reason as in builtin_models: the member would otherwise hide the free
  // function.
  return claude::read_notice(error_text);
}

asio::awaitable<HarnessResult<RunHandle>> ClaudeHarness::start_run(RunConfig config,
                                                                   RunContext context) const {
  co_return co_await start_session(std::move(config), std::move(context), false);
}

asio::awaitable<bool> ClaudeHarness::wait_idle(std::chrono::milliseconds limit) const {
  co_return co_await tasks_.wait_for(limit);
}

// Order matters here: the transcript may clear resume_session, so it is read before the command
// line is built from the config. Errors in finding or spawning the program return before an event
// stream exists.
asio::awaitable<HarnessResult<RunHandle>> ClaudeHarness::start_session(RunConfig config,
                                                                       RunContext context,
                                                                       bool title_mode) const {
  auto finder = finder_;
  auto find_job = [finder]() { return finder(); };
  auto found = co_await util::run_blocking(find_job);
  if (!found) co_return std::unexpected(found.error());
  fs::path executable = *found;

  NormalizerState normalizer;
  bool notice = false;
  if (config.resume_session) {
    fs::path dir = config_dir_for_env(config.environment);
    std::string id = *config.resume_session;
    auto read_job = [dir, id]() { return read_transcript(dir, id); };
    // Stays empty if the read throws. The resume then goes ahead with a fresh normalizer, as a
    // lost transcript alone is no reason to refuse the run.
    std::optional<std::pair<NormalizerState, TranscriptStatus>> read;
    try {
      read = co_await util::run_blocking(read_job);
    } catch (const std::exception& e) {
      spdlog::warn("claude: transcript read failed: {}", e.what());
    }
    if (read) {
      normalizer = std::move(read->first);
      // The program is not asked to resume a session without a conversation. The run starts as a
      // new one, and the user is told through the first event.
      if (read->second == TranscriptStatus::Empty) {
        spdlog::info("claude: no conversation to resume; starting a new session session_id={}", id);
        config.resume_session.reset();
        notice = true;
      }
    }
  }

  // A tracker for this one session's tasks, passed on to session_loop; the loop itself is tracked
  // by the harness-wide tasks_.
  auto tasks = std::make_shared<util::TaskTracker>(executor_);
  auto spawned = co_await spawn_cli(executable, config, title_mode, *tasks);
  if (!spawned) co_return std::unexpected(spawned.error());
  ClaudeProcess process = std::move(*spawned);

  // Sent ahead of the first user message. Title runs go without this request.
  if (!title_mode) {
    boost::json::object request;
    request["subtype"] = "initialize";
    request["perTaskStopAffordance"] = true;
    process.send(control_request("rovedizi_initialize", std::move(request)));
  }
  auto paths = config.image_paths;
  auto image_job = [paths]() { return inline_attachments(paths); };
  auto images = co_await util::run_blocking(image_job);
  // The id goes out with the first message and is kept in SessionStart, so the loop knows which
  // message began the session.
  std::string uuid = util::new_uuid();
  process.send(
      user_frame(uuid, std::nullopt, prompt_text(config.reasoning, config.prompt), images));

  auto [events, handle] = make_run_stream(executor_);
  // Sent before session_loop is spawned, which makes it the first event of the stream.
  if (notice) {
    AgentEvent first{event::Error{std::string(kNotRestoredNotice)}};
    co_await events.send(std::move(first));
  }

  SessionStart start;
  start.executable = executable;
  start.title_mode = title_mode;
  start.normalizer = std::move(normalizer);
  start.first_uuid = uuid;
  // Read after the transcript check: a resume dropped for an empty transcript gives false here. It
  // must also come before config is moved below.
  start.resume_unconfirmed = config.resume_session.has_value();
  start.first_grace = kFirstStopGrace;
  start.second_grace = kSecondStopGrace;
  start.config = std::move(config);
  // The loop takes over the process, the event sender and the context, and runs in the background
  // while the caller gets the handle at once.
  tasks_.spawn(session_loop(std::move(start), std::move(process), std::move(events),
                            std::move(context), std::move(tasks)),
               "claude session");
  co_return std::move(handle);
}

}  // namespace rovedizi::harness::claude
