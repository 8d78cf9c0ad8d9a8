/*
 * Tests the lookup, the environment, the commit query and the supervision on temporary folders
 * where the host is a short shell script. `make_package` lays out a tree that the lookup accepts
 * when its description is good, and the lookup tests then vary the JSON or move and link parts of
 * the tree. The query tests vary the script's body and the time limit instead. The last test makes
 * the same calls on a really installed package and skips itself when none can be had.
 */
#include "voice_media/launcher.h"

#include <gtest/gtest.h>

#include <fstream>

#include <boost/asio/io_context.hpp>

#include "harness/testing/live_run.h"
#include "harness/testing/temp_dir.h"
#include "process/spawn.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::voice_media {
namespace {

namespace fs = std::filesystem;
using harness::testing::TempDir;

// The temporary stream closes at the end of its statement, so the text is written out before the
// file is read or run. A script still open for writing could fail to start.
void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << text;
}

// The file needs both the interpreter line and the execute permission, since it is started
// directly as a program.
void write_program(const fs::path& file, const std::string& body) {
  write(file, "#!/bin/sh\n" + body);
  fs::permissions(file, fs::perms::owner_all);
}

// A package tree with `package` as its codex-package.json and a host printing `commit`; the
// Codex executable's path.
fs::path make_package(const fs::path& root, const std::string& package) {
  write_program(root / "bin" / "codex", "exit 0\n");
  if (!package.empty()) write(root / "codex-package.json", package);
  write_program(root / "codex-resources/voice/bin/codex-voice-host", "echo abc123\n");
  return root / "bin" / "codex";
}

TEST(VoiceHostLookup, PackageLayoutAndVersionDecideTheAnswer) {
  struct Case {
    std::string package;
    std::optional<VoiceReason> refusal;  // none: accepted
  };
  // The first case is the exact minimum and must pass. Build metadata, as in 0.177.3+build.9, does
  // not hinder acceptance, while a pre-release of the minimum falls below it.
  const Case cases[] = {
      {R"({"layoutVersion":1,"version":"0.159.0"})", std::nullopt},
      {R"({"layoutVersion":1,"version":"1.2.3"})", std::nullopt},
      {R"({"layoutVersion":1,"version":"0.177.3+build.9"})", std::nullopt},
      {R"({"layoutVersion":2,"version":"0.177.3"})", VoiceReason::Unsupported},
      {R"({"layoutVersion":1.0,"version":"0.177.3"})", VoiceReason::Unsupported},
      {R"({"layoutVersion":-1,"version":"0.177.3"})", VoiceReason::Unsupported},
      {R"({"layoutVersion":1,"version":"0.158.9"})", VoiceReason::Unsupported},
      {R"({"layoutVersion":1,"version":"0.159.0-beta.1"})", VoiceReason::Unsupported},
      {R"({"layoutVersion":1})", VoiceReason::Unsupported},
      {R"({"layoutVersion":1,"version":159})", VoiceReason::Unsupported},
      {R"([1,"0.177.3"])", VoiceReason::Unsupported},
      {R"(not json)", VoiceReason::NativeRuntimeUnavailable},
      {"", VoiceReason::NativeRuntimeUnavailable},  // no codex-package.json at all
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto codex = make_package(dir.path() / "pkg", c.package);
    auto found = locate_host(codex);
    if (!c.refusal) {
      ASSERT_TRUE(found) << c.package;
      // Only the temporary folder is made canonical here, because it may itself lie behind a link
      // that `locate_host` resolves; the tree below it holds none.
      EXPECT_EQ(*found,
                fs::canonical(dir.path()) / "pkg/codex-resources/voice/bin/codex-voice-host");
    } else {
      ASSERT_FALSE(found) << c.package;
      EXPECT_EQ(found.error(), *c.refusal) << c.package;
    }
  }
}

