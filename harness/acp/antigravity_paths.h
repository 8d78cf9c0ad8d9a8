#pragma once

// What sets Antigravity apart: its home folder (GEMINI_HOME) with the skill folders in it, the
// variables its server child gets, the version in the server's build label, the pinned server
// releases with the choice of the installed one, and the folding of the catalog's per-level
// model entries into models with reasoning levels.
//
// The folder lookups block (file system, user database): run them on the blocking pool. The
// rest is pure. Thread-safe.

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "harness/acp/agent_spec.h"
#include "harness/acp/gemini_home.h"
#include "harness/model.h"
#include "process/child_command.h"
#include "util/env.h"

namespace rovedizi::harness::acp {

inline constexpr std::string_view kAntigravityAdapter = "antigravity-acp";
inline constexpr std::string_view kAntigravityServer = "agy_acp_server.par";
// The marker stamp of a release verified by the vendor's code signature instead of a digest.
inline constexpr std::string_view kCodeSignatureStamp = "google-code-signature";

// The home's "config/skills" and "antigravity-cli/skills"; none when the home cannot be
// resolved.
std::vector<std::filesystem::path> antigravity_skill_dirs(const util::EnvLookup& env);

// The sign-in state files under the home's "antigravity-acp" folder, settings first.
std::vector<std::filesystem::path> antigravity_auth_files(const std::filesystem::path& home);

// For an Antigravity child only: when the program's folder holds "localharness_external",
// ANTIGRAVITY_HARNESS_PATH names it and PYTHONUNBUFFERED is "1".
void antigravity_env(HarnessKind kind, process::ChildCommand& command,
                     const std::filesystem::path& program);

// The version of the first "Build label: " line (leading "agy_acp_server_"s dropped) when it
// reads as a semantic version, as written; none without such a line or when it does not read.
std::optional<std::string> parse_build_version(std::string_view output);

// Why no program that opens nothing could be named as Antigravity's `BROWSER`.
enum class BrowserSuppressionError {
  NoExecutable,  // "No executable can suppress the browser"
  UnusablePath,  // "The executable path cannot be used for browser suppression"
};
std::string_view browser_suppression_text(BrowserSuppressionError error);

// The `BROWSER` value for an Antigravity child: the first of `quiet_programs` that exists, with
// " %s"; else the engine's own executable (`self`), which succeeds at once with
// "--noop-browser", quoted for the shell.
std::expected<std::string, BrowserSuppressionError> suppress_browser(
    const std::vector<std::filesystem::path>& quiet_programs,
    const std::optional<std::filesystem::path>& self);

// The pinned server releases, newest first.
std::vector<ArchiveServerSpec> pinned_antigravity_releases();
// False for the stand-in a pinned release carries while its vendor's SHA-512 value is not
// recorded: it matches no archive, so the installs refuse that release before downloading it.
bool digest_recorded(std::string_view digest);

struct InstalledRelease {
  std::string version;
  std::filesystem::path path;
  bool operator==(const InstalledRelease&) const = default;
};

// The installed releases under the managed adapters folder that `pinned` accepts: a folder
// named by a version whose marker is the code-signature stamp, or exactly the digest of the
// pinned release of that version, and whose executable is there. Folder listing order.
std::vector<InstalledRelease> installed_releases(const std::vector<ArchiveServerSpec>& pinned,
                                                 const util::EnvLookup& env);
std::vector<InstalledRelease> antigravity_releases(const util::EnvLookup& env);
// The greatest version (semantic-version precedence; of equal ones the later); none when empty.
std::optional<InstalledRelease> newest_release(const std::vector<InstalledRelease>& releases);
std::optional<InstalledRelease> newest_antigravity_release(const util::EnvLookup& env);

// True when `executable`, compared component by component, is the server the engine manages:
// the newest pinned release in the managed adapters folder, or the newest release installed
// there (a newer one verified by its code signature). Blocking.
bool is_managed_antigravity(const std::filesystem::path& executable,
                            const util::EnvLookup& env = util::process_env());
// Whether the engine can install the release the ACP registry named: the newest pinned
// release, or a release whose archive passed the feed's host rule.
bool antigravity_release_usable(
    std::string_view version, bool has_archive,
    const std::vector<ArchiveServerSpec>& pinned = pinned_antigravity_releases());
// The path's text (invalid UTF-8 replaced) and "/": how a folder shows in a process's command
// line when a program inside it runs.
std::string path_match_text(const std::filesystem::path& path);

// The program of the agent's installed archive server: Antigravity's newest accepted release,
// the one pinned release for any other agent with an archive server; none otherwise.
std::optional<std::filesystem::path> find_installed_archive_server(const AcpAgentSpec& spec,
                                                                   const util::EnvLookup& env);

// Models that differ only by a " (Low)", " (Medium)" or " (High)" label suffix become one
// model (id without the "-low"/"-medium"/"-high" suffix) with those reasoning levels, in the
// place of the first of them; the rest stays as it is.
std::vector<Model> fold_reasoning_variants(const std::vector<Model>& models);

// The value of the session's model select that stands for the folded `model` at `level`: the
// variant of that level, else its high, medium or low one; `model` itself when the select
// offers it or holds no variants of it.
std::string variant_target(const boost::json::object& setup, const std::string& model,
                           std::optional<ReasoningEffort> level);

}  // namespace rovedizi::harness::acp
