#include "engine/checkouts/repos/git_command.h"

#include <signal.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/checkouts/repos/testing/git_fixture.h"
#include "util/cancel.h"
#include "util/read_file.h"
#include "util/testing/eventually.h"

namespace rovedizi::repos {
namespace {

using testing::run;
using testing::TempDir;

class GitCommandTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::isolate_git_env(); }
  // A folder holding only a "git" script with `body`.
  std::string fake_git(const std::string& body) {
    std::filesystem::create_directories(tmp.path() / "bin");
    tmp.script("bin/git", body);
    return (tmp.path() / "bin").string();
  }
  // A folder holding a "git" that never ends: it starts a background child and lists its pid,
  // then its own, in `pids`. The configuration read before each run finds nothing.
  std::string endless_git(const std::filesystem::path& pids) {
    const std::string record = " >> " + pids.string() + "\n";
    return fake_git(
        "#!/bin/sh\nfor a in \"$@\"; do [ \"$a\" = config ] && exit 1; done\n"
        "sleep 600 &\necho $!" +
        record + "echo $$" + record + "exec sleep 600\n");
  }
  TempDir tmp;
};

using testing::PathGuard;

TEST_F(GitCommandTest, SuccessAnswersTrimmedOutput) {
  testing::init_repo(tmp.path());
  auto out = run(git_at(tmp.path(), "rev-parse", "--is-inside-work-tree"));
  ASSERT_TRUE(out) << engine::to_string(out.error());
  EXPECT_EQ(*out, "true");
}

TEST_F(GitCommandTest, FailureWithStderrReadsGitColonMessage) {
  auto out = run(git_at(tmp.path(), "rev-parse", "--show-toplevel"));
  ASSERT_FALSE(out);
  std::string text = engine::to_string(out.error());
  EXPECT_TRUE(text.starts_with("git: fatal: not a git repository")) << text;
}

TEST_F(GitCommandTest, SilentFailureNamesFirstArgumentAndExitStatus) {
  testing::init_repo(tmp.path());
  auto out = run(git_at(tmp.path(), "show-ref", "--verify", "--quiet", "refs/heads/none"));
  ASSERT_FALSE(out);
  EXPECT_EQ(engine::to_string(out.error()), "git show-ref failed (exit status: 1)");
}

TEST_F(GitCommandTest, SilentFailureWithoutArgumentsNamesQuestionMark) {
  // A "git" on the PATH that fails without a word stands in for git run without arguments.
  PathGuard path(fake_git("#!/bin/sh\nexit 3\n"));
  auto out = run(run_git(std::vector<std::string>{}, std::nullopt));
  ASSERT_FALSE(out);
  EXPECT_EQ(engine::to_string(out.error()), "git ? failed (exit status: 3)");
}

TEST_F(GitCommandTest, MissingGitReportsFailedToStartWithArgumentsAndFolder) {
  PathGuard path((tmp.path() / "empty").string());
  auto out = run(git_at(tmp.path(), "status", "--short"));
  ASSERT_FALSE(out);
  EXPECT_EQ(engine::to_string(out.error()), "git [\"status\", \"--short\"] in Some(\"" +
                                                tmp.path().string() +
                                                "\") failed to start: No such file or directory");
  auto no_dir = run(git_at(std::nullopt, "version"));
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(engine::to_string(no_dir.error()),
            "git [\"version\"] in None failed to start: No such file or directory");
}

// The runner reads both output streams together and to git's end: more than a pipe buffer on
// stdout and stderr at once does not stall it, and a process git leaves behind holding its
// output pipes (which once kept the runner reading until that process ended) is killed with
// git's process group, git's answer whole.
TEST_F(GitCommandTest, GitsWholeAnswerComesWhateverHoldsItsPipes) {
  auto repeated = [](const std::string& line, int times) {
    std::string out;
    for (int i = 0; i < times; ++i) out += line;
    return out;
  };
  const struct {
    const char* name;
    std::string script;
    std::string out;
    std::string err;
  } cases[] = {
      {"large output on both streams",
       "#!/bin/sh\n"
       "i=0; while [ $i -lt 4000 ]; do echo 'xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx' >&2; "
       "echo 'yyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyyy'; i=$((i+1)); done\n",
       repeated(std::string(46, 'y') + "\n", 4000), repeated(std::string(42, 'x') + "\n", 4000)},
      {"a leftover process holding the pipes",
       "#!/bin/sh\necho answer\nsleep 600 &\necho warning >&2\nexit 0\n", "answer\n", "warning\n"},
  };
  for (const auto& c : cases) {
    std::string bin = fake_git(c.script);
    PathGuard path(bin + ":/bin:/usr/bin");
    auto exit = run(run_git_exit({"x"}, std::nullopt));
    ASSERT_TRUE(exit) << c.name;
    EXPECT_TRUE(exit->success()) << c.name;
    EXPECT_TRUE(exit->out == c.out) << c.name << ": " << exit->out.size() << " bytes";
    EXPECT_TRUE(exit->err == c.err) << c.name << ": " << exit->err.size() << " bytes";
  }
}

