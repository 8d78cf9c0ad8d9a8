#pragma once

// Codex installed as a standalone release: an installation root holding `releases/<version>-
// <target>` folders and a `current` link naming the active one. The update installs the
// release the check found: it looks the release up on GitHub, streams its package archive to
// disk while hashing it with SHA-256, refuses it unless size and digest match what the release
// states, unpacks it with the system tar into a staging folder beside the releases, checks the
// package, moves it into place and switches `current` with one rename. The active release is
// never touched before the new one passed every check, and no archive or staging folder is
// left behind, whatever the outcome (also when the install is abandoned).
//
// The blocking helpers are thread-safe; `install_codex_release` runs on the caller's executor
// and puts its file work, the download and tar on the blocking pool.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <boost/asio/awaitable.hpp>

#include "process/updater_runner.h"
#include "util/cancel_token.h"
#include "util/http/client.h"
#include "util/json_read.h"

namespace rovedizi::harness::install {

// The root of a standalone installation and the target of the release that runs now.
struct CodexInstallation {
  std::filesystem::path root;
  std::string target;
  bool operator==(const CodexInstallation&) const = default;
};

// Why a standalone Codex install, or one of its steps, stopped. Each case has its fixed words
// (`to_string` writes them); what a lower part said is kept as it came: the system's error, the
// JSON reader's refusal, the HTTP client's failure, the tar runner's error.
struct CodexInstallError {
  enum class Case {
    ManifestUnreadable,         // "could not read Codex package manifest: <system error>"
    ManifestNotJson,            // "Codex package manifest was invalid: <JSON reader's words>"
    ManifestInvalid,            // "Codex package manifest was invalid: <the rule it broke>"
    PackageMismatch,            // "Codex update package metadata did not match the requested
                                // release"
    PackageUninspectable,       // "could not inspect Codex update package: <system error>"
    NoExecutable,               // "Codex update package has no executable: <system error>"
    EntrypointEscaped,          // "Codex update package entrypoint escaped the release directory"
    PackageIncomplete,          // "Codex update package is incomplete: <system error>"
    UnsafeResourcePath,         // "Codex update package contains an unsafe resource path"
    LockNotOpened,              // "could not open Codex install lock: <system error>"
    InstallBusy,                // "another Codex installation is already in progress"
    LockFailed,                 // "could not lock the Codex installation: <system error>"
    InstallationUninspectable,  // "could not inspect Codex installation: <system error>"
    ReleaseUninspectable,       // "could not inspect installed Codex release: <system error>"
    DestinationEscaped,         // "Codex release destination escaped the installation"
    ActivationNotStaged,        // "could not stage Codex activation: <system error>"
    ActivationFailed,           // "could not activate Codex release: <system error>"
    ReleaseNotJson,             // "release response was invalid: <JSON reader's words>"
    NoAsset,                    // "release does not contain <asset name>"
    UntrustedAsset,             // "release asset URL was missing or untrusted"
    NoDigest,                   // "release asset has no SHA-256 digest"
    NotStaged,                  // "could not stage Codex update: <system error>"
    ArchiveNotCreated,          // "could not create Codex update archive: <system error>"
    ArchiveNotWritten,          // "could not write Codex update archive: <system error>"
    ArchiveNotFinished,         // "could not finish Codex update archive: <system error>"
    ArchiveNotSynced,           // "could not sync Codex update archive: <system error>"
    DownloadFailed,             // "Codex download failed: <HTTP client's words>"
    DownloadIncomplete,         // "Codex update download was incomplete (<got> of <size> bytes)"
    DigestMismatch,             // "Codex update archive failed SHA-256 verification"
    NoTar,                      // "system tar is unavailable"
    UnpackFailed,               // the tar runner's error
    Cancelled,                  // "update cancelled"
    NoVersion,                  // "Codex release version is unavailable"
    BadTarget,                  // "Codex standalone target is invalid"
    AlreadyInstalled,           // "Codex <running> is already installed; not switching back to
                                // <wanted>"
    LookupFailed,               // "release lookup failed: <HTTP client's words>"
    NotPlaced,                  // "could not install Codex release: <system error>"
  };
  Case which = Case::Cancelled;
  std::error_code code = {};                         // the system's error
  std::optional<util::JsonReadError> json = {};      // ManifestNotJson, ReleaseNotJson
  std::optional<util::http::Failure> http = {};      // DownloadFailed, LookupFailed
  std::optional<process::UpdaterError> unpack = {};  // UnpackFailed
  // ManifestInvalid: the rule; NoAsset: the asset; AlreadyInstalled: the running version.
  std::string words = {};
  std::string wanted = {};  // AlreadyInstalled: the version asked for
  std::uint64_t got = 0;    // DownloadIncomplete
  std::uint64_t size = 0;   // DownloadIncomplete

