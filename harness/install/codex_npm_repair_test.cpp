// Recognising and locating an npm install of Codex: real files and links in temp folders, real
// child processes for the probe and the runner, and the real npm install in the build tree.

#include "harness/install/codex_npm_repair.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <thread>

#include <boost/asio.hpp>

#include "harness/testing/live_run.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::install::npm_repair {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using harness::testing::run_async;
using harness::testing::TempDir;

// Creates the parent folders first, so a test can name a deep path straight away. An existing file
// is truncated, which lets one path be rewritten with new text. The stream is a temporary, closed
// at the end of its statement, so the text is on disk before the next call reads it.
void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Builds the JSON by plain joining, without escaping: a name or version holding a quote or a
// backslash would give broken JSON.
std::string package(const std::string& name, const std::string& version) {
  return R"({"name":")" + name + R"(","version":")" + version + R"("})";
}

// Builds each layout once, then asks both path functions about every executable in one table. The
// two answers are separate on purpose: a layout can have a root and yet no version.
TEST(NpmRepairPaths, InstallRootAndVersionOfEachLayout) {
  TempDir dir;
  const auto root = dir.path();
  // A global install: PREFIX/lib/node_modules/@openai/codex, linked from PREFIX/bin/codex.
  auto global = root / "prefix" / "lib" / "node_modules" / "@openai" / "codex";
  write(global / "bin" / "codex.js", "");
  write(global / "package.json", package("@openai/codex", "0.177.3"));
  fs::create_directories(root / "prefix" / "bin");
  // The link makes the second table row start from PREFIX/bin, where no node_modules lies above
  // the file; only by following the link to codex.js can the root and the version be found.
  fs::create_symlink(global / "bin" / "codex.js", root / "prefix" / "bin" / "codex");
  // A local install under some project folder.
  auto local = root / "project" / "node_modules" / "@openai" / "codex";
  write(local / "bin" / "codex.js", "");
  write(local / "package.json", package("@openai/codex", "0.150.0"));
  // A folder holding the program beside node_modules/@openai/codex.
  auto beside = root / "beside";
  write(beside / "codex", "");
  write(beside / "node_modules" / "@openai" / "codex" / "package.json",
        package("@openai/codex", "0.160.1"));
  // A plain folder, and a package of another name.
  write(root / "plain" / "codex", "");
  // The layout is a proper node_modules one, so a root is expected, but its package.json names
  // another package, so the version must stay empty.
  auto other = root / "other" / "node_modules" / "not-codex";
  write(other / "bin" / "codex.js", "");
  write(other / "package.json", package("not-codex", "9.9.9"));

  struct Case {
    fs::path executable;
    std::optional<fs::path> root;
    std::optional<std::string> version;
  };
  // The first two rows reach one install by its real path and by its link and must agree. The
  // "beside" row has the program's own folder as its root, and the last row names a path that does
  // not exist, which gives no answer rather than an error.
  const Case cases[] = {
      {global / "bin" / "codex.js", root / "prefix", "0.177.3"},
      {root / "prefix" / "bin" / "codex", root / "prefix", "0.177.3"},
      {local / "bin" / "codex.js", root / "project", "0.150.0"},
      {beside / "codex", beside, "0.160.1"},
      {root / "plain" / "codex", std::nullopt, std::nullopt},
      {other / "bin" / "codex.js", root / "other", std::nullopt},
      {root / "missing" / "codex", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.executable.string());
    EXPECT_EQ(install_root(c.executable), c.root);
    EXPECT_EQ(installed_version(c.executable), c.version);
  }
}

