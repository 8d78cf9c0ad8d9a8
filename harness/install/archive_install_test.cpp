#include "harness/install/archive_install.h"

#include <gtest/gtest.h>

#include <map>

#include "harness/executable/search.h"
#include "harness/install/managed_dir.h"
#include "harness/install/testing/zip_builder.h"
#include "harness/install/zip_extract.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"
#include "util/http/testing/http_server.h"
#include "util/read_file.h"

namespace rovedizi::harness::install {
namespace {

namespace fs = std::filesystem;
using harness::testing::TempDir;
using testing::ZipEntry;
using util::http::testing::HttpServer;
using util::http::testing::Route;

struct Fixture {
  TempDir dir;
  HttpServer server;
  util::EnvLookup env;
  fs::path managed;
  Fixture() {
    managed = dir.path() / "adapters";
    env = [m = managed.string()](const std::string& name) -> std::optional<std::string> {
      if (name == "ROVEDIZI_ADAPTERS_DIR") return m;
      return std::nullopt;
    };
  }
  // Serves an archive of `entries` at /<name>.zip and answers the release that installs it.
  ServerRelease serve(const std::string& name, const std::string& version,
                      const std::vector<ZipEntry>& entries, bool right_digest = true) {
    auto bytes = testing::build_zip(dir.path() / (name + ".zip"), entries);
    server.route("/" + name + ".zip", Route{200, bytes, "application/zip"});
    auto digest = *sha512_file(dir.path() / (name + ".zip"));
    if (!right_digest) digest = std::string(128, 'a');
    return ServerRelease{"tool-acp", version, server.base() + "/" + name + ".zip",
                         "tool",     digest,  digest};
  }
  std::expected<fs::path, HarnessError> install(ServerRelease release,
                                                DownloadOptions options = {}) {
    return harness::testing::run_async(
        [&](auto) { return install_acp_server(release, "Tool", options, {}, env); });
  }
  std::vector<std::string> top_level() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto& e : fs::directory_iterator(managed, ec))
      names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(ArchiveInstall, InstallsPublishesAndFindsWithoutNetworkTheSecondTime) {
  Fixture f;
  auto release =
      f.serve("good", "1.0.0",
              {{"tool", "#!/bin/sh\necho tool 1.0.0\n"}, {"lib/", ""}, {"lib/data.txt", "x"}});
  auto installed = f.install(release);
  ASSERT_TRUE(installed) << installed.error().to_string();
  EXPECT_EQ(*installed, f.managed / "tool-acp" / "1.0.0" / "tool");
  EXPECT_EQ(*util::read_file(f.managed / "tool-acp" / "1.0.0" / ".rovedizi-install-ok"),
            release.stamp + "\n");
  EXPECT_FALSE(fs::exists(f.managed / "tool-acp" / "1.0.0" / "download.zip"));
  EXPECT_TRUE((fs::status(*installed).permissions() & fs::perms::owner_exec) != fs::perms::none);
  EXPECT_EQ(f.top_level(), std::vector<std::string>{"tool-acp"});  // no staging folder left
  auto requests = f.server.requests().size();
  ASSERT_TRUE(f.install(release));
  EXPECT_EQ(f.server.requests().size(), requests);
}

// The extra verification sees the unpacked files already executable, and a refusal leaves
// nothing behind.
TEST(ArchiveInstall, ExtraVerificationSeesExecutableFilesAndARefusalLeavesNothing) {
  Fixture f;
  auto release = f.serve("checked", "1.0.0", {{"tool", "#!/bin/sh\necho tool 1.0.0\n"}});
  std::vector<std::string> seen;
  auto verify = [&seen](bool pass) -> StagingCheck {
    return [&seen, pass](const fs::path& staging) -> std::expected<void, HarnessError> {
      seen.push_back(staging.filename().string());
      if (!executable::is_executable_file(staging / "tool"))
        return std::unexpected(HarnessError::adapter_install("not executable"));
      if (!pass) return std::unexpected(HarnessError::adapter_install("refused"));
      return {};
    };
  };
  auto install = [&](bool pass) {
    return harness::testing::run_async(
        [&](auto) { return install_acp_server(release, "Tool", {}, verify(pass), f.env); });
  };
  auto refused = install(false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "adapter install failed: refused");
  EXPECT_TRUE(f.top_level().empty());
  auto installed = install(true);
  ASSERT_TRUE(installed) << installed.error().to_string();
  EXPECT_EQ(*installed, f.managed / "tool-acp" / "1.0.0" / "tool");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_TRUE(seen[0].starts_with(".tmp-tool-acp-1.0.0-")) << seen[0];
}

// Hostile and corrupt archives: each is refused with its own text, leaves no staging folder
// and does not touch the install that was there before.
TEST(ArchiveInstall, HostileArchivesAreRefusedAndTheCurrentInstallStays) {
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    bool right_digest;
    std::string expected;
  };
  std::vector<Case> cases = {
      {"traversal",
       {{"tool", "x"}, {"../escaped", "evil"}},
       true,
       "archive contains an unsafe entry path"},
      {"nested-traversal",
       {{"tool", "x"}, {"a/../../escaped", "evil"}},
       true,
       "archive contains an unsafe entry path"},
      {"absolute",
       {{"tool", "x"}, {"/etc/escaped", "evil"}},
       true,
       "archive contains an unsafe entry path"},
      {"symlink",
       {{"tool", "x"}, {"link", "/etc/passwd", S_IFLNK | 0777}},
       true,
       "archive entry link is a link or special file"},
      {"digest", {{"tool", "x"}}, false, "SHA-512 mismatch (expected " + std::string(128, 'a')},
      {"overwrite",
       {{"tool", "x"}, {"download.zip", "x"}},
       true,
       "archive attempts to overwrite its download file"},
      {"no-entry", {{"sub/tool", "x"}}, true, "has no tool"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto good = f.serve("good", "1.0.0", {{"tool", "good"}});
    ASSERT_TRUE(f.install(good));
    // The same version again from another archive (another stamp), so that a success would
    // replace the current install.
    auto bad = f.serve(c.name, "1.0.0", c.entries, c.right_digest);
    bad.stamp = "other-stamp";
    auto result = f.install(bad);
    ASSERT_FALSE(result);
    EXPECT_NE(result.error().to_string().find(c.expected), std::string::npos)
        << result.error().to_string();
    EXPECT_EQ(f.top_level(), std::vector<std::string>{"tool-acp"});
    EXPECT_EQ(*util::read_file(f.managed / "tool-acp" / "1.0.0" / "tool"), "good");
    EXPECT_FALSE(fs::exists(f.dir.path() / "escaped"));
    EXPECT_FALSE(fs::exists(f.managed / "escaped"));
    EXPECT_TRUE(read_install_marker("tool-acp", "1.0.0", "tool", good.stamp, f.env));
  }
}

TEST(ArchiveInstall, TruncatedArchiveIsInvalid) {
  Fixture f;
  auto bytes = testing::build_zip(f.dir.path() / "t.zip", {{"tool", std::string(5000, 'x')}});
  bytes.resize(bytes.size() / 2);
  f.server.route("/t.zip", Route{200, bytes, "application/zip"});
  ServerRelease release{"tool-acp", "1.0.0", f.server.base() + "/t.zip", "tool", "s", std::nullopt};
  auto result = f.install(release);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().to_string().find("invalid zip archive: "), std::string::npos)
      << result.error().to_string();
  EXPECT_TRUE(f.top_level().empty());
}

TEST(ArchiveInstall, StalledDownloadEndsAtTheSilenceLimit) {
  Fixture f;
  f.server.route("/slow.zip", Route{200, std::string(100, 'x'), "application/zip", 10});
  ServerRelease release{"tool-acp", "1.0.0", f.server.base() + "/slow.zip",
                        "tool",     "s",     std::nullopt};
  DownloadOptions options;
  options.silence_limit = std::chrono::seconds(1);
  auto result = f.install(release, options);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "adapter install failed: download of the Tool ACP server (" + release.url +
                ") failed: no data for 1s — check your network");
}

