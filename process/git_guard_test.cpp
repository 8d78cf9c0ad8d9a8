// What a repository's own configuration is overridden with, read from git's listing of the
// keys that name programs.

#include "process/git_guard.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include "harness/testing/temp_dir.h"
#include "process/blocking_child.h"

namespace rovedizi::process {
namespace {

// Checks the overrides computed from a repository's configuration, mostly on hand-written input.
// Rows of scope, key and value pass through listing(), which writes them as git would, into
// repository_overrides, so those cases need neither git nor a repository. One test goes further:
// it builds a real repository, asks guarded_git_env for its entries and lets git itself report
// which value wins. The URL and argument tests call functions that work on their arguments alone.
struct Line {
  // "local" and "worktree" rows stand for the repository's configuration, "global" and "system"
  // rows for the user's. The same key under both kinds is what makes a user's value come back.
  const char* scope;
  // Spelled as git lists it: section and variable name in lower case, the part between them
  // unchanged, as in remote.Up.Stream.receivepack.
  const char* key;
  const char* value;  // null: a key written without "= value"
};

// A row {"local", "k", "v"} becomes local NUL k newline v NUL. Without a value it is local NUL k
// NUL, and the absent newline is all that tells a bare key, which git takes as true, from a key
// set to the empty string.
std::string listing(const std::vector<Line>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += line.scope;
    // Appended as a char: the string literal "\0" would end at its first byte and add nothing.
    out += '\0';
    out += line.key;
    if (line.value) {
      out += '\n';
      out += line.value;
    }
    out += '\0';
  }
  return out;
}

// Rows fill the fields by position, so a new field belongs at the end with a default. A row that
// expects a late flag has to spell out the flags before it.
struct Case {
  const char* what;
  std::vector<Line> lines;
  // Order counts, because the vectors are compared element by element. It matters most for
  // credential helpers: an empty credential.helper clears git's list, so it has to come before the
  // user's helpers that are added again.
  std::vector<GitSetting> want;
  bool upload_pack = false;
  bool receive_pack = false;
  bool direct_connect = false;
  bool own_work_tree = false;
};

// Expected in place of a merge driver only the repository defines: git's ordinary line merge.
// merge-file writes its result into its first file, %A, which is where git looks for a driver's
// result.
constexpr const char* kLineMerge =
    "git merge-file --marker-size=%L -L ours -L base -L theirs %A %O %B";
// git passes the alternate's path as an argument after the command. The closing f therefore
// receives it as $1 and prints one object name per line.
constexpr const char* kAlternateRefs =
    "f() { git --git-dir=\"$1\" for-each-ref --format='%(objectname)'; }; f";

TEST(RepositoryOverrides, PutTheRepositorysProgramsBackToTheUsersOwn) {
  // A filter driver the repository touches is restated whole, not just the key it set: for lfs,
  // the user's clean returns, smudge and process become empty, and required is "true" because the
  // user's bare key means true. A key the user never set gets a fixed fallback, such as "ssh" or
  // "gpg". The two names of the OpenPGP program share one user value, and a cookie file for one
  // URL falls back to the user's general one.
  const std::vector<Case> cases = {
      {"the user's own settings only",
       {{"global", "filter.lfs.clean", "git-lfs clean"},
        {"system", "credential.helper", "cache"},
        {"global", "core.sshcommand", "ssh -i key"}},
       {}},
      {"a driver of the repository's",
       {{"local", "filter.evil.clean", "x"}, {"local", "filter.evil.required", nullptr}},
       {{"filter.evil.clean", ""},
        {"filter.evil.smudge", ""},
        {"filter.evil.process", ""},
        {"filter.evil.required", "false"}}},
      {"a driver the user also has",
       {{"global", "filter.lfs.clean", "git-lfs clean -- %f"},
        {"global", "filter.lfs.required", nullptr},
        {"local", "filter.lfs.clean", "x"},
        {"worktree", "filter.lfs.process", "y"}},
       {{"filter.lfs.clean", "git-lfs clean -- %f"},
        {"filter.lfs.smudge", ""},
        {"filter.lfs.process", ""},
        {"filter.lfs.required", "true"}}},
      {"a driver named with dots and \"=\"",
       {{"local", "filter.a.b=c.smudge", "x"}},
       {{"filter.a.b=c.clean", ""},
        {"filter.a.b=c.smudge", ""},
        {"filter.a.b=c.process", ""},
        {"filter.a.b=c.required", "false"}}},
      {"remote programs",
       {{"global", "core.sshcommand", "ssh -i key"},
        {"local", "core.sshcommand", "x"},
        {"local", "remote.origin.uploadpack", "x"},
        {"local", "remote.Up.Stream.receivepack", "x"}},
       {{"core.sshcommand", "ssh -i key"}},
       true,
       true},
      {"an ssh command of the repository's only",
       {{"local", "core.sshcommand", "x"}},
       {{"core.sshcommand", "ssh"}}},
      {"credential helpers",
       {{"system", "credential.https://example.com.helper", "store"},
        {"local", "credential.helper", "x"},
        {"global", "credential.helper", "cache"},
        {"local", "credential.https://example.com.helper", "y"}},
       {{"credential.helper", ""},
        {"credential.https://example.com.helper", "store"},
        {"credential.helper", "cache"}}},
      {"a merge driver of the repository's, and one the user also has",
       {{"global", "merge.mine.driver", "my-merge %A %O %B"},
        {"local", "merge.mine.driver", "x"},
        {"local", "merge.evil.driver", "y"},
        {"local", "merge.evil.recursive", "binary"}},
       {{"merge.evil.driver", kLineMerge}, {"merge.mine.driver", "my-merge %A %O %B"}}},
      {"programs that ask, edit, sign and list an alternate's refs",
       {{"global", "core.askpass", "my-askpass"},
        {"local", "core.askpass", "x"},
        {"local", "core.editor", "x"},
        {"worktree", "sequence.editor", "x"},
        {"local", "core.alternaterefscommand", "x"},
        {"local", "gpg.x509.program", "x"},
        {"local", "gpg.ssh.program", "x"},
        {"local", "gpg.ssh.defaultkeycommand", "x"},
        {"system", "core.editor", "my-editor"}},
       {{"core.alternaterefscommand", kAlternateRefs},
        {"core.askpass", "my-askpass"},
        {"core.editor", "my-editor"},
        {"gpg.ssh.defaultkeycommand", ""},
        {"gpg.ssh.program", "ssh-keygen"},
        {"gpg.x509.program", "gpgsm"},
        {"sequence.editor", ":"}}},
      {"the signing program under either of its names",
       {{"global", "gpg.openpgp.program", "my-gpg"},
        {"local", "gpg.program", "x"},
        {"local", "gpg.openpgp.program", "y"}},
       {{"gpg.openpgp.program", "my-gpg"}, {"gpg.program", "my-gpg"}}},
      {"the signing program of the repository's only",
       {{"local", "gpg.program", "x"}},
       {{"gpg.program", "gpg"}}},
      {"a proxy command of the user's own", {{"global", "core.gitproxy", "my-proxy"}}, {}},
      {"a proxy command of the repository's only",
       {{"local", "core.gitproxy", "x for example.com"}},
       {},
       false,
       false,
       true},
      {"cookies kept by the repository, in general and for one URL",
       {{"global", "http.cookiefile", "/home/ada/cookies"},
        {"local", "http.cookiefile", "x"},
        {"local", "http.https://example.com/.cookiefile", "y"},
        {"worktree", "http.https://example.com/.savecookies", "true"}},
       {{"http.cookiefile", "/home/ada/cookies"},
        {"http.https://example.com/.cookiefile", "/home/ada/cookies"},
        {"http.https://example.com/.savecookies", "false"}}},
      {"cookies the user keeps", {{"global", "http.savecookies", "true"}}, {}},
      {"a work tree of the repository's",
       {{"local", "core.worktree", "/elsewhere"}, {"global", "core.worktree", "/mine"}},
       {},
       false,
       false,
       false,
       true},
      {"a proxy command past the user's own",
       {{"global", "core.gitproxy", "my-proxy for example.org"}, {"local", "core.gitproxy", "x"}},
       {{"protocol.git.allow", "never"}}},
  };
  for (const auto& c : cases) {
    // The listing is a temporary that the function sees only through a string_view. The result
    // outlives it because GitSetting holds strings of its own.
    const RepositoryOverrides overrides = repository_overrides(listing(c.lines));
    // EXPECT lets the remaining cases run after a mismatch, and c.what names the row that failed.
    EXPECT_EQ(overrides.settings, c.want) << c.what;
    EXPECT_EQ(overrides.upload_pack, c.upload_pack) << c.what;
    EXPECT_EQ(overrides.receive_pack, c.receive_pack) << c.what;
    EXPECT_EQ(overrides.direct_connect, c.direct_connect) << c.what;
    EXPECT_EQ(overrides.own_work_tree, c.own_work_tree) << c.what;
  }
}

TEST(RepositoryOverrides, AnEmptyListingOverridesNothing) {
  const RepositoryOverrides overrides = repository_overrides("");
  EXPECT_TRUE(overrides.settings.empty());
  EXPECT_FALSE(overrides.upload_pack || overrides.receive_pack);
}

// What git, started with `env` in `repo`, reads for `key` ("" when unset).
std::string git_reads(const std::filesystem::path& repo,
                      const std::vector<std::pair<std::string, std::string>>& env,
                      const std::string& key) {
  ChildCommand command("git");
  // --get prints the last value when a key is set several times, and git reads configuration from
  // the environment after the files, so an override shows here as the winner. Section and variable
  // names match in any case: core.sshcommand finds core.sshCommand.
  command.args = {"config", "--get", key};
  command.cwd = repo.string();
  command.stdout_mode = Stdio::Pipe;
  for (const auto& [name, value] : env) command.set_env(name, value);
  auto child = BlockingChild::start(std::move(command), {1 << 16, "git-test"});
  // A text no test expects, so a git that did not start is not mistaken for an unset key, which
  // reads as "".
  if (!child) return "<not started>";
  child->reap();
  child->wait_output(BlockingChild::Clock::now() + std::chrono::seconds(10));
  std::string out = child->output(BlockingChild::Stream::Stdout);
  // git ends the value with one newline. Empty output has none, so pop_back never runs on an empty
  // string.
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

// The two variables set first keep the machine's system and global configuration out of every git
// started below. What counts as the user's then comes only from the entries given to gh. They have
// to be set before the first git runs.
TEST(GuardedGitEnv, AGitStartedWithItReadsTheGuardsValuesAfterTheEnvironmentsOwn) {
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  harness::testing::TempDir tmp;
  const auto repo = tmp.path() / "repo";
  // The path goes through a shell, hence the quotes. Nothing below means anything without the
  // repository, so a failure ends the test.
  ASSERT_EQ(std::system(("git init -q '" + repo.string() + "'").c_str()), 0);
  const std::string set = "git -C '" + repo.string() + "' config ";
  for (const char* line : {"core.fsmonitor x", "core.sshCommand x", "filter.evil.clean x",
                           "core.askPass x", "remote.up.uploadpack x", "core.gitProxy x"})
    ASSERT_EQ(std::system((set + line).c_str()), 0) << line;

  // Never started: it only supplies the folder and environment that guarded_git_env works from.
  ChildCommand gh("gh");
  gh.cwd = repo.string();
  // git numbers these entries from 0, so this one takes index 0 and the guard's own have to start
  // at 1.
  gh.set_env("GIT_CONFIG_COUNT", "1");
  gh.set_env("GIT_CONFIG_KEY_0", "core.askPass");
  gh.set_env("GIT_CONFIG_VALUE_0", "my-askpass");
  auto env = guarded_git_env(gh);
  ASSERT_TRUE(env) << env.error().message();
  // Index 0 is gh's own entry, and git rejects a count that covers a missing key, so gh's entries
  // have to be there too. They go in front so that git_reads sets the guard's larger
  // GIT_CONFIG_COUNT after gh's "1". Every change made to gh so far carries a value, which the
  // dereference relies on.
  for (const auto& [name, value] : gh.env_changes) env->insert(env->begin(), {name, *value});
  // protocol.file.allow is "never" here, not the usual "user", because the repository names an
  // upload program for the remote up. An empty filter.evil.clean does show an override: without
  // one git would print x.
  const std::vector<std::pair<std::string, std::string>> reads = {
      {"core.fsmonitor", "false"},         {"core.hookspath", "/dev/null"},
      {"core.sshcommand", "ssh"},          {"filter.evil.clean", ""},
      {"core.askpass", "my-askpass"},      {"protocol.file.allow", "never"},
      {"protocol.ext.allow", "never"},     {"submodule.recurse", "false"},
      {"fetch.recursesubmodules", "false"}};
  for (const auto& [key, want] : reads) EXPECT_EQ(git_reads(repo, *env, key), want) << key;
  // Looked up in the entries themselves, since this is an environment variable that git config
  // does not report.
  EXPECT_NE(std::ranges::find(*env, std::pair<std::string, std::string>{"GIT_PROXY_COMMAND", ""}),
            env->end());

  // A proxy command the environment names is git's choice before any setting: it stays. So
  // does the askpass program SSH_ASKPASS names, which git asks without a setting of the user's.
  gh.set_env("GIT_PROXY_COMMAND", "my-proxy");
  // With a count of 0 git ignores KEY_0 and VALUE_0, so my-askpass no longer counts as the user's
  // setting.
  gh.set_env("GIT_CONFIG_COUNT", "0");
  gh.set_env("SSH_ASKPASS", "ssh-askpass");
  auto with_proxy = guarded_git_env(gh);
  ASSERT_TRUE(with_proxy);
  // gh's entries need not be added this time: with none counted, the guard's numbering starts at 0
  // and is complete by itself.
  EXPECT_EQ(git_reads(repo, *with_proxy, "core.askpass"), "ssh-askpass");
  // Counts by name, so an entry with any value would fail, the empty one included.
  EXPECT_EQ(std::ranges::count_if(
                *with_proxy, [](const auto& entry) { return entry.first == "GIT_PROXY_COMMAND"; }),
            0);
}

TEST(AllowedGitUrl, OnlyTheTransportsTheEngineUsesPass) {
  struct Case {
    std::string_view url;
    bool allowed;
  };
  // "::" alone does not decide: in "[::1]:repo" it lies inside a bracketed host, while in "fd::0"
  // it follows a helper's name.
  const Case cases[] = {
      {"https://github.com/ada/engine.git", true},
      {"http://example.com/repo", true},
      {"ssh://git@example.com:22/repo.git", true},
      {"git+ssh://example.com/repo", true},
      {"ssh+git://example.com/repo", true},
      {"git://example.com/repo", true},
      {"file:///srv/repo.git", true},
      {"/srv/repo.git", true},
      {"./repo", true},
      {"../repo", true},
      {"repo", true},
      {"dir/fd::0", true},  // a folder path: a slash before any colon
      {"git@github.com:ada/engine.git", true},
      {"example.com:repo", true},
      {"[::1]:repo", true},
      {"fd::0", false},
      {"ext::sh -c touch% /tmp/x", false},
      {"foo::bar", false},
      {"https::example.com/repo", false},  // a helper named like a scheme is still a helper
      {"::repo", false},
      {"foo://example.com/repo", false},
      {"ftp://example.com/repo", false},
      {"HTTPS://example.com/repo", false},  // git compares schemes exactly
      {"rsync://example.com/repo", false},
      {"-uupload", false},
      {"--upload-pack=touch /tmp/x", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(allowed_git_url(c.url), c.allowed) << c.url;
}

// Every git the engine runs refuses the transports outside the engine's own, even where the
// user's configuration allows them.
TEST(GuardedGitArgs, AllowOnlyTheEnginesTransports) {
  const auto args = guarded_git_args({"fetch"});
  // Compares whole arguments, so each setting has to be an argument of its own in the form
  // key=value.
  const auto has = [&](std::string_view setting) {
    return std::ranges::find(args, setting) != args.end();
  };
  for (std::string_view setting :
       {"protocol.allow=never", "protocol.ext.allow=never", "protocol.https.allow=always",
        "protocol.http.allow=always", "protocol.ssh.allow=always", "protocol.git.allow=always",
        "protocol.file.allow=user"})
    EXPECT_TRUE(has(setting)) << setting;
  // Shows two things at once: subcommand_at steps over every option put in front, and nothing
  // follows "fetch", which shows no changes and so gets no diff switches. For {"-c", "a=b",
  // "fetch"} the answer would be 2.
  EXPECT_EQ(subcommand_at(args), args.size() - 1);
}

}  // namespace
}  // namespace rovedizi::process
