// Devin's and Antigravity's sign-ins over their own ACP servers: the agent started with a
// controlled environment, `initialize` and `authenticate` sent, the link it prints (or, for
// Devin, hands its browser or writes in its logs) published to the pending sign-in, and what
// it saved checked (and, for Devin, filed) once it reports success.
#include <spdlog/spdlog.h>

#include <fstream>

#include <boost/asio.hpp>
#include <boost/url/parse.hpp>

#include "engine/accounts/agent_accounts/accounts.h"
#include "engine/accounts/agent_accounts/logins/oauth_flows.h"
#include "engine/accounts/agent_accounts/logins/sign_in.h"
#include "engine/accounts/agent_accounts/stores/files.h"
#include "engine/accounts/agent_accounts/stores/live_logins.h"
#include "harness/adapters/linked_families.h"
#include "harness/families/seed_families.h"
#include "harness/program_home.h"
#include "harness/scratch/scratch_dir.h"
#include "process/child_env.h"
#include "util/atomic_file.h"
#include "util/blocking.h"
#include "util/task_tracker.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::agent_accounts {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using proto::HarnessKind;

namespace {

constexpr std::array<std::string_view, 3> kDevinDomains = {"devin.ai", "windsurf.com",
                                                           "codeium.com"};

// Stores a captured link in the attempt's progress: Devin keeps a link its watcher found
// first, Antigravity's link replaces whatever is there.
std::function<void(std::string)> link_store(std::shared_ptr<TaskProgress> progress,
                                            bool keep_earlier) {
  return [progress, keep_earlier](std::string link) {
    std::lock_guard lock(progress->mutex);
    if (keep_earlier && progress->value.url) return;
    progress->value.url = std::move(link);
  };
}

std::optional<std::string> url_in_devin_files(const fs::path& url_file, const fs::path& logs) {
  {
    std::ifstream in(url_file);
    for (std::string line; std::getline(in, line);) {
      std::string trimmed(util::trim(line));
      if (is_sign_in_url(trimmed)) return trimmed;
    }
  }
  std::error_code ec;
  for (fs::recursive_directory_iterator it(logs, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->path().extension() != ".log") continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    for (std::size_t at = 0; (at = text.find("https://", at)) != std::string::npos;) {
      std::size_t end_at = at;
      while (end_at < text.size() && !std::isspace(static_cast<unsigned char>(text[end_at])) &&
             std::string_view("\"'<>").find(text[end_at]) == std::string_view::npos)
        ++end_at;
      std::string candidate = text.substr(at, end_at - at);
      if (is_sign_in_url(candidate)) return candidate;
      at = end_at;
    }
  }
  return std::nullopt;
}

// Devin's URL watcher: every 250 ms, the recording browser's file, then Devin's logs, until
// the attempt knows its URL.
asio::awaitable<void> find_sign_in_url(fs::path url_file, fs::path logs,
                                       std::shared_ptr<TaskProgress> progress) {
  auto executor = co_await asio::this_coro::executor;
  for (;;) {
    {
      std::lock_guard lock(progress->mutex);
      if (progress->value.url) co_return;
    }
    auto look = [url_file, logs] { return url_in_devin_files(url_file, logs); };
    auto found = co_await util::run_blocking(look);
    if (found) {
      std::lock_guard lock(progress->mutex);
      progress->value.url = std::move(*found);
      co_return;
    }
    asio::steady_timer pause(executor, std::chrono::milliseconds(250));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

struct AcpSignIn {
  explicit AcpSignIn(HarnessKind agent) : kind(agent) {}
  HarnessKind kind;
  util::EnvLookup env;
  std::optional<std::string> auth_method;
  std::optional<fs::path> browser;
  std::vector<std::pair<std::string, std::string>> extra_env;
  std::function<bool(std::string_view)> url_test;
  std::optional<fs::path> gemini_home;
  std::optional<harness::AntigravityAuthSettings> settings;
  std::shared_ptr<TaskProgress> progress;
  bool keep_earlier_link = false;
};

// The agent's command with the sign-in's environment; blocking (the PATH may need the login
// shell's).
harness::HarnessResult<process::ChildCommand> sign_in_command(const AcpSignIn& request,
                                                              const fs::path& scratch) {
  const auto& helpers = harness::linked_sign_in_helpers();
  auto found = helpers.acp_sign_in_program(request.kind, request.env);
  if (!found)
    return std::unexpected(harness::HarnessError::protocol(std::string(request.kind.member_name()) +
                                                           " has no sign-in"));
  auto& resolved = *found;
  if (!resolved) return std::unexpected(resolved.error());
  process::ChildCommand command(resolved->program.string());
  for (const auto& a : resolved->args) command.arg(a);
  process::child_path(command, resolved->program);
  helpers.acp_child_env(request.kind, command, resolved->program);
  if (auto home = request.env ? request.env("HOME") : std::nullopt; home && !home->empty())
    command.cwd = *home;
  if (request.gemini_home) command.set_env("GEMINI_HOME", request.gemini_home->string());
  if (request.browser) command.set_env("BROWSER", request.browser->string());
  for (const auto& [name, value] : request.extra_env) command.set_env(name, value);
  process::set_temp_dirs(command, scratch.string());
  return command;
}

// The shared procedure: the agent started, the exchange run within its limit, the agent
// stopped. Cancelled, it kills the agent's group and drops its scratch folder.
asio::awaitable<harness::HarnessResult<void>> acp_sign_in(AcpSignIn request) {
  auto make_scratch = [] { return harness::adapter_install::scratch_dir("acp-sign-in"); };
  auto scratch_path = co_await util::run_blocking(make_scratch);
  if (!scratch_path) co_return std::unexpected(harness::HarnessError::io(scratch_path.error()));
  harness::ScratchDir scratch(*scratch_path);
  auto build = [request, dir = scratch.path()] { return sign_in_command(request, dir); };
  auto command = co_await util::run_blocking(build);
  if (!command) co_return std::unexpected(command.error());
  harness::AcpSignInRun run{request.kind, std::move(*command)};
  run.auth_method = request.auth_method;
  run.settings = request.settings;
  run.link_filter = request.url_test;
  run.link_store = link_store(request.progress, request.keep_earlier_link);
  auto running = harness::linked_sign_in_helpers().run_acp_sign_in(std::move(run));
  co_return co_await std::move(running);
}

std::string outcome_text(const harness::HarnessError& error) {
  return error.to_string();
}

asio::awaitable<void> devin_acp_login(AgentAccountsPtr service, AcpSignIn request, fs::path home) {
  auto executor = co_await asio::this_coro::executor;
  const auto progress = request.progress;
  const auto kind = request.kind;
  const fs::path logs = home / "data" / "devin";
  std::optional<std::string> failure;
  {
    util::TaskTracker watcher(executor);
    watcher.spawn(find_sign_in_url(home / "browser-url", logs, progress), "devin sign-in url");
    auto signing = acp_sign_in(std::move(request));
    auto signed_in = co_await std::move(signing);
    watcher.cancel();
    if (!signed_in) failure = outcome_text(signed_in.error());
  }
  if (!failure) {
    const fs::path file = logs / "credentials.toml";
    auto read = [file] { return stores::read_devin_login(file); };
    auto login = co_await util::run_blocking(read);
    if (!login) {
      failure = "Devin reported a successful sign-in, but saved no credentials.";
    } else {
      auto storing = oauth::store_signed_in_login(service, kind, std::move(*login));
      if (auto stored = co_await std::move(storing); !stored) failure = to_string(stored.error());
    }
  }
  auto remove = [home] {
    std::error_code ec;
    fs::remove_all(home, ec);
  };
  co_await util::run_blocking(remove);
  if (failure) {
    progress->fail(std::move(*failure));
  } else {
    progress->done();
  }
}

asio::awaitable<void> antigravity_acp_login(AcpSignIn request, bool keychain) {
  const auto progress = request.progress;
  const auto home = request.gemini_home;
  auto signing = acp_sign_in(std::move(request));
  auto signed_in = co_await std::move(signing);
  if (!signed_in) {
    progress->fail(outcome_text(signed_in.error()));
    co_return;
  }
  if (home) {
    auto check = [home, keychain] { return stores::antigravity_login_check(home, keychain); };
    if (!co_await util::run_blocking(check)) {
      progress->fail("Antigravity reported a successful sign-in, but no login was saved in " +
                     (*home / "antigravity-acp").string() + ".");
      co_return;
    }
  }
  progress->done();
}

// Registers the attempt whose task is `task` (started here) and answers its start.
AgentLoginStart register_task(AgentAccounts& service, const std::string& id, HarnessKind harness,
                              std::shared_ptr<TaskProgress> progress,
                              std::optional<fs::path> temp_dir, asio::awaitable<void> task,
                              const char* name) {
  TaskLogin login;
  login.temp_dir = std::move(temp_dir);
  login.created_at = service.steady_now();
  login.progress = std::move(progress);
  login.harness = harness;
  auto* tasks = &service.tasks();
  const auto task_id = tasks->spawn(std::move(task), name);
  login.abort = [tasks, task_id] { tasks->cancel_task(task_id); };
  service.pending().insert(id, std::move(login));
  AgentLoginStart start;
  start.loginId = id;
  start.mode = rpc_types::LoginMode::browser;
  return start;
}

asio::awaitable<void> nothing_to_run() {
  co_return;
}

std::shared_ptr<TaskProgress> new_progress(const std::optional<std::string>& requester) {
  auto progress = std::make_shared<TaskProgress>();
  progress->value.requester_device_id = requester;
  return progress;
}

}  // namespace

bool is_sign_in_url(std::string_view text) {
  auto parsed = boost::urls::parse_absolute_uri(util::trim(text));
  if (!parsed || !is_https_on_hosts(*parsed, kDevinDomains)) return false;
  const std::string_view path = parsed->encoded_path();
  if (!(path.starts_with("/auth/cli/") || path == "/editor/signin" ||
        path.starts_with("/editor/signin/")))
    return false;
  for (auto param : parsed->params()) {
    if (param.key != "redirect_uri") continue;
    auto redirect = boost::urls::parse_absolute_uri(param.value);
    if (!redirect || redirect->scheme() != "http" || redirect->has_userinfo() ||
        !redirect->has_port() || redirect->port().empty())
      return false;
    const std::string_view name = redirect->encoded_host();
    if (name != "localhost" && name != "127.0.0.1" && name != "[::1]") return false;
  }
  return true;
}

asio::awaitable<std::expected<AgentLoginStart, LoginError>> start_cli_login(
    AgentAccountsPtr service, HarnessKind harness, std::optional<std::string> requester) {
  cancel_logins_for_harness(*service, harness);
  if (!harness::linked_sign_in_helpers().is_acp_agent(harness))
    co_return std::unexpected(LoginError::of(LoginError::Case::NoDevinSignIn));
  const std::string id = util::new_uuid();
  const auto paths = service->paths();
  auto prepare = [paths, id]() -> std::expected<fs::path, std::error_code> {
    auto home = sign_in_home(paths.data_dir, id);
    if (!home) return home;
    for (const char* sub : {"data", "config", "cache"}) {
      if (auto made = create_private_dir(*home / sub); !made) return std::unexpected(made.error());
    }
    if (auto made = util::write_new_file(*home / "browser-url", "", 0600); !made)
      return std::unexpected(made.error());
    return home;
  };
  auto home = co_await util::run_blocking(prepare);
  if (!home)
    co_return std::unexpected(LoginError::because(LoginError::Case::HomeUnmade, home.error()));
  const fs::path accounts = paths.accounts_dir();
  auto make_script = [accounts] { return ensure_record_browser(accounts); };
  auto browser = co_await util::run_blocking(make_script);
  AcpSignIn request{harness};
  request.env = service->settings().env;
  request.auth_method = "devin-browser";
  request.browser = browser;
  request.extra_env = {{"XDG_DATA_HOME", (*home / "data").string()},
                       {"XDG_CONFIG_HOME", (*home / "config").string()},
                       {"XDG_CACHE_HOME", (*home / "cache").string()},
                       {"ROVEDIZI_LOGIN_URL_FILE", (*home / "browser-url").string()}};
  request.url_test = [](std::string_view url) { return is_sign_in_url(url); };
  request.progress = new_progress(requester);
  request.keep_earlier_link = true;
  auto progress = request.progress;
  co_return register_task(*service, id, harness, progress, *home,
                          devin_acp_login(service, std::move(request), *home), "devin sign-in");
}

asio::awaitable<std::expected<AgentLoginStart, LoginError>> start_antigravity_sign_in(
    AgentAccountsPtr service, HarnessKind harness, std::optional<std::string> requester) {
  cancel_logins_for_harness(*service, harness);
  const auto& helpers = harness::linked_sign_in_helpers();
  if (!helpers.is_acp_agent(harness))
    co_return std::unexpected(LoginError::of(LoginError::Case::NoAntigravitySignIn));
  const std::string id = util::new_uuid();
  const auto paths = service->paths();
  const auto env = service->settings().env;
  AcpSignIn request{harness};
  request.env = env;
  request.gemini_home = paths.antigravity_home;
  request.progress = new_progress(requester);
  auto progress = request.progress;
  const fs::path accounts = paths.accounts_dir();
  const auto home = paths.antigravity_home;
  auto prepare = [accounts, home, env, harness,
                  read_settings = helpers.read_antigravity_auth_settings]()
      -> std::pair<std::optional<fs::path>,
                   harness::HarnessResult<std::optional<harness::AntigravityAuthSettings>>> {
    auto browser = ensure_noop_browser(accounts);
    if (!home) {
      // The resolver's own text says why the home is unusable.
      auto resolved = harness::resolve_program_home(harness::traits_of(harness).home, env);
      return {browser, std::unexpected(resolved ? harness::HarnessError::protocol(
                                                      "cannot resolve GEMINI_HOME to an absolute "
                                                      "directory; set an absolute path")
                                                : resolved.error())};
    }
    return {browser, read_settings(*home / "antigravity-acp" / "settings.json")};
  };
  auto prepared = co_await util::run_blocking(prepare);
  request.browser = prepared.first;
  if (!prepared.second) {
    // The home or its settings are unusable: the attempt fails as its first poll shows.
    progress->fail(outcome_text(prepared.second.error()));
    co_return register_task(*service, id, harness, progress, std::nullopt, nothing_to_run(),
                            "antigravity sign-in");
  }
  request.settings = *prepared.second;
  const bool keychain = paths.antigravity_keychain;
  co_return register_task(*service, id, harness, progress, std::nullopt,
                          antigravity_acp_login(std::move(request), keychain),
                          "antigravity sign-in");
}

}  // namespace rovedizi::agent_accounts
