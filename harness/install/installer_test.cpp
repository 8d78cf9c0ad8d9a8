#include "harness/install/installer.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "harness/executable/search.h"
#include "harness/executable/version_probe.h"
#include "harness/families/harness_registry.h"
#include "harness/install/agent_service.h"
#include "harness/install/managed_dir.h"
#include "harness/install/npm_adapter.h"
#include "harness/testing/fake_harness.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"
#include "util/http/client.h"
#include "util/http/testing/http_server.h"
#include "util/read_file.h"
#include "util/testing/log_capture.h"

namespace rovedizi::harness::install {
namespace {

namespace fs = std::filesystem;
using harness::testing::TempDir;

InstallerSettings with_tools(std::set<std::string> tools) {
  InstallerSettings settings;
  settings.vendors[HarnessKind::Codex] = "http://127.0.0.1:1";
  settings.find_program = [tools](const std::string& name) -> std::optional<fs::path> {
    if (!tools.contains(name)) return std::nullopt;
    return fs::path("/bin") / name;
  };
  return settings;
}

TEST(InstallerCommands, RecipeChoiceFollowsTheToolsFound) {
  struct Case {
    HarnessKind kind;
    std::set<std::string> tools;
    std::optional<std::string> line;  // none: no recipe
  };
  std::vector<Case> cases = {
      {HarnessKind::Codex, {"sh", "npm"}, "npm install -g @openai/codex"},
      {HarnessKind::Codex,
       {"sh", "npm", "curl"},
       "curl -fsSL http://127.0.0.1:1/codex/install.sh | sh"},
      {HarnessKind::Pi,
       {"sh", "npm"},
       "npm install -g --ignore-scripts @earendil-works/pi-coding-agent"},
      {HarnessKind::Opencode, {"sh", "npm"}, "npm install -g @opencode/cli"},
      {HarnessKind::Grok, {"sh", "npm"}, "npm install -g @xai-official/grok"},
      {HarnessKind::Devin, {"sh", "brew", "curl", "bash"}, "brew install --cask devin-cli"},
      {HarnessKind::Devin,
       {"sh", "curl", "bash"},
       "curl -fsSL https://cli.devin.ai/install.sh | bash"},
      {HarnessKind::Cursor, {"sh", "curl"}, std::nullopt},
      {HarnessKind::Cursor, {"sh", "curl", "bash"}, "curl https://cursor.com/install -fsS | bash"},
      {HarnessKind::ClaudeCode, {"sh", "npm"}, std::nullopt},
      {HarnessKind::Hermes, {"sh", "npm"}, std::nullopt},
      {HarnessKind::Mock, {"sh", "npm", "curl", "bash", "brew"}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind.wire_name()));
    auto recipe = installer_commands(c.kind, with_tools(c.tools));
    ASSERT_EQ(recipe.has_value(), c.line.has_value());
    if (recipe) {
      EXPECT_EQ(recipe_line(*recipe), *c.line);
    }
  }
  auto managed = installer_commands(HarnessKind::Antigravity, with_tools({}));
  ASSERT_TRUE(managed);
  EXPECT_EQ(managed->method, InstallMethod::Managed);
  EXPECT_EQ(run_shell_script("true", with_tools({}).find_program).error().to_string(),
            "adapter install failed: sh not found");
}

// Every family's first recipe with every tool found, from its vendor's own address or the one
// its ROVEDIZI_VENDOR_ variable names.
TEST(InstallerCommands, EveryFamilyScriptFromItsVendor) {
  struct Case {
    HarnessKind kind;
    std::string_view variable;
    std::string line;
  };
  using K = HarnessKind;
  const Case cases[] = {
      {K::ClaudeCode, "ROVEDIZI_VENDOR_CLAUDE_CODE",
       "curl -fsSL https://claude.ai/install.sh | bash"},
      {K::Codex, "ROVEDIZI_VENDOR_CODEX", "curl -fsSL https://chatgpt.com/codex/install.sh | sh"},
      {K::Cursor, "ROVEDIZI_VENDOR_CURSOR", "curl https://cursor.com/install -fsS | bash"},
      {K::Devin, "ROVEDIZI_VENDOR_DEVIN", "brew install --cask devin-cli"},
      {K::Grok, "ROVEDIZI_VENDOR_GROK", "curl -fsSL https://x.ai/cli/install.sh | bash"},
      {K::Hermes, "ROVEDIZI_VENDOR_HERMES",
       "curl -fsSL https://hermes-agent.nousresearch.com/install.sh | bash"},
      {K::Pi, "ROVEDIZI_VENDOR_PI", "curl -fsSL https://pi.dev/install.sh | sh"},
      {K::Opencode, "ROVEDIZI_VENDOR_OPENCODE", "curl -fsSL https://opencode.ai/install | bash"},
  };
  const std::set<std::string> all{"sh", "curl", "bash", "npm", "brew"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.kind.wire_name()));
    auto settings = with_tools(all);
    settings.vendors = VendorEndpoints{};
    auto recipe = installer_commands(c.kind, settings);
    ASSERT_TRUE(recipe);
    EXPECT_EQ(recipe_line(*recipe), c.line);
    // The family's variable moves only its own address.
    std::string name(c.variable);
    settings.vendors =
        vendor_endpoints([&](const std::string& asked) -> std::optional<std::string> {
          if (asked == name) return std::string("http://127.0.0.1:9");
          return std::nullopt;
        });
    for (auto other : HarnessKind::all()) {
      if (other == c.kind) {
        EXPECT_EQ(settings.vendors[other], "http://127.0.0.1:9");
      } else {
        EXPECT_EQ(settings.vendors[other], VendorEndpoints{}[other]);
      }
    }
  }
  EXPECT_EQ(VendorEndpoints{}[HarnessKind::Antigravity], "");
  EXPECT_EQ(VendorEndpoints{}[HarnessKind::Mock], "");
}

