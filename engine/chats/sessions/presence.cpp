/*
 * Decides whether the application runs by comparing the executable of each listed process with the
 * bundle's program folder. The process ids are collected first, then each one's link is read, so a
 * process may be gone by then and is skipped. The first match ends the walk.
 */
#include "engine/chats/sessions/presence.h"

#include <dirent.h>
#include <unistd.h>

#include <cctype>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "util/utf8.h"

namespace rovedizi::sessions {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kMaxProcesses = 8192;
constexpr std::size_t kPathBuffer = 4096;

// The process ids /proc lists, in its order, at most kMaxProcesses.
std::vector<long> list_pids() {
  std::vector<long> pids;
  DIR* dir = ::opendir("/proc");
  // Without a readable /proc the list is empty, and the caller answers false.
  if (!dir) return pids;
  while (const dirent* entry = ::readdir(dir)) {
    if (pids.size() >= kMaxProcesses) break;
    const std::string_view name = entry->d_name;
    if (name.empty()) continue;
    bool digits = true;
    for (char c : name) digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits) pids.push_back(std::stol(std::string(name)));
  }
  ::closedir(dir);
  return pids;
}

// Whether `path` lies inside `folder`, compared component by component.
bool inside(const fs::path& path, const fs::path& folder) {
  // Whole components are compared, so a sibling such as "MacOS2" does not count as inside "MacOS".
  auto p = path.begin();
  for (auto f = folder.begin(); f != folder.end(); ++f, ++p) {
    if (f->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *f) return false;
  }
  return true;
}

}  // namespace

bool app_is_running(const util::EnvLookup& env) {
  auto app = env ? env("ROVEDIZI_APP") : std::nullopt;
  if (!app) return false;
  fs::path folder = fs::path(*app) / "Contents" / "MacOS";
  std::error_code ec;
  // /proc reports resolved paths, so a bundle reached through a symbolic link would never match
  // unresolved. If resolving fails, the path stays as given.
  if (auto real = fs::canonical(folder, ec); !ec) folder = real;
  const auto pids = list_pids();
  for (long pid : pids) {
    if (pid <= 0) continue;
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    char buffer[kPathBuffer];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    // readlink cuts a long path without an error, so a full buffer may hold only part of it.
    if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) continue;
    const fs::path exe(std::string(buffer, static_cast<std::size_t>(n)));
    const std::string name = exe.filename().string();
    if (util::is_valid_utf8(name) && (name == "Rovedizi Engine" || name == "rovedizi-engine"))
      continue;
    if (inside(exe.parent_path(), folder)) return true;
  }
  return false;
}

}  // namespace rovedizi::sessions
