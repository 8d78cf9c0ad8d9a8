// StartAgentLogin's choice of flow by agent program and provider, the sign-ins through the
// agent programs' own commands (Codex, Cursor's shim, Grok, Hermes), the Cloud connect's
// `codex login`, and CompleteAgentLogin's pasted code.
#include <signal.h>
#include <sys/wait.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/parse.hpp>

#include "engine/accounts/agent_accounts/accounts.h"
#include "engine/accounts/agent_accounts/logins/login_error.h"
#include "engine/accounts/agent_accounts/logins/oauth_flows.h"
#include "engine/accounts/agent_accounts/logins/sign_in.h"
#include "engine/accounts/agent_accounts/stores/files.h"
#include "harness/adapters/linked_families.h"
#include "harness/executable/agent_finders.h"
#include "harness/families/seed_families.h"
#include "harness/install/cursor_sdk.h"
#include "harness/redact/redact_text.h"
#include "preview/login_relay/login_relay.h"
#include "process/child_env.h"
#include "process/owned_child.h"
#include "process/spawn.h"
#include "util/blocking.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::agent_accounts {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using proto::HarnessKind;

namespace {

// Sign-in links are picked out of free program output, so each program has its own list of
// accepted domains. Subdomains match too, which lets "x.ai" cover a host such as "accounts.x.ai".
constexpr std::array<std::string_view, 1> kOpenAiAuthDomains = {"auth.openai.com"};
constexpr std::array<std::string_view, 2> kXaiDomains = {"x.ai", "grok.com"};
constexpr std::array<std::string_view, 2> kHermesDomains = {"nousresearch.com", "openai.com"};
constexpr std::array<std::string_view, 2> kCursorDomains = {"cursor.com", "cursor.sh"};

// Two of these run for each program, one for stdout and one for stderr, and both append to the
// same output in order of arrival. Each has its own `pending`, so a character split in one stream
// is never joined to bytes of the other.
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
          // The lead byte tells how long the character should be. If the buffer ends in E2 82, the
          // byte one back is a continuation, the one two back needs 3 bytes and has 2, so keep
          // becomes 2 and both wait for the next read.
          const std::size_t need = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
          if (need > back) keep = back;
          break;
        }
      }
      // Taken only after the read has finished and released before the next one, so the lock is
      // never held while the coroutine is suspended.
      std::lock_guard lock(run->mutex);
      run->output += util::utf8_lossy(std::string_view(pending).substr(0, pending.size() - keep));
      pending.erase(0, pending.size() - keep);
    }
    // Checked after the append, so bytes delivered together with an error or end of stream are not
    // lost.
    if (ec) break;
  }
  // At the end no further bytes can complete a held-back character, so it goes through the lossy
  // conversion as it is. Lowering open_streams under the same lock means that whoever sees zero
  // also sees this last output.
  std::lock_guard lock(run->mutex);
  if (!pending.empty()) run->output += util::utf8_lossy(pending);
  --run->open_streams;
}

// The one place that marks a run as ended. It must be started after run->child is set, because it
// dereferences that pointer at once.
asio::awaitable<void> watch_exit(std::shared_ptr<ProgramRun> run) {
  process::OwnedChild* child = nullptr;
  {
    std::lock_guard lock(run->mutex);
    // The raw pointer stays valid across the wait because the child is moved out of the run only
    // further down in this same coroutine.
    child = run->child.get();
  }
  auto exiting = child->child().wait();
  const int status = co_await std::move(exiting);
  // What it printed last is read before the end counts (at most 200 ms: a child it left may
  // hold the streams open).
  auto executor = co_await asio::this_coro::executor;
  for (int waited = 0; waited < 200; waited += 10) {
    {
      std::lock_guard lock(run->mutex);
      if (run->open_streams == 0) break;
    }
    asio::steady_timer pause(executor, std::chrono::milliseconds(10));
    co_await pause.async_wait(asio::use_awaitable);
  }
  std::unique_ptr<process::OwnedChild> done;
  {
    // Status, running flag and child change under one lock, so a reader that sees `running` false
    // also finds the exit status, and CodexCleanup does not signal a child that is being released
    // here.
    std::lock_guard lock(run->mutex);
    run->exit_status = status;
    run->running = false;
    done = std::move(run->child);
  }
  // Whatever the program left in its group goes with it.
  done->signal_group(SIGKILL);
  // Reaped last: until then the kernel keeps the process id taken, so the group signal above
  // cannot reach an unrelated group that was given the same number.
  done->child().reap();
}

// What run_program_sign_in needs to start a program and register its attempt. The home must
// already exist; from then on either a failed start wipes it or the pending attempt carries it.
struct ProgramSignIn {
  std::string login_id;
  fs::path home;
  process::ChildCommand command;
  HarnessKind harness = HarnessKind::Mock;
  std::function<std::optional<std::string>(const std::string&)> finder;
  bool saves_own_login = false;
  std::optional<std::string> requester;
};

