// The managed Antigravity server's update: the pinned release by its digest alone, any other
// release only past the code-signature and version checks (which here run a stand-in for
// `codesign` and the archive's own stand-in server), and the removal of older pinned installs
// that no process runs from.

#include "harness/install/antigravity_update.h"

#include <gtest/gtest.h>

#include <csignal>

#include "harness/install/testing/zip_builder.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"
#include "util/http/testing/http_server.h"
#include "util/read_file.h"

namespace rovedizi::harness::install {
namespace {

namespace fs = std::filesystem;
using harness::testing::TempDir;
using util::http::testing::HttpServer;
using util::http::testing::Route;

// A stand-in server that prints `label` for --version and notes that it ran.
std::string server_script(const fs::path& ran, const std::string& label) {
  return "#!/bin/sh\necho ran >> '" + ran.string() + "'\n" + label + "\n";
}

struct ServerFixture {
  TempDir dir;
  HttpServer http;
  fs::path managed = dir.path() / "adapters";
  fs::path signed_log = dir.path() / "codesign.log";
  fs::path ran = dir.path() / "server.ran";
  ManagedServerSettings settings;

  ServerFixture() {
    ::signal(SIGPIPE, SIG_IGN);
    // Refuses a file named "reject", stalls on one named "0slow" (checked first, the files go in
    // path order); notes every file it checks.
    const auto codesign = dir.script(
        "codesign", "#!/bin/sh\necho \"$1 $2 $3 $4|$5\" >> '" + signed_log.string() +
                        "'\ncase \"$5\" in\n"
                        "  */reject) echo ' code object is not signed at all ' >&2; exit 1;;\n"
                        "  */0slow) exec sleep 30;;\nesac\nexit 0\n");
    settings.codesign = codesign;
    settings.requirement = "the vendor's requirement";
    settings.pinned = {pinned("1.2.1", "{pinned}"), pinned("1.1.1", "{older}")};
    settings.env = [managed = managed](const std::string& name) -> std::optional<std::string> {
      if (name == "ROVEDIZI_ADAPTERS_DIR") return managed.string();
      return util::process_env()(name);
    };
  }
  acp::ArchiveServerSpec pinned(const std::string& version, const std::string& digest) {
    return {"antigravity-acp", version, http.base() + "/pinned-" + version + ".zip",
            "agy_acp_server.par", digest};
  }
  // Serves an archive with the stand-in server printing `label`, and `extra` files; answers
  // its SHA-512.
  std::string serve(const std::string& path, const std::string& label,
                    std::vector<testing::ZipEntry> extra = {}) {
    extra.push_back({"agy_acp_server.par", server_script(ran, label), S_IFREG | 0755});
    const auto file = dir.path() / ("archive" + std::to_string(http.requests().size()) + ".zip");
    http.route(path, Route{200, testing::build_zip(file, extra), "application/zip"});
    return *sha512_file(file);
  }
  std::expected<fs::path, HarnessError> update(AntigravityRelease release) {
    return harness::testing::run_async(
        [&](auto) { return update_antigravity_server(std::move(release), settings); });
  }
  fs::path folder(const std::string& version) const {
    return managed / "antigravity-acp" / version;
  }
  // The staging folders and trash names left in the adapters folder.
  std::vector<std::string> leftovers() const {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(managed, ec), end; !ec && it != end; it.increment(ec)) {
      auto name = it->path().filename().string();
      if (name.starts_with(".")) names.push_back(name);
    }
    return names;
  }
};

TEST(AntigravityUpdate, ThePinnedReleaseComesFromItsOwnAddressByItsDigestAlone) {
  ServerFixture f;
  const auto digest = f.serve("/pinned-1.2.1.zip", "echo 'Build label: agy_acp_server_9.9.9'");
  f.settings.pinned.front().digest = digest;
  const AntigravityRelease release{"1.2.1", f.http.base() + "/elsewhere.zip"};
  auto installed = f.update(release);
  ASSERT_TRUE(installed) << installed.error().to_string();
  EXPECT_EQ(*installed, f.folder("1.2.1") / "agy_acp_server.par");
  EXPECT_EQ(*util::read_file(f.folder("1.2.1") / ".rovedizi-install-ok"), digest + "\n");
  EXPECT_EQ(f.http.requests(), std::vector<std::string>{"/pinned-1.2.1.zip"});
  // Neither the signature check nor the version check ran.
  EXPECT_FALSE(fs::exists(f.signed_log));
  EXPECT_FALSE(fs::exists(f.ran));
  // Installed with the matching stamp: the next update answers at once.
  auto again = f.update(release);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(f.http.requests().size(), 1u);
}

// The digest the engine carries while the vendor's value is not recorded matches no archive: the
// pinned release is refused with that reason before anything is fetched, not after a download
// with a digest mismatch.
TEST(AntigravityUpdate, APinnedReleaseWithoutARecordedDigestIsRefusedBeforeItsDownload) {
  ServerFixture f;
  f.serve("/pinned-1.2.1.zip", "echo 'Build label: agy_acp_server_1.2.1'");
  f.settings.pinned.front().digest = acp::pinned_antigravity_releases().front().digest;
  auto refused = f.update({"1.2.1", f.http.base() + "/pinned-1.2.1.zip"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(),
            "adapter install failed: the pinned Antigravity 1.2.1 archive cannot be verified here: "
            "no SHA-512 digest is recorded for it");
  EXPECT_TRUE(f.http.requests().empty());
  EXPECT_FALSE(fs::exists(f.folder("1.2.1")));
  EXPECT_TRUE(f.leftovers().empty());
}

TEST(AntigravityUpdate, AnotherReleaseIsInstalledOnlyWhenSignedAndOfTheAnnouncedVersion) {
  ServerFixture f;
  f.serve("/agy-1.3.0.zip", "echo 'Antigravity ACP'; echo 'Build label: agy_acp_server_1.3.0' >&2",
          {{"lib/", ""}, {"lib/x", "x"}});
  auto installed = f.update({"1.3.0", f.http.base() + "/agy-1.3.0.zip"});
  ASSERT_TRUE(installed) << installed.error().to_string();
  EXPECT_EQ(*installed, f.folder("1.3.0") / "agy_acp_server.par");
  EXPECT_EQ(*util::read_file(f.folder("1.3.0") / ".rovedizi-install-ok"),
            "google-code-signature\n");
  // Every file was checked, in path order, against the requirement.
  const auto log = *util::read_file(f.signed_log);
  const auto first = log.find("|");
  ASSERT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.substr(0, first), "--verify --strict -R the vendor's requirement");
  const auto server_at = log.find("/agy_acp_server.par\n");
  const auto lib_at = log.find("/lib/x\n");
  ASSERT_NE(server_at, std::string::npos) << log;
  ASSERT_NE(lib_at, std::string::npos) << log;
  EXPECT_LT(server_at, lib_at);
  EXPECT_TRUE(f.leftovers().empty());
}

TEST(AntigravityUpdate, ARefusedReleaseLeavesNothingInstalled) {
  const std::string kSigned = "adapter install failed: code signature verification failed: ";
  struct Case {
    const char* name;
    std::string label;                     // the stand-in server's --version line
    std::vector<testing::ZipEntry> extra;  // more archive files
    bool archive = true;                   // the registry offers one
    bool codesign = true;                  // the verifier exists
    std::string prefix;                    // the error's start
    std::string suffix;                    // and its end
  };
  const Case cases[] = {
      {"no archive for this platform",
       "",
       {},
       false,
       true,
       "adapter install failed: the ACP registry lists no Google-hosted Antigravity 1.3.0 archive "
       "for this platform",
       ""},
      {"a file codesign refuses",
       "echo 'Build label: 1.3.0'",
       {{"reject", "r"}},
       true,
       true,
       kSigned,
       "/reject is not signed by Google: code object is not signed at all"},
      {"codesign stalls",
       "echo 'Build label: 1.3.0'",
       {{"0slow", "s"}},
       true,
       true,
       kSigned,
       "/0slow took longer than 1s"},
      {"no verifier",
       "echo 'Build label: 1.3.0'",
       {},
       true,
       false,
       kSigned + "could not run the verifier: No such file or directory",
       ""},
      {"another version inside",
       "echo 'Build label: agy_acp_server_1.2.9'",
       {},
       true,
       true,
       "adapter install failed: the ACP registry lists Antigravity 1.3.0, but its archive contains "
       "1.2.9",
       ""},
      {"no build label",
       "echo 'Antigravity 1.3.0'",
       {},
       true,
       true,
       "adapter install failed: the downloaded Antigravity 1.3.0 server reported no build label",
       ""},
      {"the server never answers",
       "exec sleep 30",
       {},
       true,
       true,
       "adapter install failed: the downloaded Antigravity server did not report its version "
       "within 1s",
       ""},
  };
  for (const auto& c : cases) {
    ServerFixture f;
    // Only the cases about a stall get a short limit: on a busy machine a stand-in that does
    // its work may take a moment to start.
    const bool stalls = c.extra.size() == 1 && c.extra.front().name == "0slow";
    if (stalls) f.settings.sign_limit = std::chrono::seconds(1);
    if (c.label == "exec sleep 30") f.settings.version_limit = std::chrono::seconds(1);
    if (!c.codesign) f.settings.codesign = f.dir.path() / "no-codesign";
    f.serve("/agy.zip", c.label, c.extra);
    auto refused =
        f.update({"1.3.0", c.archive ? std::optional(f.http.base() + "/agy.zip") : std::nullopt});
    ASSERT_FALSE(refused) << c.name;
    const auto text = refused.error().to_string();
    EXPECT_TRUE(text.starts_with(c.prefix)) << c.name << ": " << text;
    EXPECT_TRUE(text.ends_with(c.suffix)) << c.name << ": " << text;
    EXPECT_FALSE(fs::exists(f.folder("1.3.0"))) << c.name;
    EXPECT_TRUE(f.leftovers().empty()) << c.name;
    // Without an archive nothing is downloaded.
    if (!c.archive) {
      EXPECT_TRUE(f.http.requests().empty()) << c.name;
    }
  }
}

TEST(AntigravityUpdate, OlderPinnedInstallsGoOnceNoProcessRunsFromThem) {
  struct Case {
    const char* name;
    std::string ps;  // the stand-in ps's body
    bool older_kept;
    bool linked = false;  // the adapters folder is reached through a link
  };
  const Case cases[] = {
      {"no process uses it", "echo '/usr/bin/something --flag'", false},
      {"a server of it runs", "echo \"$ADAPTERS/antigravity-acp/1.1.1/agy_acp_server.par --acp\"",
       true},
      {"it runs under its real path", "echo \"$REAL/antigravity-acp/1.1.1/agy_acp_server.par\"",
       true, true},
      {"ps fails", "exit 1", true},
      {"ps is missing", "", true},
  };
  for (const auto& c : cases) {
    ServerFixture f;
    const auto real = f.dir.path() / "real-adapters";
    if (c.linked) {
      fs::create_directories(real);
      fs::create_directory_symlink(real, f.managed);
    }
    for (const auto* version : {"1.0.0", "1.1.1", "1.2.1"})
      f.dir.file("adapters/antigravity-acp/" + std::string(version) + "/agy_acp_server.par", "x");
    const auto ps =
        c.ps.empty()
            ? f.dir.path() / "no-ps"
            : f.dir.script(
                  "ps", "#!/bin/sh\n[ \"$*\" = '-axww -o command=' ] || exit 3\nADAPTERS='" +
                            f.managed.string() + "'\nREAL='" + real.string() + "'\n" + c.ps + "\n");
    f.settings.ps = ps;
    remove_superseded_server(f.settings);
    EXPECT_EQ(fs::exists(f.folder("1.1.1")), c.older_kept) << c.name;
    // The newest pinned release and a version not pinned are never touched.
    EXPECT_TRUE(fs::exists(f.folder("1.2.1"))) << c.name;
    EXPECT_TRUE(fs::exists(f.folder("1.0.0"))) << c.name;
    EXPECT_TRUE(f.leftovers().empty()) << c.name;
  }
}

}  // namespace
}  // namespace rovedizi::harness::install