// After an install the family's installed check decides, not only whether a program path is
// known: an adapter installed without a program of its own counts.
TEST(InstallProgram, TheFoundCheckIsTheAdaptersInstalledCheck) {
  boost::asio::io_context io;
  struct Case {
    bool installed;
    std::optional<std::filesystem::path> program;
  };
  for (const auto& c :
       {Case{true, std::nullopt}, Case{false, std::filesystem::path("/bin/true")}}) {
    auto fake = std::make_shared<harness::testing::FakeHarness>(io.get_executor());
    fake->family = HarnessKind::Cursor;
    fake->installed = c.installed;
    fake->program = c.program;
    std::vector<RegistryFamily> families;
    families.push_back(RegistryFamily{HarnessKind::Cursor, fake, std::nullopt});
    HarnessRegistry registry(std::move(families), RegistryOptions{});
    EXPECT_EQ(agent_installed_now(registry, HarnessKind::Cursor), c.installed);
    EXPECT_FALSE(agent_installed_now(registry, HarnessKind::Codex));  // not registered
  }
}

// InstallHarness's road: the vendor's script fetched with curl from a local server and run by
// sh. The log says what is installed, how and from where, and how it ended.
TEST(InstallHarness, TheLogSaysWhatIsInstalledAndHowItEnded) {
  TempDir dir;
  const std::string program = (dir.path() / "codex").string();
  struct Case {
    std::string script;
    bool installed;
    std::string last_line;
  };
  const Case cases[] = {
      {"printf '#!/bin/sh\\necho codex-cli 0.9.1\\n' > " + program + " && chmod +x " + program,
       true,
       "[info] install: agent program installed harness=codex version=0.9.1 program=" + program},
      {"echo 'no space left' >&2; exit 3", false,
       "[warning] install: agent program install failed harness=codex error=adapter install "
       "failed: installer exited with exit status: 3\nno space left"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    fs::remove(program);
    util::http::testing::HttpServer vendor;
    vendor.route("/codex/install.sh", util::http::testing::Route(200, c.script, "text/plain"));
    util::testing::LogCapture log;
    auto result = harness::testing::run_async([&](boost::asio::any_io_executor ex) {
      auto fake = std::make_shared<harness::testing::FakeHarness>(ex);
      fake->family = HarnessKind::Codex;
      fake->program = fs::path(program);
      std::vector<RegistryFamily> families;
      families.push_back(RegistryFamily{HarnessKind::Codex, fake, std::nullopt});
      auto service = std::make_shared<AgentService>();
      service->registry = std::make_shared<HarnessRegistry>(std::move(families), RegistryOptions{});
      service->installer = with_tools({"sh", "curl"});
      service->installer.vendors[HarnessKind::Codex] = vendor.base();
      return install_harness_result(service, HarnessKind::Codex);
    });
    EXPECT_EQ(result.has_value(), c.installed) << (result ? "" : to_string(result.error()));
    EXPECT_EQ(log.count("[info] install: installing agent program harness=codex route=installer "
                        "script version=latest from=curl -fsSL " +
                        vendor.base() + "/codex/install.sh | sh\n"),
              1u)
        << log.text();
    EXPECT_EQ(log.count(c.last_line + "\n"), 1u) << log.text();
  }
}

// An installer that succeeds but leaves the program where the family's check does not look
// fails with the family's name and folder hint.
TEST(InstallProgram, AProgramNotFoundAfterTheInstallerNamesWhereToLook) {
  util::http::testing::HttpServer vendor;
  vendor.route("/install", util::http::testing::Route(200, "exit 0", "text/plain"));
  auto settings = with_tools({"sh", "curl", "bash"});
  settings.vendors[HarnessKind::Opencode] = vendor.base();
  auto result = harness::testing::run_async([&](auto) {
    return install_program(HarnessKind::Opencode, settings, util::CancelToken{},
                           [] { return false; });
  });
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "adapter install failed: installer finished but `opencode` was not found on PATH; "
            "open a new terminal or add ~/.opencode/bin or the npm global bin to PATH");
  EXPECT_EQ(vendor.requests(), std::vector<std::string>{"/install"});
}