// A package file that is absent, malformed or of another package gives an empty optional in the
// same way, so callers cannot tell these apart.
TEST(NpmRepairPaths, PackageFilesThatGiveNoVersion) {
  TempDir dir;
  const std::pair<const char*, const char*> cases[] = {
      {"wrong-name", R"({"name":"@openai/codex-sdk","version":"1.0.0"})"},
      {"no-version", R"({"name":"@openai/codex"})"},
      {"not-json", R"({"name":"@openai/codex",)"},
      {"not-object", R"(["@openai/codex"])"},
      {"a blank in the version", R"({"name":"@openai/codex","version":"0.41.0 beta"})"},
      {"a slash in the version", R"({"name":"@openai/codex","version":"../0.41.0"})"},
  };
  // Each case gets its own folder named after it, so no case can read the file of an earlier one.
  for (const auto& [name, text] : cases) {
    SCOPED_TRACE(name);
    write(dir.path() / name / "package.json", text);
    EXPECT_EQ(installed_package_version(dir.path() / name / "package.json"), std::nullopt);
  }
  EXPECT_EQ(installed_package_version(dir.path() / "absent.json"), std::nullopt);
  // Pre-release and empty versions are versions as written.
  for (const char* version : {"0.41.0-alpha.2", ""}) {
    write(dir.path() / "kept" / "package.json",
          std::string(R"({"name":"@openai/codex","version":")") + version + "\"}");
    EXPECT_EQ(installed_package_version(dir.path() / "kept" / "package.json"), version);
  }
}

TEST(NpmRepairPaths, JavaScriptLaunchersRunUnderNode) {
  TempDir dir;
  // node at the top of a prefix whose npm launcher lies four folders below it.
  auto prefix = dir.path() / "prefix";
  // Climbing from npm-cli.JS passes bin, npm and node_modules and reaches the prefix at the fourth
  // step. The upper-case extension also shows that ".js" is matched without regard to case.
  auto cli = prefix / "node_modules" / "npm" / "bin" / "npm-cli.JS";
  write(cli, "");
  write(prefix / "node", "");
  EXPECT_EQ(launcher_command(cli), (LauncherCommand{prefix / "node", {cli.string()}}));

  // Without it, node comes from the search folders (or the bare name).
  auto elsewhere = dir.path() / "a" / "b" / "c" / "d" / "npm-cli.js";
  write(elsewhere, "");
  // What the search finds depends on the machine, either a full path or the bare name, so only the
  // file name of the program is compared.
  auto found = launcher_command(elsewhere);
  EXPECT_NE(found.program, dir.path() / "node");
  EXPECT_EQ(found.program.filename(), "node");
  EXPECT_EQ(found.arguments, std::vector<std::string>{elsewhere.string()});

  // The path need not exist: a name without the extension is returned unchanged, with no arguments
  // added.
  EXPECT_EQ(launcher_command("/usr/bin/npm"), (LauncherCommand{"/usr/bin/npm", {}}));
}

TEST(NpmRepairTexts, PermissionErrorsAndQuotedTails) {
  EXPECT_TRUE(is_permission_error("npm ERR! code EACCES\nnpm ERR! syscall mkdir"));
  EXPECT_TRUE(is_permission_error("npm ERR! code EPERM"));
  EXPECT_TRUE(is_permission_error("rm: permission denied"));
  // Bytes that are not valid UTF-8 stand before the code, since npm's output may hold anything;
  // the search must still reach EACCES.
  EXPECT_TRUE(is_permission_error(std::string("\xff\xfe EACCES")));
  // Matching keeps case in both directions: the codes count only in upper case and the phrase only
  // in lower case.
  EXPECT_FALSE(is_permission_error("npm ERR! code eacces"));
  EXPECT_FALSE(is_permission_error("Permission Denied"));

  EXPECT_EQ(output_tail("  x  "), "x");
  EXPECT_EQ(output_tail(""), "");
  // 600 a's and 400 b's make 1000 characters, so a tail of 400 begins exactly at the first b.
  std::string long_text(600, 'a');
  long_text += std::string(400, 'b');
  EXPECT_EQ(output_tail(long_text), std::string(400, 'b'));
  // Characters, not bytes: 401 two-byte letters keep their last 400.
  std::string wide;
  for (int i = 0; i < 401; ++i) wide += "\xc3\xa9";
  // 401 letters take 802 bytes; dropping the first letter leaves 400 letters in 800 bytes, hence
  // substr(2). The newlines must go before the count, or the last one would take a letter's place.
  EXPECT_EQ(output_tail("\n" + wide + "\n"), wide.substr(2));
}

