#pragma once

// The voice media host `codex-voice-host` that ships inside the Codex package: finding it in
// an installed package (refusing layouts and versions this engine does not know), the command
// that starts it with a small allow-listed environment, its build-commit query, and the
// watcher that kills a started host when its media session is cancelled.
//
// The lookup and the environment builder keep no state and do blocking file-system work: run
// them on the blocking pool. `supervise_host` runs on the engine thread.

#include <chrono>
#include <expected>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "process/child_command.h"
#include "process/child_handle.h"
#include "voice_media/media_token.h"
#include "voice_media/voice_reason.h"

namespace rovedizi::voice_media {

// The package root holds "codex-package.json" with "layoutVersion" 1 and a "version" of at
// least this.
inline constexpr const char* kMinPackageVersion = "0.159.0";

// The host program of the package two levels above `codex_executable` ("bin/codex" inside it):
// Unsupported for a package of another layout or an older version, NativeRuntimeUnavailable
// when the package description or the host is missing, unreadable or redirected by a link.
std::expected<std::filesystem::path, VoiceReason> locate_host(
    const std::filesystem::path& codex_executable);

using EnvList = std::vector<std::pair<std::string, std::string>>;
// The engine's own environment, in its order.
EnvList engine_environment();

// The command that starts `host`: only the allow-listed variables of `env` (names compared
// case-insensitively, copied under their own spelling), the GStreamer variables cleared, the
// host's folder as the working folder, standard error discarded. No PATH. Arguments and the
// standard streams are the caller's.
process::ChildCommand host_environment(const std::filesystem::path& host,
                                       const EnvList& env = engine_environment());

// The host's build commit: "--build-commit" run once with the host environment, its standard
// output trimmed, 1 to 128 bytes, exit 0, within `limit`; otherwise NativeRuntimeUnavailable.
// Blocking: run it on the blocking pool.
std::expected<std::string, VoiceReason> read_build_commit(
    const std::filesystem::path& host, std::chrono::milliseconds limit = std::chrono::seconds(5),
    const EnvList& env = engine_environment());

// Waits for whichever comes first of the token's cancellation (checked first) and the host's
// exit; on cancellation the host gets SIGKILL and is waited for. Logs and reports nothing.
boost::asio::awaitable<void> supervise_host(process::ChildHandle host, MediaToken token);

}  // namespace rovedizi::voice_media
