/*
 * Locates each agent's program and prepares what depends on it, such as the Codex login command. A
 * finder looks at its override first and otherwise passes the agent's candidate paths to
 * search_or, which runs the shared search and turns an empty result into a binary-not-found error
 * carrying that agent's text. The finders differ in how they treat an empty or wrong override, so
 * they are not interchangeable. The environment is read on each call, and nothing is cached here.
 */
#include "harness/executable/agent_finders.h"

#include <pwd.h>
#include <unistd.h>

#include <charconv>

#include "harness/executable/search.h"
#include "process/child_env.h"
#include "process/env_value.h"
#include "util/env.h"

namespace rovedizi::harness {
namespace {

namespace fs = std::filesystem;

// Home entries come first, then the absolute ones, each in the order given. With home "/h",
// ".local/bin/pi" becomes "/h/.local/bin/pi"; without a home those entries are dropped rather than
// made relative.
std::vector<fs::path> with_home(std::initializer_list<const char*> home_rel,
                                std::initializer_list<const char*> absolute,
                                const std::optional<std::string>& home) {
  std::vector<fs::path> out;
  if (home) {
    for (const char* rel : home_rel) out.push_back(fs::path(*home) / rel);
  }
  for (const char* abs : absolute) out.emplace_back(abs);
  return out;
}

// The fixed paths in this text repeat those of claude_candidates by hand, so a change to one needs
// the same change in the other. The Codex and opencode texts are tied to their candidates in the
// same way.
constexpr const char* kClaudeNotFound =
    "claude (searched PATH, the login shell's PATH, ~/.claude/local, ~/.local/bin, "
    "/opt/homebrew/bin, /usr/local/bin, and fnm/nvm/volta/pnpm/bun install dirs; Windows also "
    "checks USERPROFILE and explicit NVM_SYMLINK/VOLTA_HOME/PNPM_HOME; set CLAUDE_CODE_EXECUTABLE "
    "to override)";
constexpr const char* kCodexNotFound =
    "codex (searched PATH, the login shell's PATH, ~/.local/bin, ~/.codex/bin, ~/.npm-global/bin, "
    "/opt/homebrew/bin, /usr/local/bin, and fnm/nvm/volta/pnpm/bun install dirs; Windows also "
    "checks USERPROFILE and explicit NVM_SYMLINK/VOLTA_HOME/PNPM_HOME; set CODEX_EXECUTABLE to "
    "override)";
constexpr const char* kOpencodeInstallScript = "https://opencode.ai/install";
constexpr const char* kPiNotFound =
    "Pi CLI: install Pi or set PI_EXECUTABLE (the pi-acp adapter is not used)";

std::string opencode_not_found() {
  return std::string(
             "opencode (searched PATH, the login shell's PATH, ~/.opencode/bin, ~/.local/bin, "
             "~/.bun/bin, ~/.npm-global/bin, /opt/homebrew/bin, /usr/local/bin, and "
             "fnm/nvm/volta/pnpm/bun install dirs; Windows also checks USERPROFILE, "
             "%APPDATA%\\npm, and explicit NVM_SYMLINK/VOLTA_HOME/PNPM_HOME; install with `curl "
             "-fsSL ") +
         kOpencodeInstallScript +
         " | bash` or `npm install -g @opencode/cli`, then `opencode auth login`; set "
         "OPENCODE_EXECUTABLE to override)";
}

std::expected<fs::path, HarnessError> search_or(const std::string& name,
                                                const std::vector<fs::path>& extra,
                                                std::string not_found) {
  if (auto found = executable::search_dirs(name, extra)) return *found;
  return std::unexpected(HarnessError::binary_not_found(std::move(not_found)));
}

}  // namespace

std::string home_dir() {
  if (auto home = process::env_nonempty(util::process_env(), "HOME")) return *home;
  // getpwuid returns a pointer into storage that a later call may overwrite; returning pw_dir as a
  // std::string copies it out at once.
  if (const passwd* pw = ::getpwuid(::getuid());
      pw != nullptr && pw->pw_dir != nullptr && *pw->pw_dir != '\0') {
    return pw->pw_dir;
  }
  return ".";
}

namespace executable {

// No search follows a failed check, so a mistyped override is reported instead of being replaced
// by another installed program.
std::expected<fs::path, HarnessError> check_override(const std::string& value) {
  if (is_candidate_file(value)) return fs::path(value);
  return std::unexpected(HarnessError::binary_not_found(value + " does not exist"));
}

std::vector<fs::path> claude_candidates() {
  return with_home({".claude/local/claude", ".local/bin/claude"},
                   {"/opt/homebrew/bin/claude", "/usr/local/bin/claude"},
                   process::env_nonempty(util::process_env(), "HOME"));
}

std::vector<fs::path> codex_candidates() {
  return with_home({".local/bin/codex", ".codex/bin/codex", ".npm-global/bin/codex"},
                   {"/opt/homebrew/bin/codex", "/usr/local/bin/codex"},
                   process::env_nonempty(util::process_env(), "HOME"));
}

std::vector<fs::path> opencode_candidates() {
  return with_home({".opencode/bin/opencode", ".local/bin/opencode", ".bun/bin/opencode",
                    ".npm-global/bin/opencode"},
                   {"/opt/homebrew/bin/opencode", "/usr/local/bin/opencode"},
                   process::env_nonempty(util::process_env(), "HOME"));
}

std::vector<fs::path> pi_candidates() {
  // home_dir gives a string even without HOME, so the home entries are present here in every case,
  // if need be under ".".
  return with_home({".local/bin/pi", ".npm-global/bin/pi"},
                   {"/opt/homebrew/bin/pi", "/usr/local/bin/pi"}, home_dir());
}

std::string shim_sdk_pin(const util::EnvLookup& env) {
  // The lookup itself is tested first, so an empty one is never called. has_value also counts a
  // variable set to the empty string as an override.
  const bool overridden = env && env("CURSOR_SDK_SHIM_EXECUTABLE").has_value();
  return overridden ? "custom override (unverified)" : "1.0.32";
}

std::string shim_sdk_pin() {
  return shim_sdk_pin(util::process_env());
}

std::chrono::seconds parse_startup_timeout(const std::optional<std::string>& value) {
  constexpr std::chrono::seconds kDefault(300);
  if (!value) return kDefault;
  std::string_view text = *value;
  // from_chars does not accept a leading plus, so one is removed here. A second one, as in "++5",
  // fails the digit check.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return kDefault;
  // from_chars stops at the first non-digit and would read "45s" as 45; checking the whole text
  // first sends it to the default.
  for (char c : text) {
    if (c < '0' || c > '9') return kDefault;
  }
  std::uint64_t secs = 0;
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), secs);
  if (ec != std::errc{} || secs == 0) return kDefault;
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(secs));
}

