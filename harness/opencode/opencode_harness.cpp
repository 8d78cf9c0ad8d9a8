/*
 * Talks to OpenCode by starting a server process for the job at hand and asking it over HTTP. A
 * chat run builds a start request from its configuration, starts the server and hands it to a
 * background session task, which then owns it. Listings of models, commands and skills start a
 * server, read one or more routes and stop it again before returning. The functions behind those
 * listings take the probe permit first and then call shared helpers that do not lock, so the
 * permit must not be taken again further down.
 */
#include "harness/opencode/opencode_harness.h"

#include <boost/asio.hpp>
#include <boost/json.hpp>

#include "harness/agent_config.h"
#include "harness/executable/agent_finders.h"
#include "harness/executable/version_probe.h"
#include "harness/opencode/catalog.h"
#include "harness/opencode/folder_config.h"
#include "harness/opencode/requests.h"
#include "harness/opencode/session.h"
#include "harness/settle_sessions.h"
#include "harness/skill_scan.h"
#include "proto/chat_mentions.h"
#include "proto/invocation.h"
#include "util/blocking.h"
#include "util/env.h"
#include "util/utf8.h"

namespace rovedizi::harness::opencode {

namespace asio = boost::asio;
namespace json = boost::json;

OpencodeHarness::OpencodeHarness(asio::any_io_executor executor, OpencodeSettings settings)
    : LiveSessionHarness(family_traits()),
      executor_(executor),
      settings_(std::move(settings)),
      http_(util::http::make_driver(executor)),
      tasks_(executor),
      catalog_(executor),
      probe_permit_(executor) {}

OpencodeHarness::~OpencodeHarness() = default;

// A configured program is returned as it stands, without a look at the disk; the search runs only
// when none is configured. is_installed() therefore answers true for any configured path.
HarnessResult<std::filesystem::path> OpencodeHarness::find() const {
  if (settings_.executable) return *settings_.executable;
  return opencode::find_executable();
}

bool OpencodeHarness::is_installed() const {
  return find().has_value();
}

std::optional<std::filesystem::path> OpencodeHarness::executable_path() const {
  auto found = find();
  if (!found) return std::nullopt;
  return *found;
}

// A model or reasoning choice can be set or replaced on a live run but not cleared: going from no
// model to "b", or from "a" to "b", passes, while going from "a" to none does not. The folder must
// match because the server was started for it.
bool opencode_can_apply_live(const RunConfig& current, const RunConfig& next) {
  return current.cwd == next.cwd && (next.model || !current.model) &&
         (next.reasoning || !current.reasoning);
}

bool OpencodeHarness::can_apply_live(const RunConfig& current, const RunConfig& next) const {
  return opencode_can_apply_live(current, next);
}

HarnessResult<std::optional<ModelDiscoveryContext>> OpencodeHarness::discovery_context() const {
  // A program that cannot be found is the answer: there is nothing to key a catalog by.
  auto found = find();
  if (!found) return std::unexpected(std::move(found.error()));
  auto key = install::agent_config_paths(family_traits(), *found, {});
  if (!key) return std::unexpected(std::move(key.error()));
  return std::move(*key);
}

// Lists the models, adds the agent choice where the API has one, then reads the commands, all from
// one server. Outcomes are collected in `result` instead of returned on the spot, because the
// server has to be stopped on each path after it has started.
asio::awaitable<HarnessResult<std::vector<Model>>> OpencodeHarness::discovery_step() const {
  auto permit = co_await probe_permit_.lock();
  auto probe = co_await start_probe_server(http_, settings_);
  if (!probe) co_return std::unexpected(probe.error());
  auto& client = probe->server.client;
  std::optional<std::string> none;
  auto listed = co_await list_models(client, none);
  // std::expected needs some value here; each branch below replaces it.
  HarnessResult<std::vector<Model>> result = std::unexpected(HarnessError::protocol(""));
  if (!listed) {
    result = std::unexpected(listed.error());
  } else {
    auto models = catalog_models(*listed);
    auto generation = co_await detect_api(client);
    std::optional<HarnessError> failed;
    // Only the V2 API is asked for agents. The one option built from the answer is copied onto
    // each model, and a failed agent request fails the whole discovery even though the models were
    // listed.
    if (generation == ApiGeneration::V2) {
      std::string route = "/api/agent";
      auto agents = co_await get_json(client, route, none);
      if (!agents) {
        failed = agents.error();
      } else {
        auto option = agent_option(*agents);
        for (auto& m : models) m.options.push_back(option);
      }
    }
    if (failed) {
      result = std::unexpected(*failed);
    } else if (models.empty()) {
      result = std::unexpected(HarnessError::protocol(
          "opencode advertised no models (`opencode auth login` to configure a provider)"));
    } else {
      // Commands are a by-product here: if listing them fails, the models are still returned and
      // the cache stays empty for builtin_commands() to fill. A cache that is already filled is
      // left alone.
      auto commands = co_await list_commands(client, none);
      if (commands && !builtin_commands_) builtin_commands_ = std::move(*commands);
      result = std::move(models);
    }
  }
  // The permit was taken before the server started and is released when this coroutine ends, so
  // the next probe cannot begin until this server has been stopped.
  co_await stop_server(probe->server, settings_.server_grace);
  co_return result;
}

asio::awaitable<HarnessResult<ModelCatalog>> OpencodeHarness::refresh_catalog(bool force) const {
  // Both closures keep this bare pointer, so the harness must outlive any refresh that may still
  // call them.
  auto self = this;
  model_catalog::DiscoveryStep step =
      [self](
          model_catalog::Clock::time_point) -> asio::awaitable<HarnessResult<std::vector<Model>>> {
    co_return co_await self->discovery_step();
  };
  model_catalog::ContextFn context = [self] { return self->discovery_context(); };
  // Three startup timeouts plus a second: with a startup timeout of 120 s the limit passed on is
  // 361 s.
  auto limit = std::chrono::duration_cast<model_catalog::Clock::duration>(
      settings_.startup_timeout * 3 + std::chrono::seconds(1));
  co_return co_await model_catalog::refresh(catalog_, std::move(context), force, true, limit,
                                            std::move(step));
}

asio::awaitable<HarnessResult<std::vector<Model>>> OpencodeHarness::discover_models() const {
  auto refreshed = co_await refresh_catalog(true);
  if (!refreshed) co_return std::unexpected(refreshed.error());
  co_return std::move(refreshed->models);
}

// Returns the raw command list, so that callers can read either commands or skills from it. It
// takes no lock itself: the caller must already hold probe_permit_.
asio::awaitable<HarnessResult<json::value>> OpencodeHarness::probe_commands(
    std::optional<std::string> folder) const {
  // The two ways of starting yield different types; wrapping both as a ProbeServer lets the
  // request and the shutdown below be written once.
  std::optional<ProbeServer> probe;
  if (folder) {
    StartRequest request;
    request.folder = folder;
    // The folder's commands are listed, but nothing its configuration names runs; a folder
    // whose files cannot be read for sure is listed without its configuration.
    auto read_names = [path = std::filesystem::path(*folder)] { return folder_mcp_names(path); };
    auto names = co_await util::run_blocking(read_names);
    if (names) {
      request.inert_folder_mcp = std::move(*names);
    } else {
      request.folder_config = false;
    }
    auto server = co_await start_server(http_, settings_, std::move(request));
    if (!server) co_return std::unexpected(server.error());
    probe.emplace(ProbeServer{std::move(*server), std::nullopt});
  } else {
    auto started = co_await start_probe_server(http_, settings_);
    if (!started) co_return std::unexpected(started.error());
    probe.emplace(std::move(*started));
  }
  auto generation = co_await detect_api(probe->server.client);
  std::string route = generation == ApiGeneration::V2 ? "/api/command" : "/command";
  auto answer = co_await get_json(probe->server.client, route, folder);
  // Stopped before the answer is looked at, so a failed request does not leave the server running.
  co_await stop_server(probe->server, settings_.server_grace);
  if (!answer) co_return std::unexpected(answer.error());
  co_return json::value(unwrap_data(*answer));
}

asio::awaitable<HarnessResult<std::vector<SlashCommand>>> OpencodeHarness::builtin_commands()
    const {
  // Read without the permit first, so a filled cache costs no waiting. The second check is needed
  // because another caller, or a model discovery, may have filled the cache while this one waited.
  // A failure is not stored, so the next call tries again; an empty list is stored and counts as
  // filled.
  if (builtin_commands_) co_return *builtin_commands_;
  auto permit = co_await probe_permit_.lock();
  if (builtin_commands_) co_return *builtin_commands_;
  auto answer = co_await probe_commands(std::nullopt);
  if (!answer) co_return std::unexpected(answer.error());
  builtin_commands_ = parse_commands(*answer);
  co_return *builtin_commands_;
}

asio::awaitable<HarnessResult<std::vector<SlashCommand>>> OpencodeHarness::discover_commands(
    std::filesystem::path cwd) const {
  auto permit = co_await probe_permit_.lock();
  // The path travels to the server as text, so one that is not UTF-8 is turned down before a
  // server is started.
  if (!util::is_valid_utf8(cwd.string()))
    co_return std::unexpected(HarnessError::protocol("Project path is not UTF-8"));
  auto answer = co_await probe_commands(cwd.string());
  if (!answer) co_return std::unexpected(answer.error());
  co_return parse_commands(*answer);
}

// With "a" scanned and skill commands "a" and "b" in the answer, "a" gains its command and "b" is
// appended as a new entry. Entries with another source, or without a valid command name, are
// passed over, and an answer that is not an array leaves the scanned list as it was.
std::vector<SkillInfo> merge_skill_commands(std::vector<SkillInfo> scanned,
                                            const json::value& commands) {
  const auto* list = commands.if_array();
  if (!list) return scanned;
  std::vector<SkillInfo> added;
  for (const auto& entry : *list) {
    const auto* o = entry.if_object();
    if (!o) continue;
    const auto* source = o->if_contains("source");
    const auto* name = o->if_contains("name");
    if (!source || !source->is_string() || source->get_string() != "skill") continue;
    if (!name || !name->is_string() ||
        !proto::invocation::is_valid_command_name(name->get_string()))
      continue;
    std::string skill_name(name->get_string());
    proto::SkillCommand command{skill_name, HarnessKind::Opencode};
    bool found = false;
    // The loop does not stop at the first match: the same name may have been scanned from several
    // folders, and each of those entries gets the command.
    for (auto& s : scanned) {
      if (s.name == skill_name) {
        s.command = command;
        found = true;
      }
    }
    if (found) continue;
    SkillInfo info;
    info.name = skill_name;
    // No scanned folder stands behind this skill, so a label takes the place of a path, such as
    // "opencode-skill:b".
    info.path = "opencode-skill:" + skill_name;
    if (const auto* d = o->if_contains("description"); d && d->is_string())
      info.description = d->get_string();
    info.command = command;
    added.push_back(std::move(info));
  }
  scanned.insert(scanned.end(), added.begin(), added.end());
  return scanned;
}

asio::awaitable<HarnessResult<std::optional<std::vector<SkillInfo>>>>
OpencodeHarness::discover_skills(std::filesystem::path cwd) const {
  auto job = [cwd] { return scan_skill_folders(cwd, family_traits()); };
  // The disk scan comes before the permit, so a slow folder does not hold up other probes. A
  // failed scan counts as no skills found, whereas a failed command request fails the call.
  auto scanned = co_await util::run_blocking(job);
  auto permit = co_await probe_permit_.lock();
  if (!util::is_valid_utf8(cwd.string()))
    co_return std::unexpected(HarnessError::protocol("Project path is not UTF-8"));
  auto answer = co_await probe_commands(cwd.string());
  if (!answer) co_return std::unexpected(answer.error());
  co_return std::optional<std::vector<SkillInfo>>(
      merge_skill_commands(scanned.value_or(std::vector<SkillInfo>{}), *answer));
}

asio::awaitable<HarnessResult<RunHandle>> OpencodeHarness::start_run(RunConfig config,
                                                                     RunContext context) const {
  std::string expanded =
      proto::chat_mentions::expand_chat_mentions(config.prompt, HarnessKind::Opencode);
  // Needs both the prompt as typed and its expanded form, so it has to be worked out before the
  // next line overwrites the first and empties the second.
  const bool command = prompt_starts_with_command(config.prompt, expanded);
  config.prompt = std::move(expanded);
  StartRequest request;
  request.environment = config.environment;
  if (!config.cwd.empty()) request.folder = config.cwd;
  request.mcp = config.mcp_server;
  request.permission = permission_rules(config);
  request.folder_config = reads_folder_config(config);
  if (!request.folder_config && request.folder) {
    // OpenCode loads a folder's plugins even when told to skip its configuration: a read-only
    // chat does not start in a folder whose own files would load one.
    std::optional<std::string> home = util::process_env()("HOME");
    // A HOME given for this run wins over the process's own, so the plugin check looks where the
    // started server will look.
    if (auto it = request.environment.find("HOME"); it != request.environment.end())
      home = it->second;
    auto look = [folder = std::filesystem::path(*request.folder), home] {
      return folder_plugin(folder, home);
    };
    if (auto found = co_await util::run_blocking(std::move(look)))
      co_return std::unexpected(HarnessError::other(to_string(*found)));
  }
  auto server = co_await start_server(http_, settings_, std::move(request));
  if (!server) co_return std::unexpected(server.error());
  auto [events, handle] = make_run_stream(executor_);
  // Ownership of the server passes to the session here. The stall limit is read from the
  // environment for each run, so a change applies to runs started afterwards.
  SessionParams params{std::move(*server),
                       std::move(config),
                       std::move(context),
                       std::move(events),
                       command,
                       settings_,
                       stall_timeout(util::process_env()("ROVEDIZI_OPENCODE_STALL_MS"))};
  // The handle is returned while the turn is still going; later failures reach the caller through
  // the event stream, not through this result. Spawning in tasks_ is what lets live_runs() and
  // settle() see the run.
  tasks_.spawn(drive_turn(std::move(params)), "opencode session");
  co_return std::move(handle);
}

asio::awaitable<void> OpencodeHarness::settle(std::chrono::milliseconds limit) const {
  co_await settle_sessions(tasks_, limit, "opencode");
}

}  // namespace rovedizi::harness::opencode