TEST(ArchiveInstall, DeclaredLengthOverTheCapFailsBeforeWriting) {
  Fixture f;
  f.server.route("/big.zip", Route{200, std::string(2048, 'x'), "application/zip"});
  ServerRelease release{"tool-acp", "1.0.0", f.server.base() + "/big.zip",
                        "tool",     "s",     std::nullopt};
  DownloadOptions options;
  options.max_bytes = 1024;
  auto result = f.install(release, options);
  ASSERT_FALSE(result);
  EXPECT_NE(
      result.error().to_string().find("server reported an archive larger than the 0 MiB limit"),
      std::string::npos);
  EXPECT_TRUE(f.top_level().empty());
}

TEST(ArchiveInstall, HttpErrorStatusIsADownloadFailure) {
  Fixture f;
  ServerRelease release{"tool-acp", "1.0.0", f.server.base() + "/missing.zip",
                        "tool",     "s",     std::nullopt};
  auto result = f.install(release);
  ASSERT_FALSE(result);
  EXPECT_NE(result.error().to_string().find("failed: HTTP status 404"), std::string::npos)
      << result.error().to_string();
  // The HTTP client's failure stays whole in the error.
  const auto* install = result.error().as<HarnessError::AdapterInstall>();
  ASSERT_NE(install, nullptr);
  ASSERT_TRUE(install->download);
  EXPECT_EQ(install->download->kind, util::http::Failure::Kind::Status);
  EXPECT_EQ(result.error().to_string(),
            "adapter install failed: " + install->message + ": " + install->download->message);
}

TEST(EnclosedName, RefusesNamesThatLeaveTheFolder) {
  std::map<std::string, bool> cases = {
      {"a/b", true},           {"a/../b", true},
      {"../x", false},         {"/etc/x", false},
      {"C:\\x", false},        {"a\\..\\..\\x", false},
      {"\\\\share\\x", false}, {"./a", true},
      {"..", false},           {"", false},
  };
  for (const auto& [name, ok] : cases) EXPECT_EQ(enclosed_name(name).has_value(), ok) << name;
}

TEST(ZipExtract, TooManyEntriesIsRefusedBeforeWriting) {
  TempDir dir;
  std::vector<ZipEntry> entries;
  for (int i = 0; i < 4097; ++i) entries.push_back({"f" + std::to_string(i), ""});
  testing::build_zip(dir.path() / "many.zip", entries);
  fs::create_directories(dir.path() / "out");
  auto result = extract_zip(dir.path() / "many.zip", dir.path() / "out");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().to_string(),
            "adapter install failed: archive has 4097 entries, exceeding the 4096 entry limit");
  EXPECT_TRUE(fs::is_empty(dir.path() / "out"));
}

}  // namespace
}  // namespace rovedizi::harness::install
