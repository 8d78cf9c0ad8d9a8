#include "process/child_env.h"

#include <array>
#include <set>

#include "process/login_env.h"
#include "util/utf8.h"

namespace rovedizi::process {
namespace {

namespace fs = std::filesystem;

constexpr std::array<std::string_view, 11> kSystemDirs = {"/usr/local/sbin",
                                                          "/usr/local/bin",
                                                          "/usr/sbin",
                                                          "/usr/bin",
                                                          "/sbin",
                                                          "/bin",
                                                          "/snap/bin",
                                                          "/usr/games",
                                                          "/usr/local/games",
                                                          "/System/Cryptexes/App/usr/bin",
                                                          "/Library/Apple/usr/bin"};
constexpr std::string_view kCryptexRoot = "/var/run/com.apple.security.cryptexd";

// g++ 12 at -O2 misreads the string copies inlined into the two functions below: a bound past
// the largest object (-Wstringop-overflow, or -Wrestrict with an overlap at a negative offset)
// for the assignment of "/", and an offset past the temporary's own 32 bytes (-Warray-bounds)
// for the concatenation. Both copies are sound, and the warnings go with that compiler.
#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Wrestrict"
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif

// The path rebuilt from its components: repeated separators, a trailing separator and "."
// components inside it do not count. A relative path's leading "." does: "." (the current
// folder) is an entry of its own, and "./bin" another than "bin".
std::string normalized(std::string_view entry) {
  std::string out;
  bool absolute = entry.starts_with('/');
  std::size_t i = 0;
  bool first = true;
  while (i <= entry.size()) {
    std::size_t slash = entry.find('/', i);
    if (slash == std::string_view::npos) slash = entry.size();
    std::string_view part = entry.substr(i, slash - i);
    const bool leading_dot = first && !absolute && part == ".";
    if (!part.empty()) first = false;
    if (!part.empty() && (part != "." || leading_dot)) {
      if (!out.empty() || absolute) out += '/';
      out += part;
    }
    i = slash + 1;
  }
  if (out.empty() && absolute) out = "/";
  return util::utf8_lossy(out);
}

bool is_system_entry(std::string_view entry) {
  std::string key = normalized(entry);
  for (auto dir : kSystemDirs) {
    if (key == dir) return true;
  }
  return key == kCryptexRoot || key.starts_with(std::string(kCryptexRoot) + "/");
}

#if defined(__GNUC__) && !defined(__clang__) && __GNUC__ == 12
#pragma GCC diagnostic pop
#endif

}  // namespace

std::vector<std::string_view> split_path_list(const std::optional<std::string>& path) {
  std::vector<std::string_view> parts;
  if (!path) return parts;
  std::string_view text = *path;
  std::size_t i = 0;
  while (i <= text.size()) {
    std::size_t colon = text.find(':', i);
    if (colon == std::string_view::npos) colon = text.size();
    parts.push_back(text.substr(i, colon - i));
    i = colon + 1;
  }
  return parts;
}

bool is_system_path(const std::optional<std::string>& path) {
  for (auto entry : split_path_list(path)) {
    if (entry.empty()) continue;
    if (!is_system_entry(entry)) return false;
  }
  return true;
}

std::vector<std::string> path_entries(const std::vector<std::string>& dirs,
                                      const std::optional<std::string>& engine_path,
                                      const std::optional<std::string>& login_path) {
  std::vector<std::string_view> all(dirs.begin(), dirs.end());
  auto engine = split_path_list(engine_path);
  auto login = split_path_list(login_path);
  if (is_system_path(engine_path)) {
    all.insert(all.end(), login.begin(), login.end());
    all.insert(all.end(), engine.begin(), engine.end());
  } else {
    all.insert(all.end(), engine.begin(), engine.end());
    all.insert(all.end(), login.begin(), login.end());
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (auto entry : all) {
    std::string key = normalized(entry);
    if (key.empty() || !seen.insert(key).second) continue;
    out.emplace_back(entry);
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> child_env_additions(
    const std::vector<std::pair<std::string, std::string>>& login_vars,
    const util::EnvLookup& lookup) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [name, value] : login_vars) {
    if (value.empty()) continue;
    auto own = lookup(name);
    if (own && !own->empty()) continue;
    out.emplace_back(name, value);
  }
  bool has_locale = false;
  for (std::string name : {"LANG", "LC_ALL", "LC_CTYPE"}) {
    auto own = lookup(name);
    if (own && !own->empty()) has_locale = true;
    for (const auto& added : out) has_locale = has_locale || added.first == name;
  }
  if (!has_locale) out.emplace_back("LC_CTYPE", "en_US.UTF-8");
  return out;
}

void apply_child_env(ChildCommand& command) {
  std::vector<std::pair<std::string, std::string>> login_vars;
  if (const auto* env = process::login_env()) login_vars = env->vars;
  for (auto& [name, value] : child_env_additions(login_vars, util::process_env())) {
    if (!command.has_env_change(name)) command.set_env(name, std::move(value));
  }
}

void child_path(ChildCommand& command, const std::optional<fs::path>& program) {
  std::vector<std::string> dirs;
  if (program && program->has_parent_path() && !program->parent_path().empty()) {
    dirs.push_back(program->parent_path().string());
  }
  auto entries = path_entries(dirs, util::process_env()("PATH"), process::login_path());
  bool joinable = true;
  std::string joined;
  for (const auto& entry : entries) {
    if (entry.find(':') != std::string::npos) joinable = false;
    if (!joined.empty()) joined += ':';
    joined += entry;
  }
  if (joinable) command.set_env("PATH", joined);
  apply_child_env(command);
}

void set_temp_dirs(ChildCommand& command, const std::string& dir) {
  command.set_env("TEMP", dir);
  command.set_env("TMP", dir);
  command.set_env("TMPDIR", dir);
}

void isolate_command(ChildCommand& command) {
  command.new_process_group = true;
  for (std::string name :
       {"CLAUDECODE", "CLAUDE_CODE_ENTRYPOINT", "CLAUDE_CODE_SESSION_ID",
        "CLAUDE_CODE_CHILD_SESSION", "CLAUDE_CODE_SESSION_ATTENDED", "CLAUDE_CODE_MESSAGING_SOCKET",
        "CLAUDE_CODE_MESSAGING_TOKEN", "CLAUDE_CODE_EXECPATH", "CLAUDE_CODE_SSE_PORT", "CLAUDE_PID",
        "CLAUDE_EFFORT", "CLAUDE_AGENT_SDK_VERSION"}) {
    command.remove_env(name);
  }
}

}  // namespace rovedizi::process
