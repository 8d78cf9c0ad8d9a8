/*
 * Runs whole installs in temporary folders, with a local HTTP server standing in for GitHub. A
 * fixture builds an installation running 0.40.0, packs a fake 0.46.0 with the real tar and serves
 * it with a matching release record; the tests then install it, either directly or through the
 * update service. A fault is brought in by changing one part of that setup, and the test compares
 * the error and what is left on disk. What is to be served must be routed before the install
 * starts, and `current` is the link that shows whether a switch took place.
 */
#include "harness/install/codex_release.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <mutex>

#include <openssl/evp.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "harness/install/harness_updater.h"
#include "harness/testing/run_async.h"
#include "harness/testing/temp_dir.h"
#include "process/blocking_child.h"
#include "util/hex.h"
#include "util/http/testing/http_server.h"
#include "util/read_file.h"

namespace rovedizi::harness::install {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using harness::testing::TempDir;
using util::http::testing::HttpServer;
using util::http::testing::Route;

// Used alike in the manifest, the release folder names and the asset name, which have to agree for
// an install to pass. The packaged program is a shell script, so the tests don't need a machine of
// this target.
constexpr const char* kTarget = "x86_64-unknown-linux-musl";

// EVP_Digest hashes in one call and sets `size` to the 32 bytes SHA-256 yields, so only those are
// turned into hex, giving 64 digits.
std::string sha256_hex(std::string_view bytes) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(bytes.data(), bytes.size(), out, &size, EVP_sha256(), nullptr);
  return util::to_hex(std::string_view(reinterpret_cast<const char*>(out), size));
}

// The entry point and folder names match what `make_package` creates. The arguments are pasted in
// without JSON escaping, so they must hold no quotes or backslashes.
std::string manifest(const std::string& version, const std::string& variant = "codex") {
  return R"({"layoutVersion":1,"version":")" + version + R"(","target":")" + kTarget +
         R"(","variant":")" + variant +
         R"(","entrypoint":"bin/codex","resourcesDir":"codex-resources","pathDir":"codex-path"})";
}

// A release folder whose `bin/codex` prints "codex-cli <version>".
void make_package(const fs::path& dir, const std::string& version,
                  const std::string& manifest_text) {
  // Missing parents are created too, which lets the fixture build its first release before the
  // root or `releases` exists.
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "codex-resources");
  fs::create_directories(dir / "codex-path");
  // Written as given, so the manifest may disagree with the folder's contents. The unnamed stream
  // closes at the end of the statement, so the text is on disk before the folder is packed.
  std::ofstream(dir / "codex-package.json") << manifest_text;
  std::ofstream(dir / "bin" / "codex") << "#!/bin/sh\necho \"codex-cli " << version << "\"\n";
  // This sets mode 0755 whatever the umask is. Tar records the mode, so the unpacked script can be
  // run as well.
  fs::permissions(dir / "bin" / "codex", fs::perms::owner_all | fs::perms::group_read |
                                             fs::perms::group_exec | fs::perms::others_read |
                                             fs::perms::others_exec);
}

