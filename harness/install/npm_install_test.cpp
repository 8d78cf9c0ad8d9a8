// The npm installs against the real npm registry: a small real package (json, one file, no
// dependencies) with npm's prefix and cache pointed at temporary folders. Skipped only when
// the registry cannot be reached, before the test or while npm talks to it.

#include <gtest/gtest.h>
#include <stdlib.h>

#include "harness/executable/search.h"
#include "harness/executable/version_probe.h"
#include "harness/install/installer.h"
#include "harness/install/npm_adapter.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"
#include "process/blocking_child.h"
#include "util/http/client.h"

namespace rovedizi::harness::install {
namespace {

namespace fs = std::filesystem;
using harness::testing::TempDir;

bool registry_reachable() {
  util::http::Options options;
  options.total_timeout = std::chrono::seconds(20);
  return util::http::get_text_blocking("https://registry.npmjs.org/json/11.0.0", options)
      .has_value();
}

// npm's own words for a registry it could not talk to (a dropped connection, a timeout, a
// name that did not resolve, a registry answering 5xx): the network failed, not the install.
bool npm_network_failure(const std::string& text) {
  for (const char* code : {"ECONNRESET", "ETIMEDOUT", "EAI_AGAIN", "ENOTFOUND", "ECONNREFUSED",
                           "ENETUNREACH", "EHOSTUNREACH", "socket hang up", "npm error code E5",
                           "npm ERR! code E5", "network request"})
    if (text.find(code) != std::string::npos) return true;
  return false;
}

class NpmInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!executable::find_program("npm")) GTEST_SKIP() << "npm is not installed here";
    if (!registry_reachable())
      GTEST_SKIP() << "the npm registry (registry.npmjs.org) cannot be reached";
    ::setenv("npm_config_prefix", (dir.path() / "prefix").c_str(), 1);
    ::setenv("npm_config_cache", (dir.path() / "cache").c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("npm_config_prefix");
    ::unsetenv("npm_config_cache");
  }
  TempDir dir;
};

TEST_F(NpmInstall, GlobalInstallIsFoundProbedAndStarted) {
  auto settings = default_installer_settings();
  InstallRecipe recipe{InstallMethod::Npm, false, "json@11.0.0", ""};
  auto command = run_shell_script(recipe_line(recipe), settings.find_program);
  ASSERT_TRUE(command);
  auto result = harness::testing::run_async(
      [&](auto) { return run_installer(*command, settings, util::CancelToken()); });
  if (!result && npm_network_failure(result.error().to_string()))
    GTEST_SKIP() << "npm could not talk to the registry: " << result.error().to_string();
  ASSERT_TRUE(result) << result.error().to_string();

  // Found by the agent search as it would be on a PATH holding npm's global bin.
  auto inputs = executable::SearchInputs::from_environment();
  inputs.engine_path = (dir.path() / "prefix" / "bin").string();
  inputs.login_path.reset();
  auto found = executable::search_dirs("json", {}, inputs);
  ASSERT_TRUE(found) << [this] {
    std::string listing;
    for (auto& e : fs::recursive_directory_iterator(dir.path() / "prefix"))
      listing += e.path().string() + "\n";
    return listing;
  }();
  // The probe's own limit is the engine's; a loaded test machine gets a wider one.
  auto probed = executable::run_version_probe(*found, std::chrono::seconds(60));
  ASSERT_TRUE(probed.version) << "no version from " << found->string();
  EXPECT_EQ(probed.version->to_string(), "11.0.0");

  process::ChildCommand run(found->string());
  run.arg("a");
  run.stdin_mode = process::Stdio::Pipe;
  auto child = process::BlockingChild::start(run);
  ASSERT_TRUE(child);
  child->write_stdin(R"({"a":"started"})");
  child->close_stdin();
  EXPECT_EQ(child->reap(), 0);
  EXPECT_EQ(child->output(process::BlockingChild::Stream::Stdout), "started\n");
}

TEST_F(NpmInstall, ManagedAdapterInstallsOnceAndIsFoundAfterwards) {
  auto managed = dir.path() / "adapters";
  util::EnvLookup env =
      [m = managed.string()](const std::string& name) -> std::optional<std::string> {
    if (name == "ROVEDIZI_ADAPTERS_DIR") return m;
    return std::nullopt;
  };
  NpmPackageSpec spec{"json", "11.0.0"};
  auto entry = harness::testing::run_async(
      [&](auto) { return ensure_npm_adapter(spec, "json", "Json", NpmInstallSettings(), env); });
  if (!entry && npm_network_failure(entry.error().to_string()))
    GTEST_SKIP() << "npm could not talk to the registry: " << entry.error().to_string();
  ASSERT_TRUE(entry) << entry.error().to_string();
  EXPECT_EQ(*entry, managed / "json" / "11.0.0" / "node_modules" / "json" / "lib" / "json.js");
  EXPECT_EQ(installed_entry(spec, "json", env), *entry);
  EXPECT_TRUE(fs::is_directory(managed / ".npm-cache"));
  for (auto& e : fs::directory_iterator(managed))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-"));

  // A package that does not exist: npm's own message, and no staging folder left.
  NpmPackageSpec missing{"rovedizi-no-such-package-xyz", "1.0.0"};
  auto failed = harness::testing::run_async(
      [&](auto) { return ensure_npm_adapter(missing, "x", "Nothing", NpmInstallSettings(), env); });
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with(
      "adapter install failed: npm install of the Nothing adapter "
      "(rovedizi-no-such-package-xyz@1.0.0) failed (exit code "))
      << failed.error().to_string();
  for (auto& e : fs::directory_iterator(managed))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp-"));
}

}  // namespace
}  // namespace rovedizi::harness::install
