// Antigravity's managed server end to end: the managed recipe installs the pinned release
// from its archive, checked by its digest; the adapter then chooses that install and launches
// it with a private temporary folder. A download whose digest is not the pinned one is
// refused and leaves nothing to launch. The archive holds a small script standing in for the
// vendor's server (a macOS program): it records its environment and runs the scripted agent.

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>

#include <boost/asio.hpp>

#include "harness/acp/acp_harness.h"
#include "harness/acp/antigravity_paths.h"
#include "harness/install/installer.h"
#include "harness/install/testing/zip_builder.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"
#include "util/http/testing/http_server.h"
#include "util/read_file.h"

namespace rovedizi::harness::install {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using harness::testing::TempDir;
using util::http::testing::HttpServer;
using util::http::testing::Route;

const std::string kAgent =
    std::string(ROVEDIZI_SOURCE_DIR) + "/harness/acp/testdata/scripted_agent.py";

std::map<std::string, std::string> env_file(const fs::path& file) {
  std::map<std::string, std::string> vars;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line);) {
    auto eq = line.find('=');
    if (eq != std::string::npos) vars[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return vars;
}

TEST(AntigravityManagedServer, PinnedReleaseInstalledChosenAndLaunched) {
  ::signal(SIGPIPE, SIG_IGN);
  TempDir dir;
  HttpServer server;
  const auto managed = dir.path() / "adapters";
  const auto child_env = dir.path() / "child.env";
  util::EnvLookup env = [&](const std::string& name) -> std::optional<std::string> {
    if (name == "ROVEDIZI_ADAPTERS_DIR") return managed.string();
    if (name == "GEMINI_HOME") return (dir.path() / "gemini").string();
    if (name == "ANTIGRAVITY_ACP_EXECUTABLE") return std::nullopt;
    return util::process_env()(name);
  };
  const std::string script =
      "#!/bin/sh\nenv > '" + child_env.string() + "'\nexec '" + kAgent + "' \"$@\"\n";
  const auto archive = dir.path() / "agy.zip";
  auto bytes = testing::build_zip(
      archive, {{"agy_acp_server.par", script, S_IFREG | 0755}, {"lib/", ""}, {"lib/x", "x"}});
  server.route("/agy.zip", Route{200, bytes, "application/zip"});
  const auto spec = acp::antigravity_spec();
  const auto pinned = *spec.archive_server;
  auto settings = default_installer_settings();
  settings.env = env;
  settings.antigravity.url = server.base() + "/agy.zip";
  EXPECT_EQ(settings.antigravity.version, "1.2.1");
  EXPECT_EQ(settings.antigravity.stamp, pinned.digest);
  ASSERT_EQ(installer_commands(HarnessKind::Antigravity, settings)->method, InstallMethod::Managed);
  auto installed = [&] { return acp::is_agent_installed(spec, std::nullopt, env); };
  auto install = [&](InstallerSettings s) {
    return harness::testing::run_async([&](auto) {
      return install_program(HarnessKind::Antigravity, s, util::CancelToken{}, installed);
    });
  };

  // The engine records no vendor digest for the pinned release: InstallHarness refuses it with
  // that reason before fetching anything.
  auto unverifiable = install(settings);
  ASSERT_FALSE(unverifiable);
  EXPECT_EQ(unverifiable.error().to_string(),
            "adapter install failed: the pinned Antigravity 1.2.1 archive cannot be verified here: "
            "no SHA-512 digest is recorded for it");
  EXPECT_TRUE(server.requests().empty());

  // The archive is not the one the pinned digest names: refused, nothing installed.
  auto other = settings;
  other.antigravity.digest = std::string(128, 'f');
  auto refused = install(other);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().to_string().find("SHA-512 mismatch"), std::string::npos)
      << refused.error().to_string();
  EXPECT_FALSE(fs::exists(managed / "antigravity-acp" / "1.2.1"));
  EXPECT_FALSE(installed());
  auto unresolved = acp::resolve_agent_command(spec, std::nullopt, env);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().to_string(), "harness binary not found: " + spec.install_hint);

  // Served with its own digest, the marker still records the pinned one: it installs and is
  // the release the adapter launches.
  auto good = settings;
  good.antigravity.digest = *sha512_file(archive);
  auto done = install(good);
  ASSERT_TRUE(done) << done.error().to_string();
  const auto program = managed / "antigravity-acp" / "1.2.1" / "agy_acp_server.par";
  EXPECT_EQ(*util::read_file(managed / "antigravity-acp" / "1.2.1" / ".rovedizi-install-ok"),
            pinned.digest + "\n");
  auto resolved = acp::resolve_agent_command(spec, std::nullopt, env);
  ASSERT_TRUE(resolved) << resolved.error().to_string();
  ASSERT_TRUE(std::holds_alternative<acp::ArchiveServerCommand>(*resolved));
  EXPECT_EQ(std::get<acp::ArchiveServerCommand>(*resolved).program, program);

  acp::AcpSettings adapter_settings;
  adapter_settings.durations.kill_grace = std::chrono::milliseconds(300);
  adapter_settings.discovery_limit = std::chrono::seconds(30);
  harness::testing::run_async([&](asio::any_io_executor executor) -> asio::awaitable<void> {
    return harness::testing::hold([&, executor]() -> asio::awaitable<void> {
      acp::AcpHarness adapter(executor, spec, adapter_settings, env);
      EXPECT_TRUE(adapter.is_installed());
      EXPECT_EQ(adapter.executable_path(), program);
      auto commands = co_await adapter.discover_commands(dir.path());
      EXPECT_TRUE(commands) << commands.error().to_string();
      if (commands) {
        EXPECT_FALSE(commands->empty());
      }
      co_await adapter.settle(std::chrono::seconds(10));
    });
  });
  auto vars = env_file(child_env);
  const auto temp = vars["TMPDIR"];
  EXPECT_TRUE(fs::path(temp).filename().string().starts_with("rovedizi-agy-acp-server-")) << temp;
  EXPECT_EQ(vars["TMP"], temp);
  EXPECT_EQ(vars["TEMP"], temp);
  EXPECT_EQ(vars["GEMINI_HOME"], (dir.path() / "gemini").string());
}

}  // namespace
}  // namespace rovedizi::harness::install