// Packs the contents of `folder` and returns the archive's bytes, which the fixture both serves
// and hashes. `-C` makes the entry names relative to the folder, so `bin` and the manifest sit at
// the top of the archive.
std::string tar_gz(const fs::path& folder, const fs::path& out) {
  process::ChildCommand command("/usr/bin/env");
  command.arg("tar").arg("-czf").arg(out.string()).arg("-C").arg(folder.string());
  // The top-level entries by name, not ".": the folder the install makes keeps its own mode.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder))
    names.push_back(entry.path().filename().string());
  // Tar refuses to create an archive when it is given no names.
  if (names.empty()) names.push_back(".");
  for (const auto& name : names) command.arg(name);
  // A failed start is reported with EXPECT because ASSERT can only be used in functions returning
  // void.
  auto child = process::BlockingChild::start(std::move(command));
  EXPECT_TRUE(child.has_value());
  if (child) {
    // Tar has to finish before the file is read below, or the bytes served and hashed could be a
    // part of the archive.
    child->wait_exit(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    child->reap();
  }
  return *util::read_file(out);
}

// A standalone installation running 0.40.0, and a GitHub stand-in serving release 0.46.0.
struct Standalone {
  // Declared first and so destroyed last: the folder outlives the server and the paths that point
  // into it.
  TempDir dir;
  HttpServer github;
  fs::path root;
  fs::path old_release;

  Standalone() {
    // One level below the temporary folder, so that the package folder and archive made by `serve`
    // stay outside the root and don't show up in `entries()`.
    root = dir.path() / "codex";
    old_release = root / "releases" / (std::string("0.40.0-") + kTarget);
    make_package(old_release, "0.40.0", manifest("0.40.0"));
    fs::create_directory_symlink(old_release, root / "current");
  }
  // Leads through `current`, so the same path names the new program once the link has been
  // switched.
  fs::path executable() const { return root / "current" / "bin" / "codex"; }
  // Serves 0.46.0 built from `build` (a package folder maker), with the digest and size given
  // (the archive's own when absent).
  void serve(const std::function<void(const fs::path&)>& build,
             std::optional<std::string> digest = std::nullopt,
             std::optional<std::string> size = std::nullopt, std::string url_prefix = "") {
    // Cleared first, so a second call can't mix files of an earlier package into the new one.
    auto package = dir.path() / "package";
    fs::remove_all(package);
    build(package);
    auto bytes = tar_gz(package, dir.path() / "package.tar.gz");
    auto asset = std::string("codex-package-") + kTarget + ".tar.gz";
    auto path = "/openai/codex/releases/download/rust-v0.46.0/" + asset;
    // The archive is served here whatever `url_prefix` says, because the prefix changes only the
    // address stated in the record. A foreign address is thus refused for what it is, not for a
    // failed download.
    github.route(path, Route{200, bytes, "application/gzip"});
    if (url_prefix.empty()) url_prefix = github.base();
    // The entry named "other" comes first and has no address or digest, so the asset must be found
    // by its name and not by its place. The size is pasted without quotes and becomes a JSON
    // number.
    github.route(
        "/repos/openai/codex/releases/tags/rust-v0.46.0",
        Route{200, R"({"assets":[{"name":"other"},{"name":")" + asset +
                       R"(","browser_download_url":")" + url_prefix + path +
                       R"(","digest":"sha256:)" + digest.value_or(sha256_hex(bytes)) +
                       R"(","size":)" + size.value_or(std::to_string(bytes.size())) + "}]}"});
  }
  CodexInstallSettings settings() const {
    CodexInstallSettings s;
    s.github_api = github.base();
    s.github_web = github.base();
    return s;
  }
  // Waits for the install to end and returns its result. Without `given` it runs with the
  // fixture's settings, which set neither a progress callback nor a checkpoint.
  std::expected<void, CodexInstallError> install(std::string version = "0.46.0",
                                                 std::optional<CodexInstallSettings> given = {}) {
    auto s = given ? *given : settings();
    return harness::testing::run_async([&](auto) {
      return install_codex_release(CodexInstallation{root, kTarget}, version, s);
    });
  }
  // Resolves the link to the release folder it names. It throws when the link leads nowhere, so it
  // can't be used once `releases` has been moved away.
  fs::path current() const { return fs::canonical(root / "current"); }
  // Everything in the root and in releases, leftovers included.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(root)) names.push_back(e.path().filename().string());
    for (auto& e : fs::directory_iterator(root / "releases"))
      names.push_back("releases/" + e.path().filename().string());
    // Directory iteration has no fixed order, so the names are sorted to be compared with a
    // written list.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST(CodexRelease, InstallsTheVerifiedReleaseAndSwitchesCurrent) {
  Standalone s;
  s.serve([](const fs::path& p) { make_package(p, "0.46.0", manifest("0.46.0")); });
  std::vector<std::pair<std::uint64_t, std::string>> progress;
  auto settings = s.settings();
  // Progress is reported from the blocking pool, not from the test's thread, so the vector needs a
  // lock while the install runs.
  std::mutex m;
  settings.progress = [&](std::uint64_t done, std::optional<std::uint64_t>, std::string text) {
    std::lock_guard lock(m);
    progress.emplace_back(done, std::move(text));
  };
  // Makes the test fail if the install never calls the checkpoint, since the expectation inside it
  // would then go unchecked.
  bool checkpoint_passed = false;
  settings.checkpoint = [&] {
    // Nothing is in place yet when the checkpoint runs.
    EXPECT_EQ(s.current(), fs::canonical(s.old_release));
    checkpoint_passed = true;
    return CodexCheckpoint::Pass;
  };
  // The umask can only be read by setting it, so it is set to 0 and put back at once. With a mask
  // of 022 the mode expected below is 0777 & ~022 = 0755.
  const auto mask = ::umask(0);
  ::umask(mask);
  auto installed = s.install("0.46.0", settings);
  ASSERT_TRUE(installed) << to_string(installed.error());
  EXPECT_TRUE(checkpoint_passed);
  EXPECT_EQ(s.current().filename(), std::string("0.46.0-") + kTarget);
  // The new release folder has the mode any folder the user makes gets.
  EXPECT_EQ(fs::status(s.current()).permissions() & fs::perms::all,
            fs::perms(0777 & ~mask) & fs::perms::all);
  // The list is exact: the lock file stays behind after an install and the old release is kept,
  // while a leftover archive or staging folder would add a name and fail here.
  EXPECT_EQ(s.entries(), (std::vector<std::string>{"current", "install.lock", "releases",
                                                   std::string("releases/0.40.0-") + kTarget,
                                                   std::string("releases/0.46.0-") + kTarget}));
  // Room for the opening report at 0 bytes, the closing one and at least one in between; how many
  // more there are is left open.
  ASSERT_GE(progress.size(), 3u);
  EXPECT_EQ(progress.front(),
            (std::pair<std::uint64_t, std::string>{0, "Downloading Codex 0.46.0"}));
  EXPECT_EQ(progress.back().second, "Unpacking verified update");
  EXPECT_EQ(codex_standalone_layout(s.executable()),
            (CodexInstallation{fs::canonical(s.root), kTarget}));
  // Installing the version that runs now is refused by the downgrade guard.
  EXPECT_EQ(to_string(s.install("0.46.0").error()),
            "Codex 0.46.0 is already installed; not switching back to 0.46.0");
}

