#pragma once

// Antigravity's managed server brought to the release the ACP registry names. The pinned
// release is accepted by the digest built into the engine; any other only when every file of
// its archive carries the vendor's code signature and the unpacked server reports exactly the
// announced version. Both checks run on the staging folder, so an unverified server is never
// moved into place. After a verified update the installs of older pinned releases that no
// running process uses any more are removed.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "harness/acp/agent_spec.h"
#include "harness/acp/antigravity_paths.h"
#include "harness/harness_error.h"
#include "harness/install/archive_install.h"
#include "harness/install/feeds.h"
#include "util/env.h"

namespace rovedizi::harness::install {

// The code requirement handed to codesign: an Apple Developer ID signature issued to the
// vendor's team.
inline constexpr std::string_view kAntigravityCodeRequirement =
    "anchor apple generic and certificate 1[field.1.2.840.113635.100.6.2.6] exists and "
    "certificate leaf[field.1.2.840.113635.100.6.1.13] exists and "
    "certificate leaf[subject.OU] = \"EQHXZ8M8AV\"";

struct ManagedServerSettings {
  // Newest first.
  std::vector<acp::ArchiveServerSpec> pinned = acp::pinned_antigravity_releases();
  std::filesystem::path codesign = "/usr/bin/codesign";
  std::string requirement = std::string(kAntigravityCodeRequirement);
  std::filesystem::path ps = "/bin/ps";
  std::chrono::milliseconds sign_limit = std::chrono::seconds(180);  // per file
  std::chrono::milliseconds version_limit = std::chrono::seconds(60);
  // Its token also ends a running check (the check's process is killed).
  DownloadOptions download;
  util::EnvLookup env = util::process_env();
};

// Why a release was not installed, before or after the download; each is an install failure
// of the adapter ("adapter install failed: ...").
struct ServerCheckFault {
  enum class Kind {
    NoArchive,        // "the ACP registry lists no Google-hosted Antigravity {version} archive
                      // for this platform"
    NoDigest,         // "the pinned Antigravity {version} archive cannot be verified here: no
                      // SHA-512 digest is recorded for it"
    NotRegular,       // "{path} is not a regular file"
    NoFiles,          // "the archive contains no files"
    VerifierNotRun,   // "could not run the verifier: {system error}"
    SignTimedOut,     // "checking {path} took longer than {seconds}s"
    NotSigned,        // "{path} is not signed by Google: {codesign's standard error}"
    VersionTimedOut,  // "the downloaded Antigravity server did not report its version within
                      // {seconds}s"
    NoBuildLabel,     // "the downloaded Antigravity {version} server reported no build label"
    OtherVersion,     // "the ACP registry lists Antigravity {version}, but its archive contains
                      // {found}"
  };
  Kind kind = Kind::NoFiles;
  std::string subject = {};  // the version, or the file's path
  std::string detail = {};   // the system error, codesign's words, or the version found
  long long seconds = 0;
};
// The fault's text; the signature faults inside "code signature verification failed: {}".
std::string to_string(const ServerCheckFault& fault);

// Installs the release (see above) and answers the installed server's path. A release already
// installed with the stamp its method gives answers at once, without the network.
boost::asio::awaitable<std::expected<std::filesystem::path, HarnessError>>
update_antigravity_server(AntigravityRelease release, ManagedServerSettings settings);

// The two checks of a release that is not pinned, on its unpacked staging folder. Blocking.
std::expected<void, HarnessError> check_code_signatures(const std::filesystem::path& staging,
                                                        const ManagedServerSettings& settings);
std::expected<void, HarnessError> check_server_version(const std::filesystem::path& staging,
                                                       std::string_view version,
                                                       const ManagedServerSettings& settings);

// Removes the install folder of every pinned release older than the newest one that no
// running process's command line mentions; a failure only skips (or, for the deletion, logs).
// Blocking: runs `ps` and deletes folders.
void remove_superseded_server(const ManagedServerSettings& settings);
// `remove_superseded_server` on the blocking pool.
boost::asio::awaitable<void> spawn_superseded_cleanup(ManagedServerSettings settings);

}  // namespace rovedizi::harness::install
