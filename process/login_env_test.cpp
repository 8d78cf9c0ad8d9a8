#include "process/login_env.h"

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "harness/testing/temp_dir.h"
#include "process/testing/process_running.h"

namespace rovedizi::process {
namespace {

using process::testing::process_running;

using namespace std::chrono_literals;
using harness::testing::TempDir;

std::string dump(std::string_view nonce, std::initializer_list<std::string_view> entries) {
  std::string out = begin_marker(nonce) + "\n";
  for (auto e : entries) {
    out += e;
    out += '\0';
  }
  return out + end_marker(nonce) + "\n";
}

TEST(LoginEnvParse, Table) {
  std::string n = "n0nce";
  auto env = parse_shell_output(
      "motd " + begin_marker(n) + " noise\n" +
          dump(n, {"PATH=", "PATH=/usr/bin", "PATH=/later", "HOME=/root", "SSH_AUTH_SOCK=/a",
                   "SSH_AUTH_SOCK=/b", "LANG=C\r",
                   "MULTI=x\nPATH=/evil\n" + begin_marker(n).substr(0, 3), "NOEQUALS", "LC_ALL="}),
      n);
  ASSERT_TRUE(env);
  EXPECT_EQ(env->path, "/usr/bin");
  using Vars = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(env->vars, (Vars{{"SSH_AUTH_SOCK", "/a"}, {"LANG", "C\r"}}));

  // A value that spells out the markers of another attempt cannot fake a dump.
  auto spoof = parse_shell_output(
      dump(n, {"X=\n" + begin_marker("other") + "\nPATH=/evil", "PATH=/good"}), n);
  ASSERT_TRUE(spoof);
  EXPECT_EQ(spoof->path, "/good");

  EXPECT_FALSE(parse_shell_output(dump(n, {"HOME=/root"}), n));        // no PATH
  EXPECT_FALSE(parse_shell_output(begin_marker(n) + "\nPATH=/x", n));  // no end marker
  EXPECT_FALSE(parse_shell_output("short", n));
}

TEST(LoginEnvCapture, FlagsScriptsAndCandidates) {
  using Flags = std::vector<std::vector<std::string>>;
  EXPECT_EQ(shell_attempt_flags("tcsh"), (Flags{{"-c"}}));
  EXPECT_EQ(shell_attempt_flags("csh"), (Flags{{"-c"}}));
  EXPECT_EQ(shell_attempt_flags("fish"), (Flags{{"-l", "-c"}, {"-c"}}));
  EXPECT_EQ(shell_attempt_flags("nu"), (Flags{{"-l", "-i", "-c"}, {"-l", "-c"}}));
  EXPECT_EQ(shell_script("nu", "k"),
            "print '__ROVEDIZI_SHELL_ENV_BEGIN__k'; ^env -0; print '__ROVEDIZI_SHELL_ENV_END__k'");
  EXPECT_EQ(shell_script("zsh", "k"),
            "echo __ROVEDIZI_SHELL_ENV_BEGIN__k; env -0; echo __ROVEDIZI_SHELL_ENV_END__k");
  EXPECT_EQ(candidate_shells({"/usr/bin/false", "/usr/sbin/nologin", "/bin//sh", "/bin/sh", "",
                              "/nonexistent/zsh", "/bin"}),
            (std::vector<std::string>{"/bin//sh"}));
}

TEST(LoginEnvCapture, RealShellsAndStubbornOnes) {
  TempDir dir;
  ::unsetenv("ROVEDIZI_NO_LOGIN_SHELL");
  // Prints the dump, then waits forever as an interactive shell might.
  auto waits =
      dir.script("waits", "#!/bin/sh\nfor last; do :; done\n/bin/sh -c \"$last\"\nsleep 60\n");
  // Never prints anything.
  auto silent = dir.script("silent", "#!/bin/sh\nsleep 60\n");
  // The limits leave a shell that answers time to start on a loaded machine; only the silent
  // one reaches them.
  CaptureSettings settings;
  settings.per_attempt = 10s;
  settings.overall = 60s;

  settings.shells = {waits.string()};
  auto start = std::chrono::steady_clock::now();
  auto env = capture_login_env(settings);
  ASSERT_TRUE(env);
  EXPECT_FALSE(env->path.empty());
  // Ended at the end marker, not at the attempt's limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, settings.per_attempt);

  settings.per_attempt = 1500ms;
  settings.shells = {silent.string(), "/bin/sh"};
  start = std::chrono::steady_clock::now();
  env = capture_login_env(settings);
  ASSERT_TRUE(env);  // both silent attempts time out, then /bin/sh answers
  EXPECT_GE(std::chrono::steady_clock::now() - start, 2 * settings.per_attempt);

  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  EXPECT_FALSE(capture_login_env(settings));
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "", 1);
  settings.shells = {"/bin/sh"};
  EXPECT_TRUE(capture_login_env(settings));
  ::unsetenv("ROVEDIZI_NO_LOGIN_SHELL");
}

// Alive and not a zombie (an orphan may be re-parented to a pid 1 that never reaps).
bool gone_soon(pid_t pid) {
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (process_running(pid)) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

TEST(LoginEnvCapture, StartupFileBackgroundJobsDoNotOutliveTheCapture) {
  TempDir dir;
  ::unsetenv("ROVEDIZI_NO_LOGIN_SHELL");
  auto job_file = dir.path() / "job";
  // Like a start-up file that starts a job in the background, then the dump; the shell then
  // either stays (as an interactive shell might) or exits.
  auto shell = [&](const std::string& name, const std::string& after) {
    return dir.script(name, "#!/bin/sh\nfor last; do :; done\nsleep 60 &\necho $! > " +
                                job_file.string() + "\n/bin/sh -c \"$last\"\n" + after);
  };
  for (const auto& script : {shell("stays", "sleep 60\n"), shell("exits", "exit 0\n")}) {
    CaptureSettings settings;
    settings.per_attempt = 3s;
    settings.overall = 5s;
    settings.shells = {script.string()};
    auto env = capture_login_env(settings);
    ASSERT_TRUE(env) << script;
    pid_t job = 0;
    std::ifstream(job_file) >> job;
    ASSERT_GT(job, 0) << script;
    EXPECT_TRUE(gone_soon(job)) << script << ": the background job is still running";
    ::kill(job, SIGKILL);
  }
}

}  // namespace
}  // namespace rovedizi::process