// Each faulty release is refused with its message and leaves the installation as it was: the
// old release current, no archive, no staging folder.
TEST(CodexRelease, FaultyReleasesChangeNothing) {
  using Why = CodexInstallError::Case;
  // `setup` changes a fresh fixture before the install of `version`. `error` is matched as a part
  // of the text, because some messages go on with a system error or byte counts, while `which`
  // must be the exact case.
  struct Case {
    std::string name;
    std::function<void(Standalone&)> setup;
    std::string version;
    std::string error;
    Why which;
  };
  auto good = [](const fs::path& p) { make_package(p, "0.46.0", manifest("0.46.0")); };
  // The two digest rows differ in where they stop: 64 digits have the right form and fail only
  // against the downloaded archive, while 63 are no SHA-256 digest and are refused when the record
  // is read. The two version rows serve nothing, so their errors also show that the version is
  // checked before the lookup, which would otherwise fail first.
  std::vector<Case> cases = {
      {"wrong digest", [&](Standalone& s) { s.serve(good, std::string(64, 'a')); }, "0.46.0",
       "Codex update archive failed SHA-256 verification", Why::DigestMismatch},
      {"short digest", [&](Standalone& s) { s.serve(good, std::string(63, 'a')); }, "0.46.0",
       "release asset has no SHA-256 digest", Why::NoDigest},
      {"wrong size", [&](Standalone& s) { s.serve(good, std::nullopt, "5"); }, "0.46.0",
       "Codex update download was incomplete", Why::DownloadIncomplete},
      {"other host",
       [&](Standalone& s) { s.serve(good, std::nullopt, std::nullopt, "http://example.com"); },
       "0.46.0", "release asset URL was missing or untrusted", Why::UntrustedAsset},
      {"no entry point",
       [&](Standalone& s) {
         // The manifest still names `bin/codex`, so the metadata matches and the refusal comes
         // from the missing file.
         s.serve([](const fs::path& p) {
           make_package(p, "0.46.0", manifest("0.46.0"));
           fs::remove(p / "bin" / "codex");
         });
       },
       "0.46.0", "Codex update package has no executable", Why::NoExecutable},
      {"resources outside",
       [&](Standalone& s) {
         // The folder is empty, so a plain remove is enough before the link takes its place. The
         // link leads to a folder that exists, so the package is refused for leaving its own
         // folder, not for a missing one.
         s.serve([&s](const fs::path& p) {
           make_package(p, "0.46.0", manifest("0.46.0"));
           fs::remove(p / "codex-resources");
           fs::create_directory_symlink(s.dir.path(), p / "codex-resources");
         });
       },
       "0.46.0", "Codex update package contains an unsafe resource path", Why::UnsafeResourcePath},
      {"other variant",
       [&](Standalone& s) {
         // Version and target are right, so the variant alone causes the mismatch.
         s.serve([](const fs::path& p) { make_package(p, "0.46.0", manifest("0.46.0", "exec")); });
       },
       "0.46.0", "Codex update package metadata did not match the requested release",
       Why::PackageMismatch},
      {"unsafe version", [&](Standalone&) {}, "../x", "Codex release version is unavailable",
       Why::NoVersion},
      {"older version", [&](Standalone&) {}, "0.39.0",
       "Codex 0.40.0 is already installed; not switching back to 0.39.0", Why::AlreadyInstalled},
      {"lock held",
       [&](Standalone& s) {
         s.serve(good);
         // A flock lock belongs to the open file description, so this one conflicts with the
         // install's own open of the file even within one process. The descriptor is left open on
         // purpose, as closing it would drop the lock before the install runs.
         int fd = ::open((s.root / "install.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
         ::flock(fd, LOCK_EX);  // held by this open description until the process ends
       },
       "0.46.0", "another Codex installation is already in progress", Why::InstallBusy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own installation and server, so a lock or leftover of one can't affect
    // the next.
    Standalone s;
    c.setup(s);
    auto installed = s.install(c.version);
    // `error()` may only be read on a failure, so a case that installs after all ends the test
    // here.
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.error().which, c.which) << to_string(installed.error());
    EXPECT_NE(to_string(installed.error()).find(c.error), std::string::npos)
        << to_string(installed.error());
    EXPECT_EQ(s.current(), fs::canonical(s.old_release));
    // Searches the root and `releases` for leftovers. The fixture's own `package.tar.gz` lies
    // outside the root and is not listed.
    for (const auto& name : s.entries()) {
      EXPECT_EQ(name.find(".partial"), std::string::npos) << name;
      EXPECT_EQ(name.find(".tar.gz"), std::string::npos) << name;
      EXPECT_NE(name, std::string("releases/0.46.0-") + kTarget);
    }
  }
}

// The staging folder is made inside the installation's own `releases` folder only; without it
// the install stops there, creating nothing.
TEST(CodexRelease, StagingNeedsTheReleasesFolder) {
  Standalone s;
  s.serve([](const fs::path& p) { make_package(p, "0.46.0", manifest("0.46.0")); });
  // Renaming leaves `current` in place but leading nowhere. The release is still served, so a
  // failed lookup can't be the cause of the error.
  fs::rename(s.root / "releases", s.dir.path() / "moved");
  auto installed = s.install("0.46.0");
  ASSERT_FALSE(installed);
  EXPECT_EQ(to_string(installed.error()),
            "could not stage Codex update: No such file or directory");
  // The system's own error is kept.
  EXPECT_EQ(installed.error().which, CodexInstallError::Case::NotStaged);
  // Comparing with `std::errc` tests the meaning of the code, not its category or raw number.
  EXPECT_EQ(installed.error().code, std::errc::no_such_file_or_directory);
  // Listed by hand because `entries()` would throw on the missing `releases`. The lock file in the
  // result shows that the lock is taken before staging begins.
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(s.root)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"current", "install.lock"}));
}