// A started sign-in program with its output capture and exit watch (tasks of the service).
std::expected<std::shared_ptr<ProgramRun>, std::error_code> spawn_watched(
    AgentAccounts& service, asio::any_io_executor executor, process::ChildCommand command) {
  // With no stdin a program that asks a question reads end of file instead of waiting for an
  // answer nobody can give.
  command.stdin_mode = process::Stdio::Null;
  command.stdout_mode = process::Stdio::Pipe;
  command.stderr_mode = process::Stdio::Pipe;
  // A group of its own lets signal_group reach helpers the program starts, without touching the
  // engine's own group.
  command.new_process_group = true;
  auto spawned = process::spawn_process(command);
  if (!spawned) return std::unexpected(spawned.error());
  auto run = std::make_shared<ProgramRun>();
  // The child is stored before any task starts, since watch_exit reads it without a null check.
  run->child =
      std::make_unique<process::OwnedChild>(process::OwnedChild::from_spawned(executor, *spawned));
  auto& tasks = service.tasks();
  // release() hands each pipe to its stream descriptor, which closes it from then on. The two
  // readers match the initial open_streams of 2; adding or dropping one means changing that count
  // as well.
  tasks.spawn(
      read_stream(asio::posix::stream_descriptor(executor, spawned->stdout_pipe.release()), run),
      "agent sign-in output");
  tasks.spawn(
      read_stream(asio::posix::stream_descriptor(executor, spawned->stderr_pipe.release()), run),
      "agent sign-in output");
  tasks.spawn(watch_exit(run), "agent sign-in exit");
  return run;
}

// A missing file is told apart from other start errors so that the user hears the program is not
// installed; other causes keep the system error as detail.
LoginError spawn_failure(HarnessKind harness, std::error_code error) {
  if (error == std::errc::no_such_file_or_directory)
    return LoginError::for_harness(LoginError::Case::ProgramMissing, harness);
  return LoginError::for_harness(LoginError::Case::ProgramNotStarted, harness, error);
}

using UrlFinder = std::function<std::optional<std::string>(const std::string&)>;

// Waits up to 5 s for the program's sign-in URL; none when it ended or did not print it.
asio::awaitable<std::optional<std::string>> wait_for_url(std::shared_ptr<ProgramRun> run,
                                                         UrlFinder finder) {
  auto executor = co_await asio::this_coro::executor;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (;;) {
    bool running = true;
    {
      std::lock_guard lock(run->mutex);
      // The output is searched before the running flag is looked at, so a program that printed its
      // link and ended at once still yields the link. The finder runs under the run's lock and
      // must not wait or lock the run itself.
      if (auto url = finder(run->output)) co_return url;
      running = run->running;
    }
    // No link is not a failure here: the callers decide what a silent or ended program means.
    if (!running || std::chrono::steady_clock::now() >= deadline) co_return std::nullopt;
    asio::steady_timer pause(executor, std::chrono::milliseconds(100));
    co_await pause.async_wait(asio::use_awaitable);
  }
}

asio::awaitable<std::expected<AgentLoginStart, LoginError>> run_program_sign_in(
    AgentAccountsPtr service, ProgramSignIn request) {
  auto executor = co_await asio::this_coro::executor;
  auto spawned = spawn_watched(*service, executor, std::move(request.command));
  if (!spawned) {
    const fs::path home = request.home;
    auto wipe = [home] { remove_sign_in_home(home); };
    // No attempt has been registered yet, so nothing else would ever remove this home. It runs on
    // the pool because the removal blocks.
    co_await util::run_blocking(wipe);
    co_return std::unexpected(spawn_failure(request.harness, spawned.error()));
  }
  auto run = *spawned;
  ProgramLogin login;
  login.home = request.home;
  login.requester_device_id = request.requester;
  login.created_at = service->steady_now();
  login.run = run;
  login.address_finder = request.finder;
  login.saves_own_login = request.saves_own_login;
  login.harness = request.harness;
  // Registered before the wait for the link, so that cancelling or polling during those up to 5
  // seconds already finds the attempt.
  service->pending().insert(request.login_id, std::move(login));
  AgentLoginStart start;
  start.loginId = request.login_id;
  start.mode = rpc_types::LoginMode::browser;
  auto waiting = wait_for_url(run, request.finder);
  // A program that prints its link later still gets an answer here, with no URL set; the finder
  // stored in the attempt can look at the output again.
  if (auto url = co_await std::move(waiting)) start.url = *url;
  co_return start;
}

