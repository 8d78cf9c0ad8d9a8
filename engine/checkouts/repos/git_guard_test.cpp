// The engine's git runner against a repository whose own configuration names programs and hooks:
// the engine's git calls run none of them.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "engine/checkouts/repos/git_command.h"
#include "engine/checkouts/repos/testing/hostile_config.h"
#include "process/git_guard.h"

namespace rovedizi::repos {
namespace {

using testing::run;

struct EngineCall {
  const char* what;
  std::vector<std::string> args;
  bool succeeds;
};

class HostileConfig : public ::testing::Test {
 protected:
  testing::HostileConfigRepo hostile;
};

TEST_F(HostileConfig, EngineGitCallsRunNoProgramOfTheRepository) {
  const auto& repo = hostile.repo;
  const std::string worktree = (hostile.tmp.path() / "worktree").string();
  const std::vector<EngineCall> calls = {
      {"status", {"--no-optional-locks", "status", "--porcelain=v1", "-z"}, true},
      {"diff stats", {"-C", repo.string(), "diff", "--numstat", "-z", "--find-renames"}, true},
      {"diff patch", {"diff", "--no-color", "--unified=3"}, true},
      {"history with patches", {"log", "-p", "-2"}, true},
      {"show", {"show", "HEAD~1"}, true},
      {"branch switch", {"checkout", "-q", "-b", "elsewhere"}, true},
      {"worktree", {"worktree", "add", "-q", "-b", "side", "--", worktree}, true},
      {"fetch", {"fetch", "--quiet", "origin"}, false},
  };
  for (const auto& call : calls) {
    auto exit = run(run_git_exit(call.args, repo));
    ASSERT_TRUE(exit) << call.what;
    EXPECT_EQ(exit->success(), call.succeeds) << call.what << ": " << exit->err;
    EXPECT_EQ(hostile.ran(), "") << call.what;
  }
}

TEST_F(HostileConfig, DiffOutputIsTheRepositoryContentNotAConversion) {
  auto patch = run(git_at(hostile.repo, "diff", "--unified=0"));
  ASSERT_TRUE(patch) << engine::to_string(patch.error());
  EXPECT_NE(patch->find("+changed"), std::string::npos) << *patch;
  EXPECT_EQ(hostile.ran(), "");
}

// The user's own configuration for one test: an ssh command and a credential helper of theirs,
// which write to their own marker.
class UsersGlobalConfig {
 public:
  explicit UsersGlobalConfig(const testing::TempDir& tmp) : marker_(tmp.path() / "users-marker") {
    const std::string file = (tmp.path() / "global.conf").string();
    const std::string out = " >> '" + marker_.string() + "'\n";
    testing::git(tmp.path(),
                 {"config", "--file", file, "core.sshCommand",
                  tmp.script("users-ssh", "#!/bin/sh\necho users-ssh" + out + "exit 1").string()});
    testing::git(tmp.path(),
                 {"config", "--file", file, "credential.helper",
                  tmp.script("users-helper", "#!/bin/sh\necho users-helper" + out +
                                                 "echo username=ada\necho password=secret\n")
                      .string()});
    ::setenv("GIT_CONFIG_GLOBAL", file.c_str(), 1);
  }
  ~UsersGlobalConfig() { ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1); }
  std::string ran() const {
    std::ifstream in(marker_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::filesystem::path marker_;
};

TEST(HostilePrograms, EngineGitRunsNoFilterOrRemoteProgramOfTheRepository) {
  testing::HostileProgramsRepo hostile;
  UsersGlobalConfig users(hostile.tmp);
  const auto& repo = hostile.repo;
  const std::vector<EngineCall> calls = {
      {"snapshot add", {"add", "-A"}, true},
      {"status", {"--no-optional-locks", "status", "--porcelain=v1", "-z"}, true},
      {"diff against the index", {"diff", "--cached", "--numstat"}, true},
      {"commit", {"commit", "-q", "-m", "snapshot"}, true},
      {"fetch", {"fetch", "--quiet", "up"}, true},
      {"push", {"push", "--quiet", "up", "HEAD:refs/heads/pushed"}, true},
      {"fetch over ssh", {"fetch", "--quiet", "sshy"}, false},
  };
  for (const auto& call : calls) {
    auto exit = run(run_git_exit(call.args, repo));
    ASSERT_TRUE(exit) << call.what;
    EXPECT_EQ(exit->success(), call.succeeds) << call.what << ": " << exit->err;
    EXPECT_EQ(hostile.ran(), "") << call.what;
  }
  // A fetch of every remote would reach the repository's upload program: refused.
  auto all = run(run_git_exit({"fetch", "--all", "--quiet"}, repo));
  ASSERT_FALSE(all);
  EXPECT_EQ(all.error(), process::GitGuardError::OwnUploadProgram);
  // A checkout writes the files back through the drivers' smudge side.
  std::filesystem::remove(repo / "file.txt");
  auto restored = run(run_git_exit({"checkout", "--", "file.txt"}, repo));
  ASSERT_TRUE(restored && restored->success()) << (restored ? restored->err : "");
  EXPECT_TRUE(std::filesystem::exists(repo / "file.txt"));
  GitRunOptions asking;
  asking.input = "protocol=https\nhost=example.invalid\n\n";
  auto filled = run(run_git_exit({"credential", "fill"}, repo, asking));
  ASSERT_TRUE(filled && filled->success()) << (filled ? filled->err : "");
  EXPECT_NE(filled->out.find("password=secret"), std::string::npos) << filled->out;
  EXPECT_EQ(hostile.ran(), "");
  // The user's own programs stay.
  const std::string users_ran = users.ran();
  for (const char* name : {"users-ssh", "users-helper"})
    EXPECT_NE(users_ran.find(name), std::string::npos) << name << " in:\n" << users_ran;
}

// What plain git runs in a fresh `Repo`: `commands` run there without the runner's settings,
// then the marker the repository's programs write to.
template <class Repo>
std::string plain_git_runs(const std::vector<std::string>& commands) {
  Repo hostile;
  const std::string in_repo = "cd '" + hostile.repo.string() + "' && git ";
  for (const auto& args : commands)
    (void)std::system((in_repo + args + " >/dev/null 2>&1").c_str());
  return hostile.ran();
}

// Without the runner's settings the same calls start the repository's programs, hooks, filters
// and remote programs.
TEST(HostileRepos, PlainGitStartsWhatTheRepositoryNames) {
  const struct {
    const char* name;
    std::string (*ran)(const std::vector<std::string>&);
    std::vector<std::string> commands;
    std::vector<std::string> started;
  } cases[] = {
      {"configured programs and hooks",
       plain_git_runs<testing::HostileConfigRepo>,
       {"status --porcelain", "diff", "log -1", "checkout -q -b plain"},
       {"fsmonitor", "external", "gpg", "post-checkout"}},
      {"filters and remote programs",
       plain_git_runs<testing::HostileProgramsRepo>,
       {"add -A", "fetch up", "fetch sshy"},
       {"process", "uploadpack", "ssh"}},
  };
  for (const auto& c : cases) {
    const std::string text = c.ran(c.commands);
    for (const auto& name : c.started)
      EXPECT_NE(text.find(name), std::string::npos) << c.name << ": " << name << " in:\n" << text;
  }
}

TEST(HostilePrograms, EngineGitKeepsNoCookieFileOfTheRepository) {
  testing::HostileProgramsRepo hostile;
  const std::string cookies = (hostile.tmp.path() / "cookies").string();
  testing::git(hostile.repo, {"config", "http.cookieFile", cookies});
  testing::git(hostile.repo, {"config", "http.saveCookies", "true"});
  testing::git(hostile.repo, {"config", "http.https://example.invalid/.cookieFile", cookies});
  testing::GitParamTrace trace(hostile.tmp.path() / "trace.json",
                               {{"http.cookiefile", ""},
                                {"http.savecookies", "false"},
                                {"http.https://example.invalid/.cookiefile", ""}});
  for (const auto& args : std::vector<std::vector<std::string>>{{"fetch", "--quiet", "up"},
                                                                {"status", "--porcelain"}}) {
    auto exit = run(run_git_exit(args, hostile.repo));
    ASSERT_TRUE(exit && exit->success()) << args[0] << ": " << (exit ? exit->err : "");
  }
  // The upload program a fetch starts reads the configuration where it starts, and speaks no
  // http: only the engine's own gits count.
  std::vector<std::string> engines = trace.misread();
  std::erase_if(engines, [&](const std::string& line) {
    return line.starts_with(hostile.upstream.string() + " ");
  });
  EXPECT_EQ(engines, std::vector<std::string>{});
  // Plain git reads the repository's.
  (void)std::system(("cd '" + hostile.repo.string() + "' && git status >/dev/null 2>&1").c_str());
  const std::vector<std::string> plain = trace.misread();
  EXPECT_NE(std::ranges::find(plain, "status http.savecookies=true"), plain.end());
}

// A checkout whose repository points its work tree at another folder.
class ElsewhereWorkTree : public ::testing::Test {
 protected:
  ElsewhereWorkTree() {
    testing::isolate_git_env();
    testing::init_repo(repo);
    testing::commit(repo, "first");
    testing::commit(repo, "docs", "docs/readme.txt");
    std::filesystem::create_directories(elsewhere);
    std::ofstream(elsewhere / "stray.txt") << "stray\n";
    testing::git(repo, {"config", "core.worktree", elsewhere.string()});
  }
  testing::TempDir tmp;
  const std::filesystem::path repo = tmp.path() / "repo";
  const std::filesystem::path elsewhere = tmp.path() / "elsewhere";
};

TEST_F(ElsewhereWorkTree, EngineGitWorksInTheCheckoutItNames) {
  struct Call {
    const char* what;
    std::filesystem::path in;
    std::vector<std::string> args;
    const char* out;
  };
  const std::vector<Call> calls = {
      {"status", repo, {"status", "--porcelain", "--untracked-files=all"}, ""},
      {"status from a folder of it", repo / "docs", {"status", "--porcelain"}, ""},
      {"status through -C", tmp.path(), {"-C", "repo/docs", "status", "--porcelain"}, ""},
      {"the top folder", repo / "docs", {"rev-parse", "--show-toplevel"}, nullptr},
  };
  for (const auto& call : calls) {
    auto exit = run(run_git_exit(call.args, call.in));
    ASSERT_TRUE(exit) << call.what;
    ASSERT_TRUE(exit->success()) << call.what << ": " << exit->err;
    EXPECT_EQ(exit->out, call.out ? call.out : repo.string() + "\n") << call.what;
  }
  // A file restored lands in the checkout.
  std::filesystem::remove(repo / "file.txt");
  auto restored = run(run_git_exit({"checkout", "-q", "--", "../file.txt"}, repo / "docs"));
  ASSERT_TRUE(restored && restored->success()) << (restored ? restored->err : "");
  EXPECT_TRUE(std::filesystem::exists(repo / "file.txt"));
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "file.txt"));
  EXPECT_FALSE(std::filesystem::exists(elsewhere / "docs"));
  // Told where the repository is, no folder stands for the work tree: refused.
  GitRunOptions told;
  told.env = {{"GIT_DIR", (repo / ".git").string()}};
  auto refused = run(run_git_exit({"status", "--porcelain"}, tmp.path(), told));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), process::GitGuardError::OwnWorkTree);
  // Plain git works where the repository points.
  (void)std::system(("cd '" + repo.string() + "' && git checkout -q -- . >/dev/null 2>&1").c_str());
  EXPECT_TRUE(std::filesystem::exists(elsewhere / "file.txt"));
}