TEST(CodexRelease, ManifestAndLayoutRules) {
  TempDir dir;
  auto folder = dir.path() / "r";
  fs::create_directories(folder);
  // The first 60 characters end inside the target, at "x86_64-unknow", so the added brace falls
  // within an unclosed string and the text is not valid JSON.
  std::ofstream(folder / "codex-package.json") << manifest("1.0.0").substr(0, 60) + "}";
  EXPECT_NE(
      to_string(read_codex_manifest(folder).error()).find("Codex package manifest was invalid"),
      std::string::npos);
  // Opening the file again empties it. `substr(1)` drops the manifest's own opening brace, so the
  // extra key becomes the first of an otherwise complete object; an unknown key is accepted.
  std::ofstream(folder / "codex-package.json")
      << R"({"extra":true,)" << manifest("1.0.0").substr(1);
  EXPECT_TRUE(read_codex_manifest(folder));
  // Holds each of the four permitted signs. The length of 129 below is one more than the limit of
  // 128.
  EXPECT_TRUE(is_safe_release_name("0.46.0-alpha+1_x"));
  EXPECT_FALSE(is_safe_release_name(".."));
  EXPECT_FALSE(is_safe_release_name("a/b"));
  EXPECT_FALSE(is_safe_release_name(std::string(129, 'a')));

  // `current` naming another release than the running program: not a standalone layout.
  Standalone s;
  auto other = s.root / "releases" / (std::string("0.41.0-") + kTarget);
  // A complete and valid package, so only `current` can be the reason why its program is not taken
  // for a standalone layout.
  make_package(other, "0.41.0", manifest("0.41.0"));
  EXPECT_TRUE(codex_standalone_layout(s.executable()));
  EXPECT_FALSE(codex_standalone_layout(other / "bin" / "codex"));
}