// The sign-in command of an ACP agent's program: its invocation without the ACP-server
// arguments, then the sign-in arguments.
std::expected<process::ChildCommand, LoginError> acp_login_command(HarnessKind harness,
                                                                   const util::EnvLookup& env,
                                                                   std::vector<std::string> args) {
  // Two layers: an empty optional means the family has no such sign-in, while an error inside it
  // means the program could not be found or worked out.
  auto found = harness::linked_sign_in_helpers().acp_sign_in_program(harness, env);
  if (!found)
    return std::unexpected(LoginError::for_harness(LoginError::Case::NoCliSignIn, harness));
  auto& resolved = *found;
  if (!resolved) {
    const auto why = resolved.error().as<harness::HarnessError::BinaryNotFound>()
                         ? LoginError::Case::ProgramMissing
                         : LoginError::Case::CliUnresolved;
    return std::unexpected(LoginError::for_harness(why, harness, resolved.error()));
  }
  const auto* cli = &*resolved;
  process::ChildCommand command(cli->program.string());
  std::vector<std::string> base = cli->args;
  // The server arguments are the last ones. With 3 arguments of which 2 are for the server, the
  // first stays and the sign-in arguments follow it. The minimum keeps the subtraction from
  // wrapping around when the count exceeds the list.
  const std::size_t server_args = std::min(cli->server_args, base.size());
  base.resize(base.size() - server_args);
  for (auto& a : base) command.arg(std::move(a));
  for (auto& a : args) command.arg(std::move(a));
  process::child_path(command, cli->program);
  return command;
}

// The "auth-url" line of the Cursor shim's sign-in, accepted only on Cursor's own hosts.
std::optional<std::string> cursor_sign_in_url(const std::string& output) {
  std::size_t start = 0;
  while (start < output.size()) {
    auto end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    const auto line = util::trim(std::string_view(output).substr(start, end - start));
    start = end + 1;
    boost::system::error_code ec;
    auto value = boost::json::parse(line, ec);
    // Ordinary text, blank lines and a line cut off in the middle fail to parse and are passed
    // over; a cut-off line is read again on the next call, once it is complete.
    if (ec || !value.is_object()) continue;
    const auto& object = value.as_object();
    const auto* ev = object.if_contains("ev");
    if (!ev || !ev->is_string() || ev->as_string() != "auth-url") continue;
    const auto* url = object.if_contains("url");
    // The first auth-url event decides: an unusable link in it ends the search and later events
    // are not tried.
    if (!url || !url->is_string()) return std::nullopt;
    // The whole link must be the accepted one: no text around it, no other host.
    const std::string link(url->as_string());
    auto found = find_url_on_hosts(link, kCursorDomains);
    if (found && *found == link) return found;
    return std::nullopt;
  }
  return std::nullopt;
}

// `codex login` with CODEX_HOME at the sign-in home, signing `harness` in. Blocking (the
// program search).
std::expected<process::ChildCommand, LoginError> codex_login_command(HarnessKind harness,
                                                                     const fs::path& home) {
  auto found = harness::codex::login_command(home.string());
  if (found) return std::move(*found);
  // A missing program gets its own case, naming the family; any other reason is passed on as the
  // cause.
  if (found.error().as<harness::HarnessError::BinaryNotFound>())
    return std::unexpected(
        LoginError::for_harness(LoginError::Case::ProgramMissing, harness, found.error()));
  return std::unexpected(LoginError::because(LoginError::Case::CodexUnresolved, found.error()));
}

// What a program's sign-in command is made from.
struct ProgramLoginInputs {
  explicit ProgramLoginInputs(HarnessKind signed_in) : harness(signed_in) {}

  // The family signed in.
  HarnessKind harness;
  fs::path sign_in_dir;
  fs::path hermes_home;
  std::string provider;
  util::EnvLookup env;
  std::optional<harness::install::ShimCommand> shim;
};

// How a family's own program signs in: its command (built on the pool), how the sign-in page
// is found in what it prints, whether it saves the login in its own store, whether it opens the
// page through BROWSER (pointed at a script that does nothing) and whether it runs through the
// Cursor shim.
struct ProgramFamily {
  std::expected<process::ChildCommand, LoginError> (*command)(const ProgramLoginInputs&);
  std::optional<std::string> (*finder)(const std::string& output);
  bool saves_own_login = false;
  bool opens_browser = true;
  bool runs_shim = false;
};

// Requires in.shim, which start_program sets beforehand for families with runs_shim; without it
// the dereference is undefined. The last argument tells the shim to use auth.json inside the
// sign-in home.
std::expected<process::ChildCommand, LoginError> cursor_login_command(
    const ProgramLoginInputs& in) {
  process::ChildCommand command(in.shim->program);
  for (const auto& a : in.shim->args) command.arg(a);
  command.arg("login");
  command.arg((in.sign_in_dir / "auth.json").string());
  process::child_path(command, fs::path(in.shim->program));
  return command;
}