  static CodexInstallError of(Case which) { return CodexInstallError{which}; }
  static CodexInstallError os(Case which, std::error_code code) {
    CodexInstallError error{which};
    error.code = code;
    return error;
  }
  static CodexInstallError saying(Case which, std::string words) {
    CodexInstallError error{which};
    error.words = std::move(words);
    return error;
  }
};

std::string to_string(const CodexInstallError& error);

// What the installing checkpoint answers: the install goes on, or is cancelled.
enum class CodexCheckpoint { Pass, Cancelled };

struct CodexPackageManifest {
  std::uint32_t layout_version = 0;
  std::string version;
  std::string target;
  std::string variant;
  std::string entrypoint;
  std::string resources_dir;
  std::string path_dir;
};

// 1 to 128 bytes of ASCII letters, digits, "+", "-", "." and "_", and neither "." nor "..".
bool is_safe_release_name(std::string_view text);

// `codex-package.json` of a release folder: every key present once with its type.
std::expected<CodexPackageManifest, CodexInstallError> read_codex_manifest(
    const std::filesystem::path& folder);
// The checks of an unpacked package for `version` and `target` (manifest values, an entry
// point and resource folders that stay inside the folder).
std::expected<void, CodexInstallError> check_codex_package(const std::filesystem::path& folder,
                                                           std::string_view version,
                                                           std::string_view target);
// The standalone layout of a `codex` executable (root/releases/<release>/bin/codex, `current`
// naming that release, its manifest a layout-1 "codex" package), or none.
std::optional<CodexInstallation> codex_standalone_layout(const std::filesystem::path& executable);

// The installation's `install.lock`, held exclusively until dropped.
class CodexInstallLock {
 public:
  CodexInstallLock() = default;
  explicit CodexInstallLock(int fd) : fd_(fd) {}
  CodexInstallLock(CodexInstallLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  CodexInstallLock& operator=(CodexInstallLock&& other) noexcept;
  ~CodexInstallLock() { release(); }
  void release();

 private:
  int fd_ = -1;
};
std::expected<CodexInstallLock, CodexInstallError> lock_codex_install(
    const std::filesystem::path& root);

// Points `current` at `release` (inside root/releases) through one rename of a fresh link.
std::expected<void, CodexInstallError> activate_codex_release(const std::filesystem::path& root,
                                                              const std::filesystem::path& release,
                                                              std::string_view install_id);

// The asset of a GitHub release record: its download address (which must start with
// `trusted_prefix`), its SHA-256 digest in lower case, and its size when stated.
struct CodexAsset {
  std::string url;
  std::string sha256;
  std::optional<std::uint64_t> size;
};
std::expected<CodexAsset, CodexInstallError> read_codex_release(std::string_view body,
                                                                std::string_view asset_name,
                                                                std::string_view trusted_prefix);

struct CodexInstallSettings {
  // The GitHub REST API and the GitHub web host the release downloads come from (settings).
  std::string github_api = "https://api.github.com";
  std::string github_web = "https://github.com";
  util::http::Options http;
  std::chrono::milliseconds download_limit = std::chrono::seconds(900);
  std::chrono::milliseconds tar_limit = std::chrono::seconds(900);
  util::CancelToken cancel;
  // Download progress (bytes so far, the size the release states, the text); called from the
  // blocking pool.
  std::function<void(std::uint64_t, std::optional<std::uint64_t>, std::string)> progress;
  // The update's installing checkpoint, called on the caller's executor once the package has
  // passed its checks and before anything is moved into place; Cancelled ends the install as
  // cancelled.
  std::function<CodexCheckpoint()> checkpoint;
};

// Installs release `version` of `installation` and makes it current.
boost::asio::awaitable<std::expected<void, CodexInstallError>> install_codex_release(
    CodexInstallation installation, std::optional<std::string> version,
    CodexInstallSettings settings);

}  // namespace rovedizi::harness::install