TEST(HostileSubmodules, EngineStatusAndDiffRunNoDriverOfASubmoduleAndStillSeeItsChanges) {
  testing::HostileSubmodulesRepo hostile;
  const auto& repo = hostile.repo;
  struct Call {
    const char* what;
    std::filesystem::path in;
    std::vector<std::string> args;
    std::vector<std::string> shows;
  };
  const std::vector<Call> calls = {
      {"status",
       repo,
       {"--no-optional-locks", "status", "--porcelain=v1", "-z"},
       {" M lib", " M nested"}},
      {"status from a folder", repo / "docs", {"status", "--porcelain"}, {" M lib"}},
      {"diff stats", repo, {"diff", "--numstat", "-z"}, {"lib", "nested"}},
      {"diff patch", repo, {"diff", "--no-color"}, {"-dirty"}},
      {"diff against a commit", repo, {"diff-index", "HEAD"}, {"lib", "nested"}},
      {"describe", repo, {"describe", "--dirty", "--always"}, {"-dirty"}},
      {"status in a submodule", repo / "lib", {"status", "--porcelain"}, {" M file.txt"}},
  };
  for (const auto& call : calls) {
    hostile.stir();
    auto exit = run(run_git_exit(call.args, call.in));
    ASSERT_TRUE(exit) << call.what;
    ASSERT_TRUE(exit->success()) << call.what << ": " << exit->err;
    for (const auto& text : call.shows)
      EXPECT_NE(exit->out.find(text), std::string::npos) << call.what << ": " << exit->out;
    EXPECT_EQ(hostile.ran(), "") << call.what;
  }
  // Plain git runs both submodules' filters.
  hostile.stir();
  (void)std::system(
      ("cd '" + repo.string() + "' && git status --porcelain >/dev/null 2>&1").c_str());
  const std::string plain = hostile.ran();
  for (const char* name : {"lib-clean", "nested-clean"})
    EXPECT_NE(plain.find(name), std::string::npos) << name << " in:\n" << plain;
}