// A failure keeps what the lower part said as a value (the system's error, the JSON reader's
// refusal, the HTTP client's failure); its text is the error's own. A refusing checkpoint
// cancels the install.
TEST(CodexRelease, FailuresKeepWhatTheLowerPartSaid) {
  TempDir dir;
  std::ofstream(dir.path() / "codex-package.json") << "{";
  // Has no routes at all, so the release lookup is answered with an HTTP error status.
  Standalone unserved;
  auto settings = unserved.settings();
  // Reaches only the `refusing` install, through the copy below; `unserved.install` runs with its
  // fixture's own settings.
  settings.checkpoint = [] { return CodexCheckpoint::Cancelled; };
  Standalone refusing;
  refusing.serve([](const fs::path& p) { make_package(p, "0.46.0", manifest("0.46.0")); });
  auto refusing_settings = refusing.settings();
  refusing_settings.checkpoint = settings.checkpoint;

  // The calls run while the array is built, the two installs included, and each one must fail for
  // its `error()` to be readable.
  const struct {
    std::string name;
    CodexInstallError error;
    CodexInstallError::Case which;
    std::string text;  // the whole text, or its start when it ends with ": "
  } rows[] = {
      {"no manifest", read_codex_manifest(dir.path() / "missing").error(),
       CodexInstallError::Case::ManifestUnreadable,
       "could not read Codex package manifest: No such file or directory"},
      {"manifest not json", read_codex_manifest(dir.path()).error(),
       CodexInstallError::Case::ManifestNotJson, "Codex package manifest was invalid: "},
      {"release not json", read_codex_release("nope", "a.tar.gz", "https://").error(),
       CodexInstallError::Case::ReleaseNotJson, "release response was invalid: "},
      {"no asset", read_codex_release(R"({"assets":[]})", "a.tar.gz", "https://").error(),
       CodexInstallError::Case::NoAsset, "release does not contain a.tar.gz"},
      {"no release", unserved.install("0.46.0").error(), CodexInstallError::Case::LookupFailed,
       "release lookup failed: "},
      {"checkpoint", refusing.install("0.46.0", refusing_settings).error(),
       CodexInstallError::Case::Cancelled, "update cancelled"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.error.which, row.which);
    const auto text = to_string(row.error);
    // Words of a lower part can't be written down here, so such rows check the fixed start and
    // that something follows it. Other rows must match in full.
    if (row.text.ends_with(": "))
      EXPECT_TRUE(text.starts_with(row.text) && text.size() > row.text.size()) << text;
    else
      EXPECT_EQ(text, row.text);
  }
  // The indices from here on follow the order of the rows above, so a row added in between shifts
  // them.
  EXPECT_EQ(rows[0].error.code, std::errc::no_such_file_or_directory);
  ASSERT_TRUE(rows[1].error.json);
  EXPECT_EQ(to_string(rows[1].error),
            "Codex package manifest was invalid: " + rows[1].error.json->message);
  ASSERT_TRUE(rows[2].error.json);
  ASSERT_TRUE(rows[4].error.http);
  // The server did answer, but with an error status; a failed connection would not pass here.
  EXPECT_EQ(rows[4].error.http->kind, util::http::Failure::Kind::Status);
  EXPECT_EQ(to_string(rows[4].error), "release lookup failed: " + rows[4].error.http->message);
  // The refused checkpoint left the running release current.
  EXPECT_EQ(refusing.current(), fs::canonical(refusing.old_release));
}