// Running, or stopped; a zombie waiting for its reaper counts as gone.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The program name stands in parentheses and may itself hold a parenthesis or blanks, so the
  // last ')' marks its end and the state letter lies two places on. In "42 (sleep) S 1" the ')' is
  // at 9 and the S at 11.
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

TEST(NpmRepairProbe, OutcomesOfTheVersionProbe) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string body;
    NativeProbe expected;
  };
  // The "other" row also writes to standard output and pads its error text, so the expected words
  // show that only standard error is kept and that it is trimmed. The "lowercase" row has the
  // right words in the wrong case and stays an ordinary failure.
  const Case cases[] = {
      {"healthy", "#!/bin/sh\necho codex-cli 0.177.3\n", probe::Healthy{}},
      {"missing",
       "#!/bin/sh\necho 'Error: Missing optional dependency @openai/codex-linux-x64' >&2\nexit 1\n",
       probe::MissingNative{}},
      {"other", "#!/bin/sh\necho '   segfault in libc   ' >&2\necho on-stdout\nexit 3\n",
       probe::Failed{probe::Failed::Kind::Exited, "segfault in libc", {}}},
      {"lowercase", "#!/bin/sh\necho 'missing optional dependency' >&2\nexit 1\n",
       probe::Failed{probe::Failed::Kind::Exited, "missing optional dependency", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto script = dir.script(c.name, c.body);
    auto outcome = run_async([&](asio::any_io_executor) -> asio::awaitable<NativeProbe> {
      co_return co_await probe_native_binary(script);
    });
    EXPECT_EQ(outcome, c.expected);
  }
  auto absent = run_async([&](asio::any_io_executor) -> asio::awaitable<NativeProbe> {
    co_return co_await probe_native_binary(dir.path() / "absent");
  });
  ASSERT_TRUE(std::holds_alternative<probe::Failed>(absent));
  // The system's refusal to start it stays its error code.
  const auto& refused = std::get<probe::Failed>(absent);
  EXPECT_EQ(refused.kind, probe::Failed::Kind::StartFailed);
  EXPECT_EQ(refused.error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(to_string(refused), refused.error.message());
  EXPECT_EQ(to_string(std::get<probe::Failed>(cases[2].expected)), "segfault in libc");
}

// The shell leaves a background child behind it. Killing the shell alone would let that child
// sleep on, so the test fails unless the whole process group is killed.
TEST(NpmRepairProbe, AHangingProbeTimesOutAndItsProcessesAreKilled) {
  TempDir dir;
  auto pid_file = dir.path() / "grandchild.pid";
  auto script =
      dir.script("hang", "#!/bin/sh\nsleep 600 &\necho $! > " + pid_file.string() + "\nwait\n");
  auto outcome = run_async([&](asio::any_io_executor) -> asio::awaitable<NativeProbe> {
    // Three seconds leave the shell time to start its child and write the pid file, which the
    // checks below depend on.
    co_return co_await probe_native_binary(script, std::chrono::seconds(3));
  });
  EXPECT_EQ(outcome, NativeProbe(probe::Failed{probe::Failed::Kind::TimedOut, {}, {}}));
  EXPECT_EQ(to_string(std::get<probe::Failed>(outcome)), "`codex --version` timed out");
  pid_t grandchild = 0;
  std::ifstream(pid_file) >> grandchild;
  // Stays 0 when the pid file is missing or empty. Stopping here keeps the loop below from polling
  // a process that was never recorded.
  ASSERT_GT(grandchild, 0);
  // The group was killed before the probe answered; the orphan is reaped by init soon after.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (alive(grandchild) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(alive(grandchild));
}

TEST(NpmRepairRun, ArgumentsInOrderOutputsAndFailures) {
  TempDir dir;
  // The script echoes its arguments on one line, which shows their order, and exits with 7: a
  // failing exit is still a finished run with its output, not a RunFailure.
  auto script = dir.script("npm", "#!/bin/sh\necho \"$@\"\necho err-out >&2\nexit 7\n");
  // The argument lists are named before the awaits (a g++ 12 coroutine fault otherwise).
  std::vector<std::string> first{"/prefix/npm-cli.js", "install"};
  std::vector<std::string> second{"-g", "@openai/codex@0.177.3"};
  std::vector<std::string> none;
  auto ran = run_async([&](asio::any_io_executor) -> asio::awaitable<RunResult> {
    co_return co_await run_with_timeout(script, first, second);
  });
  ASSERT_TRUE(std::holds_alternative<RunOutput>(ran));
  const auto& output = std::get<RunOutput>(ran);
  EXPECT_EQ(output.exit_status, 7);
  EXPECT_EQ(output.stdout_bytes, "/prefix/npm-cli.js install -g @openai/codex@0.177.3\n");
  EXPECT_EQ(output.stderr_bytes, "err-out\n");

  // With exec the sleep takes the shell's place, so the run is a single process that must be
  // stopped by the 300 ms limit.
  auto slow = dir.script("slow", "#!/bin/sh\nexec sleep 600\n");
  auto timed_out = run_async([&](asio::any_io_executor) -> asio::awaitable<RunResult> {
    co_return co_await run_with_timeout(slow, none, none, std::chrono::milliseconds(300));
  });
  EXPECT_EQ(timed_out, RunResult(RunFailure{RunFailure::Kind::TimedOut, slow, {}}));
  EXPECT_EQ(to_string(std::get<RunFailure>(timed_out)), slow.string() + " timed out");

  auto absent = dir.path() / "absent";
  auto failed = run_async([&](asio::any_io_executor) -> asio::awaitable<RunResult> {
    co_return co_await run_with_timeout(absent, none, none);
  });
  ASSERT_TRUE(std::holds_alternative<RunFailure>(failed));
  // The system's refusal stays its error code; the text names the program, then the system.
  const auto& refused = std::get<RunFailure>(failed);
  EXPECT_EQ(refused.kind, RunFailure::Kind::StartFailed);
  EXPECT_EQ(refused.error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(to_string(refused), absent.string() + ": " + refused.error.message());
}

// The real npm install of Codex: its launcher is healthy, its root is the install folder and
// its version the one installed.
TEST(NpmRepairReal, TheRealInstallIsRecognised) {
  std::string why;
  // Without a usable install the helper returns nothing and explains itself in `why`; the test is
  // then skipped, not failed.
  auto program = harness::testing::npm_install(ROVEDIZI_NPM_CODEX_DIR,
                                               harness::testing::kCodexNpmPackage, "codex", why);
  if (!program) GTEST_SKIP() << "the real Codex program is not available: " << why;
  fs::path dir = ROVEDIZI_NPM_CODEX_DIR;
  // The folder is made canonical because the path from the build may pass through links, while the
  // root found from the program has its links resolved.
  EXPECT_EQ(install_root(*program), fs::canonical(dir));
  // Tied to the package version installed in the build tree: changing that version means changing
  // this text too.
  EXPECT_EQ(installed_version(*program), "0.177.3");
  auto outcome = run_async([&](asio::any_io_executor) -> asio::awaitable<NativeProbe> {
    co_return co_await probe_native_binary(*program);
  });
  EXPECT_EQ(outcome, NativeProbe(probe::Healthy{}));
}

}  // namespace
}  // namespace rovedizi::harness::install::npm_repair