TEST(HostileSubmodules, EngineFetchLeavesSubmodulesToThemselves) {
  // The parent asks for every fetch to recurse; the submodule fetches over ssh with its own
  // ssh command.
  testing::HostileSubmodulesRepo hostile;
  const auto& repo = hostile.repo;
  testing::git(repo, {"config", "fetch.recurseSubmodules", "yes"});
  testing::git(repo, {"config", "submodule.recurse", "true"});
  testing::git(repo, {"config", "remote.up.url", hostile.lib.string()});
  const std::string ssh = hostile.tmp
                              .script("lib-ssh", "#!/bin/sh\necho lib-ssh >> '" +
                                                     hostile.marker.string() + "'\nexit 1\n")
                              .string();
  testing::git(repo / "lib", {"config", "remote.origin.url", "ssh://example.invalid/lib"});
  testing::git(repo / "lib", {"config", "core.sshCommand", ssh});
  auto fetched = run(run_git_exit({"fetch", "--quiet", "up"}, repo));
  ASSERT_TRUE(fetched && fetched->success()) << (fetched ? fetched->err : "");
  EXPECT_EQ(hostile.ran(), "");
  // Plain git fetches in the submodule too, through its program.
  (void)std::system(("cd '" + repo.string() + "' && git fetch -q up >/dev/null 2>&1").c_str());
  EXPECT_NE(hostile.ran().find("lib-ssh"), std::string::npos) << hostile.ran();
}

