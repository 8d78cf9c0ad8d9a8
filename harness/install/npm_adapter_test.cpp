// The managed npm adapter install over a stand-in npm (a shell script run as the real child)
// that fails in each of the ways npm does, and one that lays out a package.

#include <gtest/gtest.h>

#include "harness/acp/agent_spec.h"
#include "harness/install/managed_dir.h"
#include "harness/install/npm_adapter.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"
#include "util/read_file.h"

namespace rovedizi::harness::install {
namespace {

namespace fs = std::filesystem;
using harness::testing::TempDir;

// Paths are relative, so the package lands in the directory the child is started in. The text ends
// with a newline so that a case can append further commands, and it writes no package.json.
constexpr const char* kPackage =
    "mkdir -p node_modules/@acme/agent/bin && printf '#!/bin/sh\\n' > "
    "node_modules/@acme/agent/bin/agent.js\n";

// An environment whose managed adapters folder is `managed`, and nothing else.
util::EnvLookup adapters_at(const fs::path& managed) {
  // The folder is captured as a string by value, so the lookup stays usable after the path
  // argument is gone.
  return [m = managed.string()](const std::string& name) -> std::optional<std::string> {
    if (name == "ROVEDIZI_ADAPTERS_DIR") return m;
    return std::nullopt;
  };
}

// `expected` is compared as the whole error text, so any change in wording, punctuation or the
// kept output shows up here.
struct NpmCase {
  const char* name;
  std::string script;  // the stand-in npm's body after "#!/bin/sh\n"
  std::string expected;
};

std::string repeated(char c, std::size_t n) {
  return std::string(n, c);
}

TEST(NpmAdapterInstall, FailuresAreDescribedAndLeaveNoStagingFolder) {
  // Shared by the cases where npm itself exits badly or is killed. The last two cases leave it out
  // because their script ends with status 0 and the install fails afterwards.
  const std::string prefix =
      "adapter install failed: npm install of the Acme adapter (@acme/agent@1.2.3) ";
  // Two cases pin the cut of long output. 3800 a's and 1200 b's make 5000 bytes, of which the last
  // 1200 are all b. In the next, x, a two-byte character and 1199 c's make 1202 bytes, so the cut
  // falls on the character's second byte; that byte is dropped and 1199 c's remain. The chatty
  // case writes 6,000,000 bytes to standard output before its error line, far more than a pipe
  // holds, and standard error still wins.
  const std::vector<NpmCase> cases = {
      {"silent ENOENT exit", "exit 254\n",
       prefix + "failed silently (exit code 254, ENOENT — a file or directory npm needed is "
                "missing); npm's own cache or config is likely broken — try `npm cache verify` or "
                "reinstalling node/npm"},
      {"EACCES with its error on stderr", "echo '  npm error code EACCES  ' >&2\nexit 243\n",
       prefix + "failed (exit code 243, EACCES — permission denied, often a root-owned or "
                "unwritable npm dir): npm error code EACCES"},
      {"only standard output", "echo 'registry said no'\nexit 1\n",
       prefix + "failed (exit code 1): registry said no"},
      {"a long error keeps its last 1200 bytes",
       "head -c 3800 /dev/zero | tr '\\0' a >&2\nhead -c 1200 /dev/zero | tr '\\0' b >&2\nexit 1\n",
       prefix + "failed (exit code 1): …" + repeated('b', 1200)},
      {"a cut never splits a character",
       "printf 'x\\303\\251' >&2\nhead -c 1199 /dev/zero | tr '\\0' c >&2\nexit 1\n",
       prefix + "failed (exit code 1): …" + repeated('c', 1199)},
      {"a chatty npm is read to its end",
       "head -c 6000000 /dev/zero | tr '\\0' a\necho 'npm error 404' >&2\nexit 1\n",
       prefix + "failed (exit code 1): npm error 404"},
      {"killed by a signal", "kill -9 $$\n",
       prefix + "failed silently (killed by signal 9); npm's own cache or config is likely broken "
                "— try `npm cache verify` or reinstalling node/npm"},
      {"output that is not UTF-8 after a clean exit",
       std::string(kPackage) + "printf 'warn \\377\\n' >&2\nexit 0\n",
       "io: " + std::make_error_code(std::errc::illegal_byte_sequence).message()},
      {"a package without a bin entry",
       "mkdir -p node_modules/@acme/agent\necho '{}' > "
       "node_modules/@acme/agent/package.json\n",
       "adapter install failed: npm install @acme/agent@1.2.3 completed but the package has no "
       "runnable bin entry"},
  };
  for (const auto& c : cases) {
    // Each case gets a fresh folder, so no install or leftover of an earlier case can decide its
    // result.
    TempDir dir;
    auto managed = dir.path() / "adapters";
    auto env = adapters_at(managed);
    NpmInstallSettings settings;
    settings.npm = dir.script("npm", "#!/bin/sh\n" + c.script);
    NpmPackageSpec spec{"@acme/agent", "1.2.3"};
    auto entry = harness::testing::run_async(
        [&](auto) { return ensure_npm_adapter(spec, "agent", "Acme", settings, env); });
    // Must stop the test here: reading `error()` from a result that holds a value is undefined.
    ASSERT_FALSE(entry) << c.name;
    EXPECT_EQ(entry.error().to_string(), c.expected) << c.name;
    // A failed install must not be published either, or a later call would take it for a finished
    // one.
    EXPECT_FALSE(installed_entry(spec, "agent", env)) << c.name;
    // With the error code, a managed folder that was never created gives an empty loop instead of
    // an exception.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(managed, ec))
      EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-")) << c.name;
  }
}

// A package that installs is published with its marker, and a later call finds it without
// running npm again.
TEST(NpmAdapterInstall, InstallsOnceAndIsFoundAfterwards) {
  TempDir dir;
  auto managed = dir.path() / "adapters";
  auto env = adapters_at(managed);
  // The script appends one line per start, so this file counts npm runs. It sits outside the
  // managed folder.
  auto runs = dir.path() / "runs";
  NpmInstallSettings settings;
  // The bin map lists `other` first and that file is never created, so the entry has to be chosen
  // by the requested name, not by position.
  settings.npm = dir.script(
      "npm", "#!/bin/sh\necho run >> '" + runs.string() + "'\n" + kPackage +
                 "echo '{\"bin\":{\"other\":\"bin/other.js\",\"agent\":\"bin/agent.js\"}}' > "
                 "node_modules/@acme/agent/package.json\n");
  NpmPackageSpec spec{"@acme/agent", "1.2.3"};
  for (int call = 0; call < 2; ++call) {
    auto entry = harness::testing::run_async(
        [&](auto) { return ensure_npm_adapter(spec, "agent", "Acme", settings, env); });
    ASSERT_TRUE(entry) << entry.error().to_string();
    // The scoped name is flattened for the managed folder, `@acme/agent` to `acme__agent`, while
    // npm's own tree below keeps the scope as a directory.
    EXPECT_EQ(*entry, managed / "acme__agent" / "1.2.3" / "node_modules" / "@acme" / "agent" /
                          "bin" / "agent.js");
  }
  EXPECT_EQ(util::read_file(runs).value_or(""), "run\n");
  EXPECT_EQ(
      util::read_file(managed / "acme__agent" / "1.2.3" / std::string(kInstallMarker)).value_or(""),
      "1.2.3");
}

// The start-up prewarm installs the package and version the Grok agent's entry runs, so a chat
// finds that install.
TEST(NpmAdapterInstall, TheGrokPrewarmInstallsThePackageTheGrokEntryRuns) {
  // The literal pins the version, so a version bump has to change this line too.
  EXPECT_EQ(grok_adapter(), (NpmPackageSpec{"@xai-official/grok", "1.0.4"}));
  const acp::NpmAdapterCommand run = acp::npm_adapter_command(acp::grok_spec());
  EXPECT_EQ((NpmPackageSpec{run.package, run.version}), grok_adapter());
  EXPECT_EQ(run.command, "grok");
}

}  // namespace
}  // namespace rovedizi::harness::install
