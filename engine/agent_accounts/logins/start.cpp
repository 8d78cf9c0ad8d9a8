// StartAgentLogin's choice of flow by agent program and provider, the sign-ins through the
// agent programs' own commands (Codex, Grok, Hermes), and CompleteAgentLogin's pasted code.
#include <signal.h>
#include <sys/wait.h>

#include <spdlog/spdlog.h>

#include <boost/asio.hpp>

#include "engine/agent_accounts/accounts.h"
#include "engine/agent_accounts/logins/oauth_flows.h"
#include "engine/agent_accounts/logins/sign_in.h"
#include "engine/agent_accounts/stores/files.h"
#include "harness/acp/agent_spec.h"
#include "harness/executable/agent_finders.h"
#include "harness/process/child_env.h"
#include "harness/process/owned_child.h"
#include "harness/process/spawn.h"
#include "preview/login_relay/login_relay.h"
#include "util/blocking.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::agent_accounts {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace process = harness::process;
using proto::HarnessKind;

namespace {

constexpr std::array<std::string_view, 1> kOpenAiAuthDomains = {"auth.openai.com"};
constexpr std::array<std::string_view, 2> kXaiDomains = {"x.ai", "grok.com"};
constexpr std::array<std::string_view, 2> kHermesDomains = {"nousresearch.com", "openai.com"};

constexpr std::string_view kProgramNames[] = {"claude", "codex", "Cursor",   "devin",       "grok",
                                              "hermes", "pi",    "opencode", "Antigravity", "mock"};

std::string program_name(HarnessKind h) {
  return std::string(kProgramNames[h.index()]);
}

asio::awaitable<void> read_stream(asio::posix::stream_descriptor stream,
                                  std::shared_ptr<ProgramRun> run) {
  char buffer[4096];
  std::string pending;  // bytes of a character split across reads
  for (;;) {
    boost::system::error_code ec;
    auto n = co_await stream.async_read_some(asio::buffer(buffer),
                                             asio::redirect_error(asio::use_awaitable, ec));
    if (n > 0) {
      pending.append(buffer, n);
      std::size_t keep = 0;
      // Hold back an incomplete UTF-8 sequence at the end for the next read.
      for (std::size_t back = 1; back <= std::min<std::size_t>(3, pending.size()); ++back) {
        const unsigned char c = static_cast<unsigned char>(pending[pending.size() - back]);
        if ((c & 0xc0) != 0x80) {
          const std::size_t need = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
          if (need > back) keep = back;
          break;
        }
      }
      std::lock_guard lock(run->mutex);
      run->output += util::utf8_lossy(std::string_view(pending).substr(0, pending.size() - keep));
      pending.erase(0, pending.size() - keep);
    }
    if (ec) break;
  }
  if (!pending.empty()) {
    std::lock_guard lock(run->mutex);
    run->output += util::utf8_lossy(pending);
  }
}

asio::awaitable<void> watch_exit(std::shared_ptr<ProgramRun> run) {
  process::OwnedChild* child = nullptr;
  {
    std::lock_guard lock(run->mutex);
    child = run->child.get();
  }
  const int status = co_await child->child().wait();
  std::unique_ptr<process::OwnedChild> done;
  {
    std::lock_guard lock(run->mutex);
    run->exit_status = status;
    run->running = false;
    done = std::move(run->child);
  }
  // Whatever the program left in its group goes with it.
  done->signal_group(SIGKILL);
  done->child().reap();
}

struct ProgramSignIn {
  std::string login_id;
  fs::path home;
  process::ChildCommand command;
  HarnessKind harness = HarnessKind::Mock;
  std::function<std::optional<std::string>(const std::string&)> finder;
  bool saves_own_login = false;
  std::optional<std::string> requester;
};

asio::awaitable<std::expected<AgentLoginStart, std::string>> run_program_sign_in(
    AgentAccountsPtr service, ProgramSignIn request) {
  auto executor = co_await asio::this_coro::executor;
  request.command.stdin_mode = process::Stdio::Null;
  request.command.stdout_mode = process::Stdio::Pipe;
  request.command.stderr_mode = process::Stdio::Pipe;
  request.command.new_process_group = true;
  auto spawned = process::spawn_process(request.command);
  if (!spawned) {
    const fs::path home = request.home;
    auto wipe = [home] { remove_sign_in_home(home); };
    co_await util::run_blocking(wipe);
    if (spawned.error() == std::errc::no_such_file_or_directory)
      co_return std::unexpected("The `" + program_name(request.harness) +
                                "` CLI was not found on this device — install it first.");
    co_return std::unexpected("Could not start the " + program_name(request.harness) +
                              " sign-in: " + spawned.error().message());
  }
  auto run = std::make_shared<ProgramRun>();
  run->child =
      std::make_unique<process::OwnedChild>(process::OwnedChild::from_spawned(executor, *spawned));
  auto& tasks = service->tasks();
  tasks.spawn(
      read_stream(asio::posix::stream_descriptor(executor, spawned->stdout_pipe.release()), run),
      "agent sign-in output");
  tasks.spawn(
      read_stream(asio::posix::stream_descriptor(executor, spawned->stderr_pipe.release()), run),
      "agent sign-in output");
  tasks.spawn(watch_exit(run), "agent sign-in exit");
  ProgramLogin login;
  login.home = request.home;
  login.requester_device_id = request.requester;
  login.created_at = service->steady_now();
  login.run = run;
  login.address_finder = request.finder;
  login.saves_own_login = request.saves_own_login;
  login.harness = request.harness;
  service->pending().insert(request.login_id, std::move(login));
  AgentLoginStart start;
  start.loginId = request.login_id;
  start.mode = rpc_types::LoginMode::browser;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    std::optional<std::string> url;
    bool running = true;
    {
      std::lock_guard lock(run->mutex);
      url = request.finder(run->output);
      running = run->running;
    }
    if (url) {
      start.url = *url;
      break;
    }
    if (!running || std::chrono::steady_clock::now() >= deadline) break;
    asio::steady_timer pause(executor, std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::use_awaitable);
  }
  co_return start;
}