TEST(InstallRegistry, OneInstallPerFamily) {
  InstallRegistry registry;
  {
    auto first = registry.begin_install(HarnessKind::Pi);
    ASSERT_TRUE(first);
    const auto again = registry.begin_install(HarnessKind::Pi);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().kind, InstallError::Kind::AlreadyInstalling);
    EXPECT_EQ(to_string(again.error()), "already installing");
    EXPECT_TRUE(registry.begin_install(HarnessKind::Codex));  // other families side by side
    registry.cancel_install(HarnessKind::Pi);
    EXPECT_TRUE(first->token().cancelled());
  }
  EXPECT_FALSE(registry.installing(HarnessKind::Pi));
  registry.cancel_install(HarnessKind::Opencode);  // nothing running: no effect
  EXPECT_TRUE(registry.begin_install(HarnessKind::Pi));
}

std::expected<void, HarnessError> run_line(const std::string& line, InstallerSettings settings,
                                           util::CancelToken token = {}) {
  auto command = run_shell_script(line, settings.find_program);
  return harness::testing::run_async(
      [&](auto) { return run_installer(*command, settings, token); });
}

TEST(RunInstaller, FailureCarriesTheLastSixLinesAndNoEngineVariables) {
  ::setenv("ROVEDIZI_SECRET_SETTING", "leak", 1);
  auto settings = with_tools({"sh"});
  auto result = run_line(
      "echo \"seen:${ROVEDIZI_SECRET_SETTING:-none}:$CI:$NONINTERACTIVE:$TERM\"; for i in 1 2 3 4 "
      "5 6 7; do echo "
      "line$i; done; printf '%10000s\\n' | tr ' ' x; exit 1",
      settings);
  ASSERT_FALSE(result);
  auto text = result.error().to_string();
  EXPECT_TRUE(
      text.starts_with("adapter install failed: installer exited with exit status: 1\nline3\n"))
      << text;
  EXPECT_EQ(text.find("seen:"), std::string::npos);
  EXPECT_NE(text.find("\nline7\n" + std::string(700, 'x')), std::string::npos);
  EXPECT_TRUE(text.ends_with(std::string(700, 'x')));

  // The engine's own variables and those of a Claude Code session around it stay out.
  ::setenv("CLAUDECODE", "1", 1);
  ::setenv("CLAUDE_CODE_ENTRYPOINT", "cli", 1);
  auto env = run_line(
      "echo \"seen:${ROVEDIZI_SECRET_SETTING:-none}:${CLAUDECODE:-none}:"
      "${CLAUDE_CODE_ENTRYPOINT:-none}:$CI:$NONINTERACTIVE:$TERM\"; exit 3",
      settings);
  ::unsetenv("ROVEDIZI_SECRET_SETTING");
  ::unsetenv("CLAUDECODE");
  ::unsetenv("CLAUDE_CODE_ENTRYPOINT");
  ASSERT_FALSE(env);
  EXPECT_NE(env.error().to_string().find("seen:none:none:none:1:1:dumb"), std::string::npos)
      << env.error().to_string();
}