std::expected<process::ChildCommand, LoginError> grok_login_command(const ProgramLoginInputs& in) {
  auto command =
      acp_login_command(in.harness, in.env, {"--no-auto-update", "login", "--device-auth"});
  // Pointing the program at the private home keeps this sign-in apart from the login in use. When
  // building the command failed, the error is returned untouched.
  if (command) command->set_env("GROK_HOME", in.sign_in_dir.string());
  return command;
}

std::expected<process::ChildCommand, LoginError> hermes_login_command(
    const ProgramLoginInputs& in) {
  auto command = acp_login_command(in.harness, in.env,
                                   {"auth", "add", in.provider, "--type", "oauth", "--no-browser"});
  if (command) {
    // Unlike the others, this program is given its real home, which fits saves_own_login being set
    // for it; only the shared auth folder is moved into the sign-in home.
    command->set_env("HERMES_HOME", in.hermes_home.string());
    command->set_env("HERMES_SHARED_AUTH_DIR", (in.sign_in_dir / "shared").string());
  }
  return command;
}

const ProgramFamily& program_family(harness::SignIn form) {
  // Static, so the returned reference stays valid after the coroutine suspends. The lambdas
  // capture nothing, which is what lets them convert to the plain function pointers of
  // ProgramFamily.
  static const ProgramFamily codex{
      [](const ProgramLoginInputs& in) { return codex_login_command(in.harness, in.sign_in_dir); },
      [](const std::string& out) { return find_url_on_hosts(out, kOpenAiAuthDomains); }};
  static const ProgramFamily grok{grok_login_command, [](const std::string& out) {
                                    return find_url_on_hosts(out, kXaiDomains);
                                  }};
  // The flags in order: does not save its own login, needs no BROWSER override, runs through the
  // shim.
  static const ProgramFamily cursor{cursor_login_command, cursor_sign_in_url, false, false, true};
  static const ProgramFamily hermes{
      hermes_login_command,
      [](const std::string& out) { return find_url_on_hosts(out, kHermesDomains); }, true, false};
  switch (form) {
    case harness::SignIn::CodexProgram:
      return codex;
    case harness::SignIn::GrokProgram:
      return grok;
    case harness::SignIn::CursorShim:
      return cursor;
    // Every remaining form falls through to Hermes, so a new program form needs its own case here
    // before start_login sends it this way.
    default:
      return hermes;
  }
}

// The refused name is kept as the subject so that the message can tell which provider was asked
// for.
LoginError refusal(HarnessKind harness, const std::string& provider) {
  LoginError refused = LoginError::for_harness(LoginError::Case::ProviderRefused, harness);
  refused.subject = provider;
  return refused;
}

// Takes the request by reference across suspensions: the caller must keep it alive until this
// finishes, which start_login does by awaiting it directly.
asio::awaitable<std::expected<AgentLoginStart, LoginError>> start_program(
    AgentAccountsPtr service, const StartLoginRequest& request) {
  const auto paths = service->paths();
  // The same id names the sign-in home and the pending attempt.
  const std::string id = util::new_uuid();
  const auto data_dir = paths.data_dir;
  auto make_home = [data_dir, id] { return sign_in_home(data_dir, id); };
  auto home = co_await util::run_blocking(make_home);
  if (!home)
    co_return std::unexpected(LoginError::because(LoginError::Case::HomeUnmade, home.error()));
  const fs::path accounts = paths.accounts_dir();
  auto make_script = [accounts] { return ensure_noop_browser(accounts); };
  // Failing to create the script does not stop the sign-in; BROWSER is then left as it was.
  auto noop = co_await util::run_blocking(make_script);
  ProgramSignIn sign_in;
  sign_in.login_id = id;
  sign_in.home = *home;
  sign_in.harness = request.harness;
  sign_in.requester = request.requester_device_id;
  // Finding the program and its PATH may capture the login shell's environment: on the pool.
  const auto& family = program_family(harness::traits_of(request.harness).sign_in);
  ProgramLoginInputs inputs(request.harness);
  // A missing and an empty provider mean the same. Only the Hermes command reads it.
  inputs.provider =
      request.provider && !request.provider->empty() ? *request.provider : "openai-codex";
  inputs.sign_in_dir = *home;
  inputs.hermes_home = paths.hermes_home;
  inputs.env = service->settings().env;
  if (family.runs_shim) {
    // The shim as the Cursor adapter runs it: the override program, else the managed SDK.
    auto installing = harness::install::cursor_shim_command(inputs.env);
    auto installed = co_await std::move(installing);
    if (!installed) {
      const fs::path dir = *home;
      // From the moment the home exists, each early return has to wipe it, since no pending
      // attempt refers to it yet.
      auto wipe = [dir] { remove_sign_in_home(dir); };
      co_await util::run_blocking(wipe);
      co_return std::unexpected(
          LoginError::because(LoginError::Case::CursorNotStarted, installed.error()));
    }
    inputs.shim = std::move(*installed);
  }
  // Captures the function pointer and a copy of the inputs, so the pool thread does not depend on
  // this coroutine's frame.
  auto build = [make = family.command, inputs] { return make(inputs); };
  auto command = co_await util::run_blocking(build);
  sign_in.finder = family.finder;
  sign_in.saves_own_login = family.saves_own_login;
  if (!command) {
    const fs::path dir = *home;
    auto wipe = [dir] { remove_sign_in_home(dir); };
    co_await util::run_blocking(wipe);
    co_return std::unexpected(command.error());
  }
  // Set after the build, on the finished command, so it applies whatever environment the builder
  // chose.
  if (noop && family.opens_browser) command->set_env("BROWSER", noop->string());
  sign_in.command = std::move(*command);
  auto running = run_program_sign_in(service, std::move(sign_in));
  co_return co_await std::move(running);
}

}  // namespace