TEST_F(GitCommandTest, StandardInputIsTheNullDevice) {
  std::string bin = fake_git("#!/bin/sh\ncat; readlink /proc/self/fd/0 >&2\n");
  PathGuard path(bin + ":/bin:/usr/bin");
  auto exit = run(run_git_exit({"x"}, std::nullopt));
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->out, "");
  EXPECT_EQ(exit->err, "/dev/null\n");
}

// The pids a file lists, one a line, once it holds `count` of them (none after 30 s).
std::vector<pid_t> pids_in(const std::filesystem::path& file, std::size_t count) {
  std::vector<pid_t> pids;
  auto listed = [&] {
    std::ifstream in(file);
    pids.clear();
    for (pid_t pid = 0; in >> pid;) pids.push_back(pid);
    return pids.size() >= count;
  };
  if (!util::testing::eventually(listed, std::chrono::seconds(30))) return {};
  return pids;
}

// True once the process with `pid` has ended within a generous bound: no process has the pid
// any more, or, where `zombie_ok` (an orphan that init reaps), it waits to be reaped.
bool ended(pid_t pid, bool zombie_ok) {
  auto done = [&] {
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    // The process may go while its stat is read: an unreadable stat is looked at again.
    const std::string text =
        util::read_file("/proc/" + std::to_string(pid) + "/stat").value_or(std::string());
    auto close = text.rfind(')');
    return zombie_ok && close != std::string::npos && text.size() > close + 2 &&
           text[close + 2] == 'Z';
  };
  return util::testing::eventually(done, std::chrono::seconds(10));
}

// A cancelled run ends a git that would never finish, and what it started in its group, even
// while git leaves standard input unread; a token cancelled beforehand starts no git.
TEST_F(GitCommandTest, ACancelledRunKillsGitAndItsGroupAndAnswersCancelled) {
  ::signal(SIGPIPE, SIG_IGN);  // as the engine does: a write to a git gone fails instead
  const auto pids = tmp.path() / "pids";
  PathGuard path(endless_git(pids) + ":/bin:/usr/bin");
  struct Case {
    const char* name;
    std::optional<std::string> input;
    bool cancel_first;
  };
  const Case cases[] = {
      {"no input", std::nullopt, false},
      {"input git never reads, more than a pipe holds", std::string(4 << 20, 'x'), false},
      {"cancelled before the run", std::nullopt, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pids);
    util::CancelToken token;
    if (c.cancel_first) token.cancel();
    GitRunOptions options;
    options.input = c.input;
    options.cancel = token;
    // Cancels once git and its background child run, then sees both end; what outlives the
    // bound is killed here, so that a run which ignores the cancel ends and fails the test.
    std::vector<pid_t> started;
    bool git_ended = false, background_ended = false;
    std::thread canceller([&] {
      if (c.cancel_first) return;
      started = pids_in(pids, 2);
      token.cancel();
      if (started.size() != 2) return;
      // git itself is reaped by the run; its background child is orphaned and reaped by init.
      git_ended = ended(started[1], false);
      background_ended = ended(started[0], true);
      if (!git_ended) ::kill(started[1], SIGKILL);
      if (!background_ended) ::kill(started[0], SIGKILL);
    });
    auto ran = run(run_git_exit({"x"}, std::nullopt, std::move(options)));
    canceller.join();
    ASSERT_FALSE(ran);
    EXPECT_EQ(ran.error(), std::make_error_code(std::errc::operation_canceled));
    if (c.cancel_first) {
      EXPECT_FALSE(std::filesystem::exists(pids));
      continue;
    }
    ASSERT_EQ(started.size(), 2u);
    EXPECT_TRUE(git_ended);
    EXPECT_TRUE(background_ended);
  }
}