std::string not_found_detail(const harness::HarnessError& error) {
  if (const auto* missing = error.as<harness::HarnessError::BinaryNotFound>())
    return missing->message;
  return error.to_string();
}

// The sign-in command of an ACP agent's program: its invocation without the ACP-server
// arguments, then the sign-in arguments.
std::expected<process::ChildCommand, std::string> acp_login_command(HarnessKind harness,
                                                                    const util::EnvLookup& env,
                                                                    std::vector<std::string> args) {
  auto spec = harness::acp::spec_for(harness);
  if (!spec) return std::unexpected(std::string(harness.member_name()) + " has no CLI sign-in");
  auto resolved = harness::acp::resolve_agent_command(*spec, std::nullopt, env);
  if (!resolved) {
    if (resolved.error().as<harness::HarnessError::BinaryNotFound>())
      return std::unexpected("The `" + program_name(harness) +
                             "` CLI was not found on this device — install it first. (" +
                             not_found_detail(resolved.error()) + ")");
    return std::unexpected("Could not resolve the " + program_name(harness) +
                           " CLI: " + resolved.error().to_string());
  }
  const auto* cli = std::get_if<harness::acp::CliCommand>(&*resolved);
  if (!cli)
    return std::unexpected("Could not resolve the " + program_name(harness) +
                           " CLI: its adapter has no sign-in command");
  process::ChildCommand command(cli->program.string());
  std::vector<std::string> base = cli->args;
  const std::size_t server_args = std::min(spec->args.size(), base.size());
  base.resize(base.size() - server_args);
  for (auto& a : base) command.arg(std::move(a));
  for (auto& a : args) command.arg(std::move(a));
  process::child_path(command, cli->program);
  return command;
}