asio::awaitable<std::expected<AgentLoginStart, LoginError>> start_login(AgentAccountsPtr service,
                                                                        StartLoginRequest request) {
  // Expired attempts go first, so that one nobody finished does not linger beside the new one.
  prune_expired_logins(*service);
  const std::string provider = request.provider.value_or("");
  // Every case below sets it or answers itself.
  std::expected<AgentLoginStart, LoginError> started =
      std::unexpected(LoginError::for_harness(LoginError::Case::Unsupported, request.harness));
  using harness::SignIn;
  switch (harness::traits_of(request.harness).sign_in) {
    case SignIn::ClaudeOAuth: {
      // A second start for the same family replaces the first: the earlier attempt is stopped
      // before a new one exists.
      cancel_logins_for_harness(*service, request.harness);
      auto starting = oauth::start_claude_login(service, request.harness, nullptr);
      started = co_await std::move(starting);
      break;
    }
    case SignIn::CodexProgram: {
      cancel_logins_for_harness(*service, request.harness);
      // Cancelling by family is not enough here: a ChatGPT sign-in of another family may hold port
      // 1455, which Codex needs for its callback.
      release_port_1455(*service);
      auto starting = start_program(service, request);
      started = co_await std::move(starting);
      break;
    }
    case SignIn::GrokProgram:
    case SignIn::CursorShim: {
      cancel_logins_for_harness(*service, request.harness);
      auto starting = start_program(service, request);
      started = co_await std::move(starting);
      break;
    }
    case SignIn::DevinCli: {
      auto starting = start_cli_login(service, request.harness, request.requester_device_id);
      started = co_await std::move(starting);
      break;
    }
    case SignIn::AntigravityAcp: {
      auto starting =
          start_antigravity_sign_in(service, request.harness, request.requester_device_id);
      started = co_await std::move(starting);
      break;
    }
    case SignIn::HermesProgram: {
      // Checked before anything is cancelled, so a refused provider leaves a sign-in already under
      // way alone.
      if (!provider.empty() && provider != "openai-codex" && provider != "nous")
        co_return std::unexpected(refusal(request.harness, provider));
      cancel_logins_for_harness(*service, request.harness);
      auto starting = start_program(service, request);
      started = co_await std::move(starting);
      break;
    }
    case SignIn::PiChatgpt: {
      if (!provider.empty() && provider != "openai-codex")
        co_return std::unexpected(refusal(request.harness, provider));
      // The store key differs by family: Pi files a ChatGPT login under "openai-codex", OpenCode
      // under "openai".
      auto starting = oauth::start_chatgpt_login(service, request.harness, "openai-codex");
      started = co_await std::move(starting);
      break;
    }
    case SignIn::OpencodeProviders: {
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
    case SignIn::None:
      co_return std::unexpected(
          LoginError::for_harness(LoginError::Case::Unsupported, request.harness));
  }
  if (!started) co_return started;
  if (!started->callbackPort) {
    if (auto port = loopback_redirect_port(started->url)) started->callbackPort = *port;
  }
  // The relay needs both a device to relay for and a port to deliver to. Without either one
  // nothing is registered and the callback has to arrive on this machine.
  if (request.requester_device_id && started->callbackPort)
    service->relay().register_login(started->loginId, *started->callbackPort,
                                    *request.requester_device_id);
  co_return started;
}

asio::awaitable<std::expected<AgentAccountsSnapshot, LoginError>> complete_login(
    AgentAccountsPtr service, std::string login_id, std::string code) {
  // This copy serves only the early checks; the attempt may change or vanish before it is claimed,
  // which is why update() looks again below.
  auto found = service->pending().find(login_id);
  if (!found || !std::holds_alternative<PasteCodeLogin>(*found))
    co_return std::unexpected(LoginError::of(LoginError::Case::Expired));
  const auto attempt = std::get<PasteCodeLogin>(*found);
  std::string text(util::trim(code));
  std::string auth_code = text;
  std::string state = attempt.state;
  // The pasted text may be "code#state": "abc#xyz" gives the code "abc" and the state "xyz", which
  // must equal the state of this attempt. Without a "#" the attempt's own state is used, so the
  // comparison passes.
  if (auto hash = text.find('#'); hash != std::string::npos) {
    auth_code = text.substr(0, hash);
    state = text.substr(hash + 1);
  }
  if (state != attempt.state)
    co_return std::unexpected(LoginError::of(LoginError::Case::CodeMismatch));
  // Reached for blank input and for text such as "#xyz" with a matching state; the attempt stays,
  // so the user can paste again.
  if (auth_code.empty()) co_return std::unexpected(LoginError::of(LoginError::Case::CodeEmpty));
  // The attempt stays in the table while its code is exchanged, marked with the stop that
  // cancelling it sets: a second completion meanwhile exchanges nothing, and a cancel ends the
  // exchange before it files anything. A failed exchange leaves it for the user to retry.
  auto stop = std::make_shared<SignInStop>();
  std::optional<PasteCodeLogin> claimed;
  // Test and mark are one step under the table's lock, so of two completions at the same moment
  // exactly one sets `claimed`.
  service->pending().update(login_id, [&](PendingLogin& login) {
    auto* paste = std::get_if<PasteCodeLogin>(&login);
    if (!paste || paste->exchanging) return;
    paste->exchanging = stop;
    claimed = *paste;
  });
  // Empty when the attempt was cancelled since the lookup or when another completion holds it;
  // both are answered as expired.
  if (!claimed) co_return std::unexpected(LoginError::of(LoginError::Case::Expired));
  const auto& e = service->endpoints();
  // The scope and callback address are those of the paste flow, not of the loopback one. The stop
  // is shared with the attempt, so a cancel during the wait reaches the exchange.
  auto exchanging = oauth::exchange_claude_code(
      service, claimed->harness, e.claude_console_token_url, auth_code, state, claimed->verifier,
      e.claude_code_callback_url, std::string(oauth::kClaudePasteScope), claimed->sink, stop);
  if (auto exchanged = co_await std::move(exchanging); !exchanged) {
    // A cancel is reported as such, whatever error the exchange came back with, and there is no
    // mark left to clear.
    if (stop->stopped) co_return std::unexpected(LoginError::of(LoginError::Case::Cancelled));
    service->pending().update(login_id, [&](PendingLogin& login) {
      auto* paste = std::get_if<PasteCodeLogin>(&login);
      // Clears only its own mark: comparing the pointers leaves alone an exchange that a different
      // completion may have claimed under the same id.
      if (paste && paste->exchanging == stop) paste->exchanging.reset();
    });
    co_return std::unexpected(exchanged.error());
  }
  // Removed only after success. The relay entry is dropped separately because take() does not know
  // about it.
  service->pending().take(login_id);
  service->relay().remove(login_id);
  auto listing = list_agent_accounts(service, false);
  auto listed = co_await std::move(listing);
  // By now the exchange has succeeded, so this error concerns only the list and does not undo the
  // sign-in.
  if (!listed) co_return std::unexpected(LoginError::of_accounts(std::move(listed.error())));
  co_return std::move(*listed);
}

namespace {

// A Codex login Cloud can keep refreshing: ID, access and refresh tokens.
bool has_token_set(const json::object& auth) {
  const auto* tokens = auth.if_contains("tokens");
  if (!tokens || !tokens->is_object()) return false;
  for (const char* name : {"id_token", "access_token", "refresh_token"}) {
    const auto* token = tokens->as_object().if_contains(name);
    if (!token || !token->is_string() || token->as_string().empty()) return false;
  }
  return true;
}

// The Cloud connect's failure of an ended `codex login`.
LoginError cloud_failure(const ProgramRun& run) {
  // A clean exit without a login means the program believed it was done, so its output holds no
  // failure to quote. A signal or a non-zero status is reported with the text it printed.
  if (run.exit_status && WIFEXITED(*run.exit_status) && WEXITSTATUS(*run.exit_status) == 0)
    return LoginError::of(LoginError::Case::NoCredentials);
  return LoginError::of(LoginError::Case::ProgramFailed,
                        harness::redact::redact_text(program_failure_text(run.output)));
}

// Ends the program's whole group (while it is unreaped) and wipes its sign-in home, once.
struct CodexCleanup {
  std::shared_ptr<ProgramRun> run;
  fs::path home;
  bool done = false;
  void now() {
    // The flag makes a second call do nothing: the task calls this as soon as it can, and the
    // destructor calls it again on every way out.
    if (std::exchange(done, true)) return;
    {
      std::lock_guard lock(run->mutex);
      // Skipped once watch_exit has taken the child, because that coroutine then kills what is
      // left of the group itself.
      if (run->running && run->child) run->child->signal_group(SIGKILL);
    }
    // Posted and not awaited, since a destructor cannot suspend. The path is copied because the
    // object may be gone before the pool gets to it.
    asio::post(util::blocking_pool(), [dir = home] { remove_sign_in_home(dir); });
  }
  ~CodexCleanup() { now(); }
};

// Follows `codex login` to its end: polls for auth.json, stops the program, wipes the home, then
// hands the login to the completion. It reports through `progress` alone, which stays pending
// until one of the ends below is reached.
asio::awaitable<void> codex_login_task(fs::path home, std::shared_ptr<ProgramRun> run,
                                       std::shared_ptr<TaskProgress> progress,
                                       CodexLoginCompletion completion) {
  using namespace asio::experimental::awaitable_operators;
  auto executor = co_await asio::this_coro::executor;
  // Dropped (the sign-in cancelled), the task still ends the program and wipes the home.
  CodexCleanup cleanup{run, home};
  const fs::path file = home / "auth.json";
  auto wait_for_credentials = [](fs::path auth_file, std::shared_ptr<ProgramRun> program,
                                 std::shared_ptr<TaskProgress> out)
      -> asio::awaitable<std::expected<json::object, LoginError>> {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
      auto read = [auth_file] { return stores::read_json_object(auth_file); };
      auto auth = co_await util::run_blocking(read);
      // A missing, unreadable or half-filled file is not an error at this point; it is read again
      // after 250 ms.
      if (auth && has_token_set(*auth)) co_return std::move(*auth);
      // A key without any tokens ends the wait at once. When a "tokens" entry is present but
      // incomplete, polling continues, because the rest may still be written.
      if (auth && auth->contains("OPENAI_API_KEY") && !auth->contains("tokens"))
        co_return std::unexpected(LoginError::of(LoginError::Case::ApiKeyOnly));
      {
        std::lock_guard lock(program->mutex);
        if (!program->running) co_return std::unexpected(cloud_failure(*program));
        // The progress lock is taken while the run's lock is held. Any other code that needs both
        // must lock them in this order or risk a deadlock.
        std::lock_guard progress_lock(out->mutex);
        // Fills in a link that was printed after codex_cli_login stopped waiting for it; a link
        // once set is kept.
        if (!out->value.url) {
          if (auto url = find_url_on_hosts(program->output, kOpenAiAuthDomains))
            out->value.url = *url;
        }
      }
      asio::steady_timer pause(ex, std::chrono::milliseconds(250));
      co_await pause.async_wait(asio::use_awaitable);
    }
  };
  asio::steady_timer limit(executor, kLoginLifetime);
  auto waiting = wait_for_credentials(file, run, progress);
  // Whichever finishes first cancels the other. as_tuple turns the timer's error into a value, so
  // cancelling it does not throw out of the race.
  auto race = std::move(waiting) || limit.async_wait(asio::as_tuple(asio::use_awaitable));
  auto raced = co_await std::move(race);
  // Index 1 is the timer: 900 seconds passed without a login. The program is ended before the
  // failure is reported.
  if (raced.index() == 1) {
    cleanup.now();
    progress->fail(to_string(LoginError::of(LoginError::Case::TimedOutStartAgain)));
    co_return;
  }
  auto auth = std::get<0>(std::move(raced));
  if (auth) {
    // The program usually exits by itself once it has written its login.
    for (int i = 0; i < 30; ++i) {
      {
        std::lock_guard lock(run->mutex);
        if (!run->running) break;
      }
      asio::steady_timer pause(executor, std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::use_awaitable);
    }
  }
  // The login is already in memory, so the file holding it need not outlive this point, however
  // long the completion takes.
  cleanup.now();
  if (!auth) {
    progress->fail(to_string(auth.error()));
    co_return;
  }
  auto completing = completion(std::move(*auth));
  auto completed = co_await std::move(completing);
  // Success is reported only once the receiver has accepted the login; having obtained it from the
  // program is not enough.
  if (completed) {
    progress->done();
  } else {
    progress->fail(to_string(LoginError::because(LoginError::Case::HandedOver, completed.error())));
  }
}

}  // namespace