TEST(VoiceHostLookup, LinksInsideThePackageAreRefusedButALinkedCodexIsFollowed) {
  const std::string good = R"({"layoutVersion":1,"version":"0.177.3"})";
  {
    // The Codex program reached through a link elsewhere: resolved first, then accepted.
    TempDir dir;
    auto codex = make_package(dir.path() / "pkg", good);
    fs::create_directories(dir.path() / "links");
    fs::create_symlink(codex, dir.path() / "links" / "codex");
    EXPECT_TRUE(locate_host(dir.path() / "links" / "codex"));
  }
  {
    // The host itself a link.
    TempDir dir;
    auto codex = make_package(dir.path() / "pkg", good);
    auto host = dir.path() / "pkg/codex-resources/voice/bin/codex-voice-host";
    // Moving the host keeps a working program behind the link, so the link alone is the reason for
    // the refusal.
    fs::rename(host, dir.path() / "elsewhere");
    fs::create_symlink(dir.path() / "elsewhere", host);
    EXPECT_EQ(locate_host(codex).error(), VoiceReason::NativeRuntimeUnavailable);
  }
  {
    // The voice folder a link.
    TempDir dir;
    auto codex = make_package(dir.path() / "pkg", good);
    // Here the host is an ordinary file and a folder above it is the link. Resolving the full path
    // still gives a different result, which is what the lookup compares.
    fs::rename(dir.path() / "pkg/codex-resources/voice", dir.path() / "voice");
    fs::create_symlink(dir.path() / "voice", dir.path() / "pkg/codex-resources/voice");
    EXPECT_EQ(locate_host(codex).error(), VoiceReason::NativeRuntimeUnavailable);
  }
  {
    // No host, and a host that is a folder.
    TempDir dir;
    auto codex = make_package(dir.path() / "pkg", good);
    auto host = dir.path() / "pkg/codex-resources/voice/bin/codex-voice-host";
    fs::remove(host);
    EXPECT_EQ(locate_host(codex).error(), VoiceReason::NativeRuntimeUnavailable);
    // The path now exists and resolves to itself, so it passes the link comparison and is refused
    // only by the file type check.
    fs::create_directories(host);
    EXPECT_EQ(locate_host(codex).error(), VoiceReason::NativeRuntimeUnavailable);
  }
  EXPECT_EQ(locate_host("/nonexistent/bin/codex").error(), VoiceReason::NativeRuntimeUnavailable);
}

TEST(VoiceHostEnvironment, OnlyTheAllowListReachesTheHost) {
  TempDir dir;
  auto host = dir.path() / "bin" / "codex-voice-host";
  // The script writes its environment and working folder to a file beside itself and prints the
  // commit last, so once the commit has been read with exit 0 the file is complete.
  write_program(host, "/usr/bin/env > \"$0.env\"; pwd >> \"$0.env\"; echo deadbeef\n");
  // The lower-case "https_proxy" shows that matching ignores case yet keeps the spelling.
  // "GST_PLUGIN_PATH" arrives with a value that must be replaced.
  EnvList env = {{"HOME", "/home/u"},           {"PATH", "/usr/bin:/bin"},
                 {"https_proxy", "http://p:1"}, {"SECRET_TOKEN", "s3cret"},
                 {"GST_PLUGIN_PATH", "/evil"},  {"XDG_RUNTIME_DIR", "/run/user/1"}};
  auto command = host_environment(host, env);
  EXPECT_EQ(command.cwd, host.parent_path().string());
  EXPECT_EQ(command.stderr_mode, process::Stdio::Null);
  auto commit = read_build_commit(host, std::chrono::seconds(10), env);
  ASSERT_TRUE(commit) << "the host did not run";
  EXPECT_EQ(*commit, "deadbeef");
  std::ifstream in(host.string() + ".env");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("HOME=/home/u\n"), std::string::npos) << all;
  EXPECT_NE(all.find("https_proxy=http://p:1\n"), std::string::npos) << all;
  EXPECT_NE(all.find("XDG_RUNTIME_DIR=/run/user/1\n"), std::string::npos) << all;
  // The newline straight after '=' proves that the value is empty; without it, any value would
  // match.
  EXPECT_NE(all.find("GST_PLUGIN_PATH=\n"), std::string::npos) << all;
  EXPECT_NE(all.find("GST_REGISTRY=/dev/null\n"), std::string::npos) << all;
  EXPECT_NE(all.find("GST_REGISTRY_FORK=no\n"), std::string::npos) << all;
  EXPECT_EQ(all.find("SECRET_TOKEN"), std::string::npos) << all;
  // The leading newline ties the match to the start of a line, as "GST_PLUGIN_PATH=" also contains
  // "PATH=". Looking for the passed value leaves room for a PATH the shell sets by itself.
  EXPECT_EQ(all.find("\nPATH=/usr/bin"), std::string::npos) << all;
  EXPECT_NE(all.find(host.parent_path().string() + "\n"), std::string::npos) << all;
}