// The update service applies a standalone release: downloading with progress, installing,
// then verifying the new program's version.
// The update service of a Codex running from `s`, with GitHub at `s`'s stand-in.
UpdaterSettings codex_updater_settings(const Standalone& s, const fs::path& data) {
  UpdaterSettings settings;
  settings.data_dir = data;
  settings.agents = {HarnessKind::Codex};
  // The list of harnesses and the program's path are supplied here, so the result doesn't depend
  // on what is installed on the machine.
  settings.source.listed = [] { return std::vector<HarnessKind>{HarnessKind::Codex}; };
  // The path is copied into the callback and leads through `current`, so asking again after the
  // switch yields the new program, whose version is then verified.
  settings.source.executable =
      [path = s.executable()](HarnessKind) -> std::expected<fs::path, InstallError> {
    return path;
  };
  settings.feeds.github_api = s.github.base();
  settings.feeds.github_web = s.github.base();
  settings.updated_hold = std::chrono::milliseconds(10);
  return settings;
}

TEST(CodexRelease, UpdateServiceAppliesAStandaloneRelease) {
  Standalone s;
  s.serve([](const fs::path& p) { make_package(p, "0.46.0", manifest("0.46.0")); });
  // The check needs only the tag from this route; the record with the asset comes from the tag's
  // own route, set by `serve`.
  s.github.route("/repos/openai/codex/releases/latest",
                 Route{200, R"({"tag_name":"rust-v0.46.0"})"});
  TempDir data;
  asio::io_context io;
  auto updater = HarnessUpdater::create(io.get_executor(), codex_updater_settings(s, data.path()));
  std::vector<std::string> phases;
  auto watch = updater->subscribe();
  // Drives the loop on this thread one handler at a time and notes the phase after each, skipping
  // repeats. The restart is needed because an `io_context` that has run out of work stays stopped,
  // and `run_one` would then return at once.
  auto run = [&](auto make) {
    auto future = asio::co_spawn(io, make(), asio::use_future);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
      io.restart();
      io.run_one();
      auto list = watch.borrow();
      if (!list.empty() && (phases.empty() || phases.back() != list[0].phase))
        phases.push_back(list[0].phase);
    }
    return future.get();
  };
  auto checked = run([&] { return updater->check_one(HarnessKind::Codex); });
  ASSERT_TRUE(checked) << to_string(checked.error());
  auto status = updater->snapshot()[0];
  EXPECT_EQ(status.phase, "available");
  EXPECT_TRUE(status.can_apply);
  // Drops the phases of the check, so the search below sees only those of the update.
  phases.clear();
  auto applied = run([&] { return updater->apply(HarnessKind::Codex); });
  ASSERT_TRUE(applied) << to_string(applied.error());
  EXPECT_EQ(*applied, "0.46.0");
  // The phases seen, in order (steps within one turn of the loop may be missed).
  std::vector<std::string> expected = {"downloading", "installing", "verifying", "updated"};
  // Each search starts where the last one matched, so the phases must come in this order, while
  // others may lie in between. Once one is missing, `at` stays at the end and the later ones fail
  // too.
  auto at = phases.begin();
  for (const auto& phase : expected) {
    at = std::find(at, phases.end(), phase);
    EXPECT_NE(at, phases.end()) << phase;
  }
  EXPECT_EQ(s.current().filename(), std::string("0.46.0-") + kTarget);
  updater->stop();
  // Gives handlers still queued after the stop a chance to finish before the updater and the loop
  // are destroyed.
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
}