std::string refusal(HarnessKind harness, const std::string& provider) {
  if (harness == HarnessKind::Pi && provider == "anthropic")
    return "Claude logins for Pi stay with pi's own /login — rovedizi only mints Claude Code "
           "logins for Claude Code.";
  const std::string tool = harness == HarnessKind::Pi         ? "pi"
                           : harness == HarnessKind::Opencode ? "opencode"
                                                              : "hermes";
  return "rovedizi can't add a " + provider + " login for " + tool + " — sign in with `" + tool +
         "` itself.";
}

asio::awaitable<std::expected<AgentLoginStart, std::string>> start_program(
    AgentAccountsPtr service, const StartLoginRequest& request) {
  const auto paths = service->paths();
  const std::string id = util::new_uuid();
  const auto data_dir = paths.data_dir;
  auto make_home = [data_dir, id] { return sign_in_home(data_dir, id); };
  auto home = co_await util::run_blocking(make_home);
  if (!home) co_return std::unexpected(home.error());
  const fs::path accounts = paths.accounts_dir();
  auto make_script = [accounts] { return ensure_noop_browser(accounts); };
  auto noop = co_await util::run_blocking(make_script);
  ProgramSignIn sign_in;
  sign_in.login_id = id;
  sign_in.home = *home;
  sign_in.harness = request.harness;
  sign_in.requester = request.requester_device_id;
  // Finding the program and its PATH may capture the login shell's environment: on the pool.
  const HarnessKind harness = request.harness;
  const std::string provider =
      request.provider && !request.provider->empty() ? *request.provider : "openai-codex";
  const fs::path sign_in_dir = *home;
  const fs::path hermes_home = paths.hermes_home;
  const util::EnvLookup env = service->settings().env;
  auto build = [harness, provider, sign_in_dir, hermes_home,
                env]() -> std::expected<process::ChildCommand, std::string> {
    switch (harness.value()) {
      case HarnessKind::Codex: {
        auto found = harness::codex::login_command(sign_in_dir.string());
        if (found) return std::move(*found);
        if (found.error().as<harness::HarnessError::BinaryNotFound>())
          return std::unexpected(
              "The `codex` CLI was not found on this device — install it first. (" +
              not_found_detail(found.error()) + ")");
        return std::unexpected("Could not resolve the codex CLI for login: " +
                               found.error().to_string());
      }
      case HarnessKind::Grok: {
        auto command = acp_login_command(HarnessKind::Grok, env,
                                         {"--no-auto-update", "login", "--device-auth"});
        if (command) command->set_env("GROK_HOME", sign_in_dir.string());
        return command;
      }
      default: {
        auto command = acp_login_command(
            HarnessKind::Hermes, env, {"auth", "add", provider, "--type", "oauth", "--no-browser"});
        if (command) {
          command->set_env("HERMES_HOME", hermes_home.string());
          command->set_env("HERMES_SHARED_AUTH_DIR", (sign_in_dir / "shared").string());
        }
        return command;
      }
    }
  };
  auto command = co_await util::run_blocking(build);
  switch (request.harness.value()) {
    case HarnessKind::Codex:
      sign_in.finder = [](const std::string& out) {
        return find_url_on_hosts(out, kOpenAiAuthDomains);
      };
      break;
    case HarnessKind::Grok:
      sign_in.finder = [](const std::string& out) { return find_url_on_hosts(out, kXaiDomains); };
      break;
    default:
      sign_in.finder = [](const std::string& out) {
        return find_url_on_hosts(out, kHermesDomains);
      };
      sign_in.saves_own_login = true;
      break;
  }
  if (!command) {
    const fs::path dir = *home;
    auto wipe = [dir] { remove_sign_in_home(dir); };
    co_await util::run_blocking(wipe);
    co_return std::unexpected(command.error());
  }
  if (noop && request.harness != HarnessKind::Hermes) command->set_env("BROWSER", noop->string());
  sign_in.command = std::move(*command);
  auto running = run_program_sign_in(service, std::move(sign_in));
  co_return co_await std::move(running);
}

}  // namespace

