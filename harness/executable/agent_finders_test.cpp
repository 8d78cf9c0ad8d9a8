/*
 * Checks the shared program search and the agent finders built on it. The search tests pass their
 * folders in through SearchInputs and use temporary homes and small scripts that print a version,
 * so they fix the order of candidates and the choice between versions. The finder tests change
 * real environment variables, with an EnvGuard for each one they set, and compare exact error
 * texts.
 */
#include "harness/executable/agent_finders.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "harness/executable/search.h"
#include "harness/testing/temp_dir.h"

namespace rovedizi::harness::executable {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

// Restores an environment variable when the test ends.
class EnvGuard {
 public:
  // Copies the value, since a later setenv may invalidate the pointer from getenv. The name is
  // kept as a pointer only, so it must outlive the guard, as a string literal does.
  explicit EnvGuard(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) old_ = v;
  }
  ~EnvGuard() {
    // A variable that was unset is removed again, not set to empty, because some finders treat the
    // two differently.
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ExecutableSearch, CandidateOrderAndNodeManagerFolders) {
  TempDir home;
  fs::create_directories(home.path() / ".nvm/versions/node/9.11.2");
  fs::create_directories(home.path() / ".nvm/versions/node/22.1.0");
  SearchInputs in;
  in.engine_path = "/usr/bin:/bin:/usr/sbin:/sbin";
  in.login_path = "/opt/homebrew/bin:/usr/bin";
  in.home = home.path().string();
  in.fnm_dir = "/x";
  auto c = search_candidates("codex", {"/extra/codex"}, in);
  ASSERT_GE(c.size(), 8u);
  // The login shell's folders lead here. Its two and the engine's four fill indexes 0 to 5, with
  // "/usr/bin" counted in both, which puts the extra candidate at index 6.
  EXPECT_EQ(c[0], "/opt/homebrew/bin/codex");
  EXPECT_EQ(c[6], "/extra/codex");
  EXPECT_EQ(c[7], "/x/aliases/default/bin/codex");
  EXPECT_EQ(c[8], home.path() / ".local/share/fnm/aliases/default/bin/codex");
  // Versions are ordered by number: 9.11.2 comes before 22.1.0, although plain text order would
  // put "22" first.
  EXPECT_EQ(c[c.size() - 2], home.path() / ".nvm/versions/node/9.11.2/bin/codex");
  EXPECT_EQ(c.back(), home.path() / ".nvm/versions/node/22.1.0/bin/codex");
  // With a folder of the user's own in the engine's path, that path now comes first.
  in.engine_path = "/Users/u/bin:/usr/bin";
  EXPECT_EQ(search_candidates("codex", {}, in)[0], "/Users/u/bin/codex");
}

// Each installed Node version's "bin" folder is searched; a home without the versions folder
// adds none.
TEST(ExecutableSearch, NodeVersionFoldersAreSearchedByTheirBinFolders) {
  TempDir home;
  SearchInputs in;
  in.home = home.path().string();
  const auto fixed = node_manager_folders(in);
  ASSERT_FALSE(fixed.empty());
  EXPECT_EQ(fixed.back(), home.path() / ".local/share/pnpm");
  fs::create_directories(home.path() / ".nvm/versions/node/v20");
  auto folders = node_manager_folders(in);
  // The one installed version adds exactly one folder, placed after all the fixed ones.
  ASSERT_EQ(folders.size(), fixed.size() + 1);
  EXPECT_EQ(folders.back(), home.path() / ".nvm/versions/node/v20" / "bin");
}

TEST(ExecutableSearch, HighestVersionWinsAndUnknownVersionsNeverReplace) {
  TempDir dir;
  auto a = dir.path() / "a";
  auto b = dir.path() / "b";
  auto c = dir.path() / "c";
  fs::create_directories(a);
  fs::create_directories(b);
  fs::create_directories(c / "codex");  // a folder is no candidate
  dir.script("a/codex", "#!/bin/sh\necho 0.40.0\n");
  dir.script("b/codex", "#!/bin/sh\necho 0.41.0\n");
  // Written as a plain file, not a script; if it counted as a candidate, its 9.9.9 would beat both
  // real ones.
  dir.file("c/notexec/codex", "#!/bin/sh\necho 9.9.9\n");
  fs::create_symlink(a / "codex", dir.path() / "link-to-a");
  SearchInputs in;
  in.engine_path =
      a.string() + ":" + c.string() + ":" + (c / "notexec").string() + ":" + b.string();
  // The link leads to the 0.40.0 script, so the extra candidate does not win over 0.41.0 in "b".
  EXPECT_EQ(search_dirs("codex", {dir.path() / "link-to-a"}, in), b / "codex");
  // Now "b" runs but prints no version, so it cannot replace "a", whose version is known.
  dir.script("b/codex", "#!/bin/sh\necho no version here\n");
  EXPECT_EQ(search_dirs("codex", {}, in), a / "codex");
}

TEST(AgentFinders, OverridesAndTexts) {
  // The guards stand before the first setenv, so the old values also come back when an ASSERT
  // leaves the test early.
  EnvGuard g1("PI_EXECUTABLE"), g2("CODEX_EXECUTABLE"), g3("OPENCODE_EXECUTABLE"),
      g4("CURSOR_SDK_SHIM_EXECUTABLE");
  ::setenv("PI_EXECUTABLE", "", 1);
  auto pi = pi::find_executable();
  ASSERT_FALSE(pi);
  // The two spaces are right: the empty override value stands between the prefix and " does not
  // exist".
  EXPECT_EQ(pi.error().to_string(), "harness binary not found:  does not exist");
  TempDir dir;
  auto real = dir.script("codex", "#!/bin/sh\necho 1.0.0\n");
  ::setenv("CODEX_EXECUTABLE", real.c_str(), 1);
  EXPECT_EQ(codex::find_executable(), real);
  auto login = codex::login_command("/tmp/codex-home");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->args, (std::vector<std::string>{"login"}));
  EXPECT_EQ(**login->env_change("CODEX_HOME"), "/tmp/codex-home");
  ::setenv("CODEX_EXECUTABLE", (dir.path() / "gone").c_str(), 1);
  EXPECT_EQ(codex::find_executable().error().to_string(),
            "harness binary not found: " + (dir.path() / "gone").string() + " does not exist");
  ::setenv("CURSOR_SDK_SHIM_EXECUTABLE", "", 1);
  EXPECT_EQ(shim_sdk_pin(), "custom override (unverified)");
  ::unsetenv("CURSOR_SDK_SHIM_EXECUTABLE");
  EXPECT_EQ(shim_sdk_pin(), "1.0.32");
  const util::EnvLookup set_empty = [](const std::string& name) -> std::optional<std::string> {
    if (name == "CURSOR_SDK_SHIM_EXECUTABLE") return "";
    return std::nullopt;
  };
  // Set but empty still counts as an override, whereas the empty lookup below sets nothing and
  // gives the pinned version.
  EXPECT_EQ(shim_sdk_pin(set_empty), "custom override (unverified)");
  EXPECT_EQ(shim_sdk_pin(util::EnvLookup{}), "1.0.32");
}

TEST(AgentFinders, OpencodeStartupTimeout) {
  using std::chrono::seconds;
  struct Case {
    std::optional<std::string> value;
    // Each rejected form fails at its own step: "+" leaves no text, " 45" and "45s" hold a
    // non-digit, "0" is refused after parsing, and the last number does not fit 64 bits.
    seconds expected;
  } cases[] = {{std::nullopt, seconds(300)},
               {"+45", seconds(45)},
               {"0", seconds(300)},
               {"-5", seconds(300)},
               {" 45", seconds(300)},
               {"45s", seconds(300)},
               {"+", seconds(300)},
               {"100000", seconds(100000)},
               {"99999999999999999999999", seconds(300)}};
  for (const auto& c : cases) EXPECT_EQ(parse_startup_timeout(c.value), c.expected);
}

}  // namespace
}  // namespace rovedizi::harness::executable