TEST(VoiceHostBuildCommit, OutputAndExitDecideTheCommit) {
  struct Case {
    std::string body;
    std::optional<std::string> commit;
  };
  // The padded formats print 128 and 129 zeros, one on each side of the size limit. A lone newline
  // trims to nothing, and the exit code 3 makes an otherwise good output worthless.
  const Case cases[] = {
      {"printf '  0123456789abcdef0123456789abcdef01234567\\n\\n'\n",
       "0123456789abcdef0123456789abcdef01234567"},
      {"printf '%0128d' 0\n", std::string(128, '0')},
      {"printf '%0129d' 0\n", std::nullopt},
      {"printf '\\n'\n", std::nullopt},
      {"echo abc; exit 3\n", std::nullopt},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto host = dir.path() / "codex-voice-host";
    write_program(host, c.body);
    auto commit = read_build_commit(host, std::chrono::seconds(10), {});
    if (c.commit) {
      ASSERT_TRUE(commit) << c.body;
      EXPECT_EQ(*commit, *c.commit);
    } else {
      ASSERT_FALSE(commit) << c.body;
      EXPECT_EQ(commit.error(), VoiceReason::NativeRuntimeUnavailable) << c.body;
    }
  }
  auto unavailable = [](const std::expected<std::string, VoiceReason>& commit) {
    return !commit && commit.error() == VoiceReason::NativeRuntimeUnavailable;
  };
  TempDir dir;
  auto slow = dir.path() / "codex-voice-host";
  // With `exec` the shell becomes the sleeper, so no separate child is left running. It would
  // sleep 30 seconds against a limit of 200 milliseconds.
  write_program(slow, "exec sleep 30\n");
  EXPECT_TRUE(unavailable(read_build_commit(slow, std::chrono::milliseconds(200), {})));
  // The host exits at once but leaves, outside its group, a process holding its output open:
  // the query has not finished within its limit. The host answers only once that process has
  // left its group, so the group's end cannot take it.
  auto lingering = dir.path() / "lingering-host";
  // The marker file has a relative name, which works because the command runs in the host's own
  // folder. `setsid` puts the background shell in a new session and so a new group, and its 3
  // second sleep holds the inherited output open well past the 300 millisecond limit.
  write_program(lingering,
                "setsid sh -c 'touch left-the-group; exec sleep 3' &\n"
                "while [ ! -e left-the-group ]; do sleep 0.01; done\necho abc123\n");
  EXPECT_TRUE(unavailable(read_build_commit(lingering, std::chrono::milliseconds(300), {})));
  EXPECT_TRUE(unavailable(read_build_commit(dir.path() / "missing", std::chrono::seconds(1), {})));
}

TEST(VoiceHostSupervision, ACancelledTokenKillsTheHost) {
  boost::asio::io_context io;
  TempDir dir;
  auto host = dir.path() / "codex-voice-host";
  write_program(host, "exec sleep 60\n");
  auto command = host_environment(host, {});
  auto spawned = process::spawn_process(command);
  ASSERT_TRUE(spawned);
  MediaToken token(io.get_executor());
  process::ChildHandle child(io.get_executor(), spawned->pid);
  // Copied now because the handle is moved into the coroutine, while the check at the end still
  // needs the number.
  const pid_t pid = spawned->pid;
  // Cancelled before supervision starts, so `supervise_host` skips its first wait and goes
  // straight to the kill.
  token.cancel();
  util::testing::run_until_done(io, supervise_host(std::move(child), token));
  // Signal 0 delivers nothing and only asks whether the process exists. A zombie would still be
  // found, so a failure shows the host was reaped and not merely killed.
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no such process
}

}  // namespace
}  // namespace rovedizi::voice_media

namespace rovedizi::voice_media {
namespace {

// The root of the installed Codex package for this platform (it holds codex-package.json), or
// empty with the reason.
fs::path real_package(std::string& why) {
  // On failure `why` carries the reason, which the calling test prints as its skip message.
  auto program = harness::testing::npm_install(ROVEDIZI_NPM_CODEX_DIR,
                                               harness::testing::kCodexNpmPackage, "codex", why);
  if (!program) return {};
  std::error_code ec;
  // The error-code forms keep a file-system error from throwing. If the folder cannot be opened,
  // the iterator starts out equal to the end and the search falls through to the reason below.
  for (auto it = fs::recursive_directory_iterator(ROVEDIZI_NPM_CODEX_DIR, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() == "codex-package.json") return it->path().parent_path();
  }
  why = "the installed Codex has no codex-package.json";
  return {};
}

TEST(VoiceHostLookup, TheRealCodexPackageIsAcceptedAndItsHostNamesItsCommit) {
  std::string why;
  auto root = real_package(why);
  // An empty path means there is no package to test, which is a skip and not a failure.
  if (root.empty()) GTEST_SKIP() << why;
  auto host = locate_host(root / "bin" / "codex");
  ASSERT_TRUE(host) << "refused: " << display(host.error());
  EXPECT_EQ(host->filename(), "codex-voice-host");
  // Uses the defaults, so the real host runs with the filtered environment of the test process and
  // has 5 seconds to answer.
  auto commit = read_build_commit(*host);
  ASSERT_TRUE(commit);
  EXPECT_EQ(commit->size(), 40u) << *commit;
  std::ifstream manifest(root / "codex-resources/voice/manifest.json");
  std::string text((std::istreambuf_iterator<char>(manifest)), std::istreambuf_iterator<char>());
  EXPECT_NE(text.find("\"appVersion\""), std::string::npos) << text;
  // The manifest is searched as plain text, and the version is a literal, so moving to a package
  // whose manifest lacks it means changing this line.
  EXPECT_NE(text.find("0.177.3"), std::string::npos) << text;
}

}  // namespace
}  // namespace rovedizi::voice_media