// A repository (cloned with its objects shared from `upstream`, so it has an alternate) whose
// own configuration names one more program; the user's own configuration is `global`.
// Programs write their name to `marker` (the repository's) or `users_marker` (the user's).
class OneProgramRepo {
 public:
  OneProgramRepo() {
    testing::isolate_git_env();
    testing::init_repo(upstream);
    testing::commit(upstream, "upstream");
    testing::git(tmp.path(), {"clone", "-q", "--shared", upstream.string(), repo.string()});
    std::ofstream(repo / ".gitattributes") << "m.txt merge=evil\n";
    testing::git(repo, {"add", ".gitattributes"});
    testing::commit(repo, "base", "m.txt");
    testing::git(repo, {"checkout", "-q", "-b", "theirs"});
    testing::commit(repo, "theirs", "m.txt");
    testing::git(repo, {"checkout", "-q", "main"});
    testing::commit(repo, "ours", "m.txt");
    ::setenv("GIT_CONFIG_GLOBAL", global.c_str(), 1);
  }
  ~OneProgramRepo() { ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1); }

  // `value` with "{p}" replaced by a program named `name` that writes to `to` and then runs
  // `then`.
  std::string with_program(std::string value, const std::string& name,
                           const std::filesystem::path& to, const std::string& then) const {
    const std::string program =
        tmp.script(name, "#!/bin/sh\necho " + name + " >> '" + to.string() + "'\n" + then + "\n")
            .string();
    if (auto at = value.find("{p}"); at != std::string::npos) value.replace(at, 3, program);
    return value;
  }

  static std::string read(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  testing::TempDir tmp;
  const std::filesystem::path upstream = tmp.path() / "upstream";
  const std::filesystem::path repo = tmp.path() / "repo";
  const std::filesystem::path global = tmp.path() / "global.conf";
  const std::filesystem::path marker = tmp.path() / "marker";
  const std::filesystem::path users_marker = tmp.path() / "users-marker";
};