// The installer's PATH: the engine's, the login shell's and npm's folder; an npm folder holding
// a ":" cannot be written into it, and the inherited PATH stays.
TEST(RunInstaller, PathFromTheEngineTheLoginShellAndNpm) {
  for (const std::string npm_dir : {"/opt/npm-bin", "/opt/odd:dir"}) {
    auto settings = with_tools({"sh"});
    settings.find_program = [npm_dir](const std::string& name) -> std::optional<fs::path> {
      if (name == "npm") return fs::path(npm_dir) / "npm";
      if (name == "sh") return fs::path("/bin/sh");
      return std::nullopt;
    };
    settings.env = [](const std::string& name) -> std::optional<std::string> {
      if (name == "PATH") return std::string("/usr/bin:/bin");
      return std::nullopt;
    };
    settings.login_path = "/login/bin";
    auto result = run_line("echo \"path=$PATH\"; exit 1", settings);
    ASSERT_FALSE(result);
    const char* inherited = std::getenv("PATH");
    auto expected = npm_dir.find(':') == std::string::npos
                        ? "path=/usr/bin:/bin:/login/bin:" + npm_dir
                        : std::string("path=") + (inherited ? inherited : "");
    EXPECT_EQ(
        result.error().to_string(),
        "adapter install failed: installer exited with exit status: 1\n" + expected.substr(0, 700))
        << npm_dir;
  }
}

// An installer that prints more than is kept of its output is still read to its end: it exits
// and its failure shows its last lines (the long line on standard output ends only after its 6
// MB; the two streams' last lines may come in either order).
TEST(RunInstaller, AChattyInstallerIsReadToItsEnd) {
  auto result =
      run_line("head -c 6000000 /dev/zero | tr '\\0' a; echo; echo 'last words' >&2; exit 1",
               with_tools({"sh"}));
  ASSERT_FALSE(result);
  auto text = result.error().to_string();
  EXPECT_TRUE(text.starts_with("adapter install failed: installer exited with exit status: 1\n"))
      << text.substr(0, 200);
  EXPECT_NE(text.find("\nlast words"), std::string::npos)
      << text.substr(text.size() > 200 ? text.size() - 200 : 0);
  EXPECT_NE(text.find("\n" + std::string(700, 'a')), std::string::npos) << text.substr(0, 200);
}