asio::awaitable<std::expected<AgentLoginStart, std::string>> start_login(
    AgentAccountsPtr service, StartLoginRequest request) {
  prune_expired_logins(*service);
  const std::string provider = request.provider.value_or("");
  std::expected<AgentLoginStart, std::string> started = std::unexpected(std::string());
  switch (request.harness.value()) {
    case HarnessKind::ClaudeCode: {
      cancel_logins_for_harness(*service, request.harness);
      auto starting = oauth::start_claude_login(service, nullptr);
      started = co_await std::move(starting);
      break;
    }
    case HarnessKind::Codex: {
      cancel_logins_for_harness(*service, request.harness);
      release_port_1455(*service);
      auto starting = start_program(service, request);
      started = co_await std::move(starting);
      break;
    }
    case HarnessKind::Grok: {
      cancel_logins_for_harness(*service, request.harness);
      auto starting = start_program(service, request);
      started = co_await std::move(starting);
      break;
    }
    case HarnessKind::Hermes: {
      if (!provider.empty() && provider != "openai-codex" && provider != "nous")
        co_return std::unexpected(refusal(request.harness, provider));
      cancel_logins_for_harness(*service, request.harness);
      auto starting = start_program(service, request);
      started = co_await std::move(starting);
      break;
    }
    case HarnessKind::Pi: {
      if (!provider.empty() && provider != "openai-codex")
        co_return std::unexpected(refusal(request.harness, provider));
      auto starting = oauth::start_chatgpt_login(service, request.harness, "openai-codex");
      started = co_await std::move(starting);
      break;
    }
    case HarnessKind::Opencode: {
      if (provider == "github-copilot") {
        auto starting = oauth::start_github_device_login(service, request.harness);
        started = co_await std::move(starting);
      } else if (provider.empty() || provider == "openai") {
        auto starting = oauth::start_chatgpt_login(service, request.harness, "openai");
        started = co_await std::move(starting);
      } else {
        co_return std::unexpected(refusal(request.harness, provider));
      }
      break;
    }
    default:
      // Cursor (its SDK shim), Devin and Antigravity (their ACP servers) and the mock agent.
      co_return std::unexpected("agent logins are not supported for " +
                                std::string(request.harness.member_name()));
  }
  if (!started) co_return started;
  if (!started->callbackPort) {
    if (auto port = loopback_redirect_port(started->url)) started->callbackPort = *port;
  }
  if (request.requester_device_id && started->callbackPort)
    service->relay().register_login(started->loginId, *started->callbackPort,
                                    *request.requester_device_id);
  co_return started;
}

asio::awaitable<std::expected<AgentAccountsSnapshot, std::string>> complete_login(
    AgentAccountsPtr service, std::string login_id, std::string code) {
  const std::string expired = "This sign-in attempt expired — start again.";
  auto found = service->pending().find(login_id);
  if (!found || !std::holds_alternative<PasteCodeLogin>(*found)) co_return std::unexpected(expired);
  const auto attempt = std::get<PasteCodeLogin>(*found);
  std::string text(util::trim(code));
  std::string auth_code = text;
  std::string state = attempt.state;
  if (auto hash = text.find('#'); hash != std::string::npos) {
    auth_code = text.substr(0, hash);
    state = text.substr(hash + 1);
  }
  if (state != attempt.state)
    co_return std::unexpected(
        std::string("That code belongs to a different sign-in — start again."));
  if (auth_code.empty())
    co_return std::unexpected(std::string("That code looks empty — paste the whole code."));
  const auto& e = service->endpoints();
  auto exchanging = oauth::exchange_claude_code(
      service, e.claude_console_token_url, auth_code, state, attempt.verifier,
      e.claude_code_callback_url, std::string(oauth::kClaudePasteScope), attempt.sink);
  if (auto exchanged = co_await std::move(exchanging); !exchanged)
    co_return std::unexpected(exchanged.error());
  service->pending().take(login_id);
  service->relay().remove(login_id);
  auto listing = list_agent_accounts(service, false);
  co_return co_await std::move(listing);
}

}  // namespace rovedizi::agent_accounts