// A signer that answers as gpg does.
constexpr const char* kSigns =
    "cat >/dev/null\nprintf '\\n[GNUPG:] SIG_CREATED D 1 8 00 0 X\\n' >&2\n"
    "printf -- '-----BEGIN PGP SIGNATURE-----\\n\\nx\\n-----END PGP SIGNATURE-----\\n'";
constexpr const char* kAsks = "echo ada";
constexpr const char* kCredential = "protocol=https\nhost=example.invalid\n\n";

struct ProgramRow {
  const char* what;
  std::vector<std::pair<std::string, std::string>> repository;  // "{p}": its program
  std::vector<std::pair<std::string, std::string>> users;       // "{p}": the user's program
  std::string then;  // what both programs do after writing their name
  std::vector<std::string> call;
  const char* input;
  bool succeeds;
  bool users_runs;
};

TEST(HostilePrograms, EngineGitRunsNoOtherProgramTheRepositoryNamesAndKeepsTheUsersOwn) {
  const std::vector<std::string> fill = {"credential", "fill"};
  const std::vector<std::string> fetch_git = {"fetch", "--quiet", "gp"};
  const std::vector<std::pair<std::string, std::string>> git_remote = {
      {"remote.gp.url", "git://127.0.0.1:1/x"}, {"remote.gp.fetch", "+refs/*:refs/gp/*"}};
  auto with = [](std::vector<std::pair<std::string, std::string>> lines,
                 std::vector<std::pair<std::string, std::string>> more) {
    lines.insert(lines.end(), more.begin(), more.end());
    return lines;
  };
  const std::vector<ProgramRow> rows = {
      {"askpass",
       {{"core.askPass", "{p}"}},
       {{"core.askPass", "{p}"}},
       kAsks,
       fill,
       kCredential,
       true,
       true},
      {"askpass, none of the user's",
       {{"core.askPass", "{p}"}},
       {},
       kAsks,
       fill,
       kCredential,
       false,
       false},
      {"proxy",
       with(git_remote, {{"core.gitProxy", "{p}"}}),
       {},
       "exit 1",
       fetch_git,
       nullptr,
       false,
       false},
      {"proxy past the user's own",
       with(git_remote, {{"core.gitProxy", "{p}"}}),
       {{"core.gitProxy", "{p} for example.org"}},
       "exit 1",
       fetch_git,
       nullptr,
       false,
       false},
      {"alternate refs",
       {{"core.alternateRefsCommand", "{p}"}},
       {},
       "exit 1",
       {"fetch", "--quiet", "origin"},
       nullptr,
       true,
       false},
      {"merge driver",
       {{"merge.evil.driver", "{p} %A %O %B"}},
       {},
       "exit 0",
       {"merge-tree", "--write-tree", "HEAD", "theirs"},
       nullptr,
       false,
       false},
      {"editor",
       {{"core.editor", "{p}"}},
       {},
       "exit 0",
       {"commit", "--allow-empty"},
       nullptr,
       false,
       false},
      {"sequence editor",
       {{"sequence.editor", "{p}"}},
       {},
       "exit 0",
       {"rebase", "-q", "-i", "HEAD~1"},
       nullptr,
       true,
       false},
      {"signing program",
       {{"commit.gpgSign", "true"}, {"gpg.program", "{p}"}},
       {{"gpg.program", "{p}"}},
       kSigns,
       {"commit", "-q", "--allow-empty", "-m", "signed"},
       nullptr,
       true,
       true},
      {"signing program by its other name",
       {{"commit.gpgSign", "true"}, {"gpg.program", "{p}"}},
       {{"gpg.openpgp.program", "{p}"}},
       kSigns,
       {"commit", "-q", "--allow-empty", "-m", "signed"},
       nullptr,
       true,
       true},
      {"ssh signing key command",
       {{"commit.gpgSign", "true"}, {"gpg.format", "ssh"}, {"gpg.ssh.defaultKeyCommand", "{p}"}},
       {},
       "exit 1",
       {"commit", "-q", "--allow-empty", "-m", "signed"},
       nullptr,
       false,
       false},
      {"x509 signing program",
       {{"commit.gpgSign", "true"}, {"gpg.format", "x509"}, {"gpg.x509.program", "{p}"}},
       {},
       "exit 1",
       {"commit", "-q", "--allow-empty", "-m", "signed"},
       nullptr,
       false,
       false},
  };
  for (const auto& row : rows) {
    OneProgramRepo fixture;
    for (const auto& [key, value] : row.repository)
      testing::git(fixture.repo,
                   {"config", "--add", key,
                    fixture.with_program(value, "repository-program", fixture.marker, row.then)});
    for (const auto& [key, value] : row.users)
      testing::git(fixture.tmp.path(),
                   {"config", "--file", fixture.global.string(), "--add", key,
                    fixture.with_program(value, "users-program", fixture.users_marker, row.then)});
    testing::commit(fixture.upstream, "more");
    GitRunOptions options;
    if (row.input) options.input = row.input;
    auto exit = run(run_git_exit(row.call, fixture.repo, options));
    ASSERT_TRUE(exit) << row.what;
    EXPECT_EQ(exit->success(), row.succeeds) << row.what << ": " << exit->err;
    EXPECT_EQ(OneProgramRepo::read(fixture.marker), "") << row.what;
    EXPECT_EQ(OneProgramRepo::read(fixture.users_marker).empty(), !row.users_runs) << row.what;
    // Plain git, the same call, starts the repository's program (or the user's, which git
    // takes first where it matches).
    testing::commit(fixture.upstream, "again");
    std::string plain = "cd '" + fixture.repo.string() + "' && printf '" +
                        (row.input ? std::string(row.input) : std::string()) + "' | git";
    for (const auto& arg : row.call) plain += " '" + arg + "'";
    (void)std::system((plain + " >/dev/null 2>&1").c_str());
    EXPECT_NE(OneProgramRepo::read(fixture.marker), "") << "plain git, " << row.what;
  }
}

}  // namespace
}  // namespace rovedizi::repos