// A git whose await is abandoned (the awaiting coroutine is cancelled) or that outlasts its time
// limit, also while it leaves its input unread, is ended with its group; the timed-out run fails
// with its own text.
TEST_F(GitCommandTest, AnAbandonedOrTimedOutGitEndsWithItsGroup) {
  const auto pids = tmp.path() / "pids";
  PathGuard path(endless_git(pids) + ":/bin:/usr/bin");
  struct Case {
    const char* name;
    bool abandon;
    std::optional<std::string> input;
  };
  const Case cases[] = {
      {"abandoned", true, std::nullopt},
      {"past its limit", false, std::nullopt},
      {"past its limit, input unread, more than a pipe holds", false, std::string(4 << 20, 'x')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(pids);
    GitRunOptions options;
    if (!c.abandon) options.limit = std::chrono::seconds(1);
    options.input = c.input;
    boost::asio::io_context io;
    util::CancelSource source;
    std::optional<std::expected<GitExit, std::error_code>> ran;
    boost::asio::co_spawn(io, run_git_exit({"x"}, std::nullopt, std::move(options)),
                          boost::asio::bind_cancellation_slot(
                              source.slot(), [&](std::exception_ptr error, auto result) {
                                if (error) {
                                  try {
                                    std::rethrow_exception(error);
                                  } catch (const std::exception& e) {
                                    ADD_FAILURE() << "threw " << e.what();
                                  }
                                }
                                ran = result;
                              }));
    std::vector<pid_t> started;
    auto running = [&] {
      io.run_for(std::chrono::milliseconds(10));
      std::ifstream in(pids);
      started.clear();
      for (pid_t pid = 0; in >> pid;) started.push_back(pid);
      return started.size() >= 2;
    };
    ASSERT_TRUE(util::testing::eventually(running, std::chrono::seconds(30)));
    if (c.abandon) source.cancel();
    io.run();
    const bool git_ended = ended(started[1], false);
    const bool background_ended = ended(started[0], true);
    if (!git_ended) ::kill(started[1], SIGKILL);
    if (!background_ended) ::kill(started[0], SIGKILL);
    EXPECT_TRUE(git_ended);
    EXPECT_TRUE(background_ended);
    ASSERT_TRUE(ran);
    if (c.abandon) {
      ASSERT_FALSE(*ran);
      EXPECT_EQ(ran->error(), std::make_error_code(std::errc::operation_canceled));
    } else {
      ASSERT_TRUE(*ran);
      EXPECT_FALSE((*ran)->success());
      EXPECT_EQ(to_string(GitError::failed({"x"}, std::move(**ran))), "git timed out after 1s");
    }
  }
}

// A remote over any transport but the engine's own (a remote helper, an unknown scheme) is
// refused by git at once, for fetch, ls-remote and clone alike; a local path still is reached.
TEST_F(GitCommandTest, ARemoteOutsideTheAllowedTransportsFailsAtOnce) {
  const auto repo = tmp.path() / "repo";
  std::filesystem::create_directories(repo);
  testing::init_repo(repo);
  for (const std::string url : {"fd::0", "ext::sh -c true", "foo::bar", "foo://bar/x"}) {
    SCOPED_TRACE(url);
    auto set = run(git_at(repo, "config", "remote.origin.url", url));
    ASSERT_TRUE(set) << engine::to_string(set.error());
    auto fetched = run(git_at(repo, "fetch", "--all", "--quiet"));
    ASSERT_FALSE(fetched);
    EXPECT_NE(engine::to_string(fetched.error()).find("not allowed"), std::string::npos)
        << engine::to_string(fetched.error());
    auto listed = run(git_at(repo, "ls-remote", url));
    ASSERT_FALSE(listed);
    EXPECT_NE(engine::to_string(listed.error()).find("not allowed"), std::string::npos)
        << engine::to_string(listed.error());
  }
  // An allow list in the environment, which git reads instead of any setting, is narrowed too.
  ASSERT_TRUE(run(git_at(repo, "config", "remote.origin.url", "ext::sh -c false")));
  GitRunOptions listed;
  listed.env = {{"GIT_ALLOW_PROTOCOL", "fd:ext:file"}};
  auto narrowed = run(run_git({"fetch", "--all", "--quiet"}, repo, std::move(listed)));
  ASSERT_FALSE(narrowed);
  EXPECT_NE(engine::to_string(narrowed.error()).find("not allowed"), std::string::npos)
      << engine::to_string(narrowed.error());
  auto cloned =
      run(git_at(std::nullopt, "clone", "--", repo.string(), (tmp.path() / "copy").string()));
  EXPECT_TRUE(cloned) << engine::to_string(cloned.error());
}

TEST(LossyTrimmedTest, ReplacesInvalidBytesAndTrimsUnicodeSpace) {
  EXPECT_EQ(lossy_trimmed("\xC2\xA0 a\xFFz\n\t"), "a\xEF\xBF\xBDz");
}

}  // namespace
}  // namespace rovedizi::repos