// The release lookup keeps the update checker's time limit: a GitHub that never finishes its
// answer fails the update instead of holding Codex's sessions back.
TEST(CodexRelease, AReleaseLookupThatNeverEndsFailsWithinTheCheckersLimit) {
  Standalone s;
  s.github.route("/repos/openai/codex/releases/latest",
                 Route{200, R"({"tag_name":"rust-v0.46.0"})"});
  // If this body were read in full, the error would be that the asset is missing. The "release
  // lookup failed" expected below therefore shows that the request itself was given up.
  s.github.route("/repos/openai/codex/releases/tags/rust-v0.46.0",
                 Route{200, R"({"assets":[]})", "application/json", 2});
  TempDir data;
  asio::io_context io;
  auto settings = codex_updater_settings(s, data.path());
  // Far below the 60 seconds the loop waits, so a lookup without a limit is clearly told apart
  // from one that timed out.
  settings.http.total_timeout = std::chrono::milliseconds(500);
  auto updater = HarnessUpdater::create(io.get_executor(), settings);
  // Returns the future and not its value: `get()` on an unfinished one would block the very thread
  // that has to run the loop.
  auto run = [&](auto make) {
    auto future = asio::co_spawn(io, make(), asio::use_future);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (future.wait_for(std::chrono::seconds(0)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
      io.restart();
      // Short slices let the deadline be checked even when no handler is ready, where `run_one`
      // could wait without end.
      io.run_for(std::chrono::milliseconds(10));
    }
    return future;
  };
  auto checked = run([&] { return updater->check_one(HarnessKind::Codex); });
  ASSERT_EQ(checked.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  ASSERT_TRUE(checked.get());
  auto applying = run([&] { return updater->apply(HarnessKind::Codex); });
  // Noted before the stop, which could itself end the waiting update and make it look as if it had
  // answered in time. The assertion comes after the loop has run on, so a failing test winds down
  // the same way.
  const bool answered = applying.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
  updater->stop();
  io.restart();
  io.run_for(std::chrono::milliseconds(100));
  ASSERT_TRUE(answered) << "the lookup was still waiting";
  auto applied = applying.get();
  ASSERT_FALSE(applied);
  EXPECT_TRUE(to_string(applied.error()).starts_with("release lookup failed: "))
      << to_string(applied.error());
  EXPECT_EQ(updater->snapshot()[0].phase, "failed");
}

}  // namespace
}  // namespace rovedizi::harness::install