// The tail once took all of standard output and then all of standard error once the installer
// had ended; it keeps the lines in the order they arrive on either stream. Each line is written
// once the one before has been read from its pipe, so the order of arrival is the order
// written; the last comes without a line end.
TEST(RunInstaller, TheTailKeepsLinesInTheOrderTheyArrive) {
  const std::string wait_read =
      "$n = pack(q(L), 1); while (unpack(q(L), $n) > 0) { select(undef, undef, undef, 0.002); "
      "ioctl($fh, 0x541B, $n) or last; }";
  const std::string script =
      "$| = 1; for $i (1 .. 8) { $fh = $i % 2 ? *STDOUT : *STDERR; "
      "print $fh ($i < 8 ? qq(line$i\n) : qq(line$i)); " +
      wait_read + " } exit 1;";
  auto result = run_line("perl -e '" + script + "'", with_tools({"sh"}));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "adapter install failed: installer exited with exit status: 1\nline3\nline4\nline5\n"
            "line6\nline7\nline8");
}

// The managed Antigravity install is bounded like a command recipe: a download that stalls ends
// with "installation cancelled" when the install is cancelled and with the time-out text when
// the limit passes, and leaves no staging folder.
TEST(InstallProgram, AManagedInstallEndsOnCancelAndAtItsLimit) {
  for (bool cancel : {true, false}) {
    SCOPED_TRACE(cancel ? "cancelled" : "limit");
    TempDir dir;
    util::CancelToken token;
    util::http::testing::HttpServer server;
    util::http::testing::Route stalled(200, std::string(4096, 'z'), "application/zip", 10);
    if (cancel) {
      stalled.on_request = [token](const auto&, auto&) { token.cancel(); };
    }
    server.route("/agy.zip", stalled);
    auto settings = with_tools({});
    settings.antigravity = ServerRelease{"antigravity-acp",    "1.2.1", server.base() + "/agy.zip",
                                         "agy_acp_server.par", "stamp", std::nullopt};
    if (!cancel) settings.limit = std::chrono::milliseconds(300);
    settings.env = [adapters = (dir.path() / "adapters").string()](
                       const std::string& name) -> std::optional<std::string> {
      if (name == "ROVEDIZI_ADAPTERS_DIR") return adapters;
      return std::nullopt;
    };
    auto result = harness::testing::run_async([&](auto) {
      return install_program(HarnessKind::Antigravity, settings, token, [] { return true; });
    });
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().to_string(),
              cancel ? "adapter install failed: installation cancelled"
                     : "adapter install failed: installation timed out after 15 minutes");
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir.path() / "adapters", ec))
      EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << e.path();
  }
}

// A cancel of a managed install that waited for the install lock, held by another install, was
// answered only once the lock came free; it now ends the wait, and the other install goes on.
TEST(InstallProgram, ACancelEndsAManagedInstallWaitingForTheInstallLock) {
  TempDir dir;
  util::http::testing::HttpServer server;
  std::atomic<bool> downloading{false};
  util::http::testing::Route stalled(200, std::string(4096, 'z'), "application/zip", 10);
  stalled.on_request = [&downloading](const auto&, auto&) { downloading = true; };
  server.route("/agy.zip", stalled);
  auto settings = with_tools({});
  settings.antigravity = ServerRelease{"antigravity-acp",    "1.2.1", server.base() + "/agy.zip",
                                       "agy_acp_server.par", "stamp", std::nullopt};
  settings.env = [adapters = (dir.path() / "adapters").string()](
                     const std::string& name) -> std::optional<std::string> {
    if (name == "ROVEDIZI_ADAPTERS_DIR") return adapters;
    return std::nullopt;
  };
  boost::asio::io_context io;
  using Result = std::expected<void, HarnessError>;
  auto start = [&](util::CancelToken token, std::optional<Result>& out) {
    boost::asio::co_spawn(
        io, install_program(HarnessKind::Antigravity, settings, token, [] { return true; }),
        [&out](std::exception_ptr error, Result result) {
          if (error) std::rethrow_exception(error);
          out = std::move(result);
        });
  };
  auto run_until = [&io](const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      if (io.stopped()) io.restart();
      io.run_one_for(std::chrono::milliseconds(10));
    }
    return done();
  };
  util::CancelToken holder_token, waiter_token;
  std::optional<Result> holder, waiter;
  start(holder_token, holder);
  ASSERT_TRUE(run_until([&] { return downloading.load(); }));
  ASSERT_TRUE(install_lock().locked());
  start(waiter_token, waiter);
  io.restart();
  io.poll();  // the second install runs up to its wait for the lock
  waiter_token.cancel();
  EXPECT_TRUE(run_until([&] { return waiter.has_value(); }));
  EXPECT_FALSE(holder.has_value());
  holder_token.cancel();
  ASSERT_TRUE(run_until([&] { return holder.has_value() && waiter.has_value(); }));
  ASSERT_FALSE(*waiter);
  EXPECT_EQ(waiter->error().to_string(), "adapter install failed: installation cancelled");
  ASSERT_FALSE(*holder);
  EXPECT_EQ(holder->error().to_string(), "adapter install failed: installation cancelled");
}