asio::awaitable<std::expected<AgentLoginStart, LoginError>> codex_cli_login(
    CodexLoginCompletion completion, AgentAccountsPtr service, HarnessKind harness) {
  prune_expired_logins(*service);
  const auto form = harness::traits_of(harness).sign_in;
  // This branch returns before a sign-in home is made: the Claude flow runs no program, and its
  // login travels through the sink.
  if (form == harness::SignIn::ClaudeOAuth) {
    cancel_logins_for_harness(*service, harness);
    // The Claude sign-in hands its login over instead of filing it here, and ends as the
    // completion does.
    auto sink = std::make_shared<ClaudeCredentialSink>(std::move(completion));
    auto starting = oauth::start_claude_login(service, harness, sink);
    co_return co_await std::move(starting);
  }
  // Other families are turned away before anything is cancelled, so their running sign-ins are not
  // disturbed.
  if (form != harness::SignIn::CodexProgram)
    co_return std::unexpected(LoginError::for_harness(LoginError::Case::NotForCloud, harness));
  cancel_logins_for_harness(*service, harness);
  // As in start_login: the port must be free before the program starts, or its callback server
  // could not listen.
  release_port_1455(*service);
  const std::string id = util::new_uuid();
  const auto paths = service->paths();
  const auto data_dir = paths.data_dir;
  auto make_home = [data_dir, id] { return sign_in_home(data_dir, id); };
  auto home = co_await util::run_blocking(make_home);
  if (!home)
    co_return std::unexpected(LoginError::because(LoginError::Case::HomeUnmade, home.error()));
  const fs::path dir = *home;
  const fs::path accounts = paths.accounts_dir();
  auto build = [harness, dir, accounts]() -> std::expected<process::ChildCommand, LoginError> {
    auto command = codex_login_command(harness, dir);
    if (command) {
      // Without the script the command still runs, with BROWSER left as it was.
      if (auto noop = ensure_noop_browser(accounts)) command->set_env("BROWSER", noop->string());
    }
    return command;
  };
  auto command = co_await util::run_blocking(build);
  auto wipe = [dir] { remove_sign_in_home(dir); };
  if (!command) {
    // Until the task is spawned, this function owns the home and has to wipe it on each failure.
    co_await util::run_blocking(wipe);
    co_return std::unexpected(command.error());
  }
  auto executor = co_await asio::this_coro::executor;
  auto spawned = spawn_watched(*service, executor, std::move(*command));
  if (!spawned) {
    co_await util::run_blocking(wipe);
    co_return std::unexpected(spawn_failure(harness, spawned.error()));
  }
  auto run = *spawned;
  // The same link search as in the local Codex sign-in; the task repeats it later if this wait
  // finds nothing.
  const UrlFinder finder = [](const std::string& out) {
    return find_url_on_hosts(out, kOpenAiAuthDomains);
  };
  auto waiting = wait_for_url(run, finder);
  auto url = co_await std::move(waiting);
  if (!url) {
    std::optional<LoginError> failure;
    {
      std::lock_guard lock(run->mutex);
      // A program that is still running without a link is merely slow, so only an ended one counts
      // as failed here.
      if (!run->running) failure = cloud_failure(*run);
    }
    // A program that ended without a word still gets its attempt, which fails on its first poll.
    if (failure &&
        !(failure->what == LoginError::Case::ProgramFailed && failure->subject.empty())) {
      // The temporary wipes the home once: its destructor runs right after now() and finds the
      // work done.
      CodexCleanup{run, dir}.now();
      co_return std::unexpected(std::move(*failure));
    }
  }
  auto progress = std::make_shared<TaskProgress>();
  // Written without the lock because no other coroutine has the progress object before the task is
  // spawned.
  if (url) progress->value.url = *url;
  TaskLogin login;
  login.created_at = service->steady_now();
  login.progress = progress;
  // Recorded even when no link was found, so that release_port_1455 can recognize this attempt as
  // holding the port.
  login.callback_port = 1455;
  login.harness = harness;
  auto* tasks = &service->tasks();
  // The task takes over the run and the home: its CodexCleanup removes both however it ends.
  const auto task_id = tasks->spawn(codex_login_task(dir, run, progress, std::move(completion)),
                                    "codex cloud sign-in");
  // Cancelling destroys the task's frame, and its cleanup then kills the program and wipes the
  // home. The raw pointer means the service's task set must outlive the attempt.
  login.abort = [tasks, task_id] { tasks->cancel_task(task_id); };
  service->pending().insert(id, std::move(login));
  AgentLoginStart start;
  start.loginId = id;
  start.mode = rpc_types::LoginMode::browser;
  // Without a link the caller still gets the id, and the link appears in the progress record once
  // the program prints it.
  if (url) {
    start.url = *url;
    if (auto port = loopback_redirect_port(*url)) start.callbackPort = *port;
  }
  co_return start;
}

}  // namespace rovedizi::agent_accounts
