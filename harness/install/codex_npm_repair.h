#pragma once

// An npm install of Codex whose native program npm skipped: recognising it (`codex --version`
// fails with "Missing optional dependency"), finding the npm installation that holds it and the
// installed package's version, running npm (also when npm is a JavaScript launcher) under a
// time limit, and judging npm's failures. The path operations block on the file system and are
// meant for short calls; the probe and the runner wait on the child on the blocking pool.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "process/child_command.h"

namespace rovedizi::harness::install::npm_repair {

inline constexpr std::chrono::milliseconds kProbeLimit{30000};
inline constexpr std::chrono::milliseconds kRunLimit{300000};

namespace probe {
struct Healthy {
  bool operator==(const Healthy&) const = default;
};
struct MissingNative {
  bool operator==(const MissingNative&) const = default;
};
// Why the probe found Codex unable to run, other than its missing native program.
struct Failed {
  enum class Kind { Exited, TimedOut, StartFailed };
  Kind kind = Kind::Exited;
  std::string output;          // Exited: the tail of the program's error output, its own words
  std::error_code error = {};  // StartFailed: the system's error (also a failed wait or read)
  bool operator==(const Failed&) const = default;
};
// Exited: the output; "`codex --version` timed out"; StartFailed: the system's text.
std::string to_string(const Failed& failed);
}  // namespace probe
using NativeProbe = std::variant<probe::Healthy, probe::MissingNative, probe::Failed>;

struct LauncherCommand {
  std::filesystem::path program;
  std::vector<std::string> arguments;
  bool operator==(const LauncherCommand&) const = default;
};

struct RunOutput {
  int exit_status = 0;  // the exit code; 128 + the signal for a killed process
  std::string stdout_bytes;
  std::string stderr_bytes;
  bool operator==(const RunOutput&) const = default;
};
// Why a run gave no output: it outlasted its limit, or the system refused to start it (or to
// give its status or output: a status someone else took is no exit status).
struct RunFailure {
  enum class Kind { TimedOut, StartFailed };
  Kind kind = Kind::TimedOut;
  std::filesystem::path program;
  std::error_code error = {};  // StartFailed: the system's error
  bool operator==(const RunFailure&) const = default;
};
// "<program> timed out", "<program>: <the system's text>".
std::string to_string(const RunFailure& failure);

// The finished process, or why there is none.
using RunResult = std::variant<RunOutput, RunFailure>;

// Standard input the null device; the child leads its own process group, which is killed when
// its handle is dropped.
process::ChildCommand quiet_command(const std::filesystem::path& program);

boost::asio::awaitable<NativeProbe> probe_native_binary(
    std::filesystem::path executable, std::chrono::milliseconds limit = kProbeLimit);

// `program`, then `first`, then `second`, run to its end within `limit`.
boost::asio::awaitable<RunResult> run_with_timeout(std::filesystem::path program,
                                                   std::vector<std::string> first,
                                                   std::vector<std::string> second,
                                                   std::chrono::milliseconds limit = kRunLimit);

// A ".js" launcher runs under node; anything else runs as itself.
LauncherCommand launcher_command(const std::filesystem::path& program);

// The npm installation root to reinstall into, or none.
std::optional<std::filesystem::path> install_root(const std::filesystem::path& executable);

// The version of the installed "@openai/codex" package, or none.
std::optional<std::string> installed_version(const std::filesystem::path& executable);

// The "version" of a package.json whose "name" is "@openai/codex"; none otherwise.
std::optional<std::string> installed_package_version(const std::filesystem::path& package_json);

bool is_permission_error(std::string_view error_output);

// Trimmed, then its last 400 characters.
std::string output_tail(std::string_view text);

}  // namespace rovedizi::harness::install::npm_repair