// A cancelled installer ends with its background children, also one that left its process
// group for a session of its own; an installer that exits while its background child keeps the
// pipes open runs into its limit, and that child goes with it. A child in the installer's group
// that handles SIGTERM gets to run its handler, though the installer itself is gone at once.
TEST(RunInstaller, CancelOrTheLimitEndsAnInstallerAndItsChildren) {
  struct Case {
    std::string background;  // "{handled}" names a file only the SIGTERM handler writes
    std::string end;         // how the installer itself ends
    bool cancel;
  };
  const Case cases[] = {
      {"sleep 100", "wait", true},
      {"setsid sleep 100", "wait", true},
      {"sleep 100", "exit 0", false},
      {"sh -c 'trap \"echo handled > {handled}; exit 0\" TERM; while :; do sleep 0.01; done'",
       "wait", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.background + "; " + c.end);
    TempDir dir;
    const auto handled = dir.path() / "handled";
    std::string background = c.background;
    const bool handles_term = background.find("{handled}") != std::string::npos;
    if (handles_term) background.replace(background.find("{handled}"), 9, handled.string());
    auto settings = with_tools({"sh"});
    if (!c.cancel) settings.limit = std::chrono::seconds(2);
    // Room for the handler however slowly the machine schedules it; the teardown ends as soon
    // as the group is gone.
    settings.term_grace = std::chrono::seconds(20);
    util::CancelToken token;
    auto marker = dir.path() / "child.pid";
    // Cancels once the installer has started its background child.
    std::thread cancel([token, marker, &c] {
      if (!c.cancel) return;
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      auto written = [&marker] {
        std::error_code ec;
        auto size = fs::file_size(marker, ec);
        return !ec && size >= 2;
      };
      while (std::chrono::steady_clock::now() < deadline && !written())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      token.cancel();
    });
    auto started = std::chrono::steady_clock::now();
    auto result =
        run_line(background + " & echo $! > " + marker.string() + "; " + c.end, settings, token);
    cancel.join();
    ASSERT_FALSE(result);
    const std::string expected =
        c.cancel ? "adapter install failed: installation cancelled"
                 : "adapter install failed: installation timed out after 15 minutes";
    // The handling shell may report what the signal ended (its words are the shell's own).
    const std::string text = result.error().to_string();
    EXPECT_EQ(handles_term ? text.substr(0, text.find('\n')) : text, expected) << text;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    std::ifstream in(marker);
    int pid = 0;
    in >> pid;
    ASSERT_GT(pid, 0);
    // The background child is gone, or a zombie waiting for its new parent.
    auto ended = [pid] {
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string text((std::istreambuf_iterator<char>(stat)), {});
      auto close = text.rfind(')');
      return text.empty() ||
             (close != std::string::npos && text.size() > close + 2 && text[close + 2] == 'Z');
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!ended() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(ended());
    if (!ended()) ::kill(pid, SIGKILL);
    if (handles_term) {
      EXPECT_EQ(util::read_file(handled).value_or("none"), "handled\n");
    }
  }
}

}  // namespace
}  // namespace rovedizi::harness::install