std::chrono::seconds opencode_startup_timeout() {
  return parse_startup_timeout(util::process_env()("ROVEDIZI_OPENCODE_STARTUP_TIMEOUT_SECS"));
}

}  // namespace executable

namespace claude {
std::expected<fs::path, HarnessError> find_executable() {
  // An empty variable counts as unset and leads to the search, while a non-empty one that names no
  // usable file is an error.
  if (auto value = process::env_nonempty(util::process_env(), "CLAUDE_CODE_EXECUTABLE"))
    return executable::check_override(*value);
  return search_or("claude", executable::claude_candidates(), kClaudeNotFound);
}
}  // namespace claude

namespace codex {
std::expected<fs::path, HarnessError> find_executable(const std::optional<fs::path>& configured) {
  // The configured path wins over CODEX_EXECUTABLE, and when it is wrong the variable is not
  // tried.
  if (configured) return executable::check_override(configured->string());
  if (auto value = process::env_nonempty(util::process_env(), "CODEX_EXECUTABLE"))
    return executable::check_override(*value);
  return search_or("codex", executable::codex_candidates(), kCodexNotFound);
}

std::expected<process::ChildCommand, HarnessError> login_command(const std::string& codex_home) {
  // Called without a configured path, so CODEX_EXECUTABLE or the search decides which program logs
  // in. The command is only built here; starting it is left to the caller.
  auto program = find_executable();
  if (!program) return std::unexpected(std::move(program.error()));
  process::ChildCommand command(program->string());
  process::child_path(command, *program);
  command.arg("login");
  command.set_env("CODEX_HOME", codex_home);
  return command;
}
}  // namespace codex

namespace opencode {
std::expected<fs::path, HarnessError> find_executable() {
  // Unlike the other overrides, one that names no usable file is passed over and the search goes
  // on.
  if (auto value = process::env_nonempty(util::process_env(), "OPENCODE_EXECUTABLE");
      value && executable::is_candidate_file(*value)) {
    return fs::path(*value);
  }
  return search_or("opencode", executable::opencode_candidates(), opencode_not_found());
}
}  // namespace opencode

namespace pi {
std::expected<fs::path, HarnessError> find_executable() {
  // Uses the plain lookup, not env_nonempty, so a variable set to the empty string reaches
  // check_override and fails instead of starting a search.
  if (auto value = util::process_env()("PI_EXECUTABLE")) return executable::check_override(*value);
  return search_or("pi", executable::pi_candidates(), kPiNotFound);
}
}  // namespace pi

namespace cursor {
std::vector<fs::path> find_agent_cli() {
  return with_home({".local/bin/cursor-agent", ".cursor/bin/cursor-agent"},
                   {"/opt/homebrew/bin/cursor-agent", "/usr/local/bin/cursor-agent"},
                   process::env_nonempty(util::process_env(), "HOME"));
}
// Has no override variable, and reports a failed search as none rather than as an error with a
// text.
std::optional<fs::path> agent_executable() {
  return executable::search_dirs("cursor-agent", find_agent_cli());
}
}  // namespace cursor

}  // namespace rovedizi::harness
