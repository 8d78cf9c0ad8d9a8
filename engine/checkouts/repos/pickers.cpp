#include "engine/checkouts/repos/pickers.h"

#include <dirent.h>
#include <sys/stat.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>
#include <vector>

#include "engine/checkouts/repos/names.h"
#include "util/utf8.h"

namespace rovedizi::repos {

namespace fs = std::filesystem;

namespace {

std::string lossy(std::string_view text) {
  return util::utf8_lossy(text);
}

// Unicode lower case of (lossy) UTF-8 text.
std::string unicode_lower(std::string_view text) {
  std::string out;
  std::size_t at = 0;
  while (at < text.size()) {
    utf8proc_int32_t cp = -1;
    auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(text.data() + at),
                              static_cast<utf8proc_ssize_t>(text.size() - at), &cp);
    if (n <= 0) {
      cp = 0xFFFD;
      n = 1;
    }
    utf8proc_uint8_t buffer[4];
    auto len = utf8proc_encode_char(utf8proc_tolower(cp), buffer);
    out.append(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(len));
    at += static_cast<std::size_t>(n);
  }
  return out;
}

// A mount point as mountinfo spells it: space, tab, newline and backslash as octal escapes.
std::string unescape_mount(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size()) {
      auto digits = text.substr(i + 1, 3);
      if (digits.size() == 3 &&
          std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; })) {
        out.push_back(
            static_cast<char>((digits[0] - '0') * 64 + (digits[1] - '0') * 8 + (digits[2] - '0')));
        i += 3;
        continue;
      }
    }
    out.push_back(text[i]);
  }
  return out;
}

bool is_directory_followed(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::expected<fs::path, RepoError> require_home_dir(const util::EnvLookup& env) {
  for (const char* name : {"HOME", "USERPROFILE"}) {
    auto value = env ? env(name) : std::nullopt;
    if (!value || value->empty() || value->front() != '/') continue;
    if (!util::is_valid_utf8(*value) || !is_directory_followed(*value)) continue;
    return fs::path(*value);
  }
  return std::unexpected(RepoError::of(RepoError::Kind::NoHomeDir));
}

std::expected<rpc_types::ListFoldersResult, RepoError> list_folder_entries(const fs::path& folder) {
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) {
    const int error = errno;
    if (error == EACCES || error == EPERM)
      return std::unexpected(RepoError::of(RepoError::Kind::FolderAccessDenied));
    return std::unexpected(RepoError::os(RepoError::Kind::FolderUnreadable,
                                         std::error_code(error, std::system_category())));
  }
  rpc_types::ListFoldersResult result;
  result.path = lossy(folder.native());
  std::vector<std::pair<std::string, rpc_types::FolderEntry>> entries;
  while (dirent* entry = ::readdir(dir)) {
    std::string raw = entry->d_name;
    if (raw.empty() || raw.front() == '.') continue;
    const fs::path full = folder / raw;
    struct stat st {};
    const bool dir_entry = ::lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    rpc_types::FolderEntry item;
    item.name = lossy(raw);
    item.isDir = dir_entry;
    if (dir_entry) {
      struct stat git {};
      item.isRepo = ::stat((full / ".git").c_str(), &git) == 0;
    }
    entries.emplace_back(unicode_lower(item.name), std::move(item));
  }
  ::closedir(dir);
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    if (a.second.isDir != b.second.isDir) return a.second.isDir;
    return a.first < b.first;
  });
  if (entries.size() > kFolderEntryCap) {
    entries.resize(kFolderEntryCap);
    result.truncated = true;
  }
  for (auto& [key, item] : entries) result.entries.push_back(std::move(item));
  return result;
}

rpc_types::ListDrivesResult list_volume_drives(const fs::path& mountinfo) {
  std::vector<rpc_types::DriveEntry> drives{{"/", "/"}};
  std::ifstream in(mountinfo);
  std::string line;
  while (std::getline(in, line)) {
    // "id parent major:minor root mount-point options [optional...] - type source super".
    std::istringstream fields(line);
    std::string id, parent, numbers, root, point;
    if (!(fields >> id >> parent >> numbers >> root >> point)) continue;
    std::string word, source;
    while (fields >> word && word != "-") {
    }
    std::string type;
    if (!(fields >> type >> source)) continue;
    if (!source.starts_with("/dev/") || numbers.starts_with("0:")) continue;
    std::string path = unescape_mount(point);
    if (path == "/" || !is_directory_followed(path)) continue;
    std::error_code ec;
    fs::path real = fs::canonical(path, ec);
    std::string resolved = ec ? path : real.string();
    if (std::any_of(drives.begin(), drives.end(),
                    [&](const rpc_types::DriveEntry& d) { return d.path == resolved; }))
      continue;
    drives.push_back({lossy(last_component_or(fs::path(path), path)), resolved});
  }
  std::sort(drives.begin() + 1, drives.end(), [](const auto& a, const auto& b) {
    return unicode_lower(a.name) < unicode_lower(b.name);
  });
  if (drives.size() > kDriveCap) drives.resize(kDriveCap);
  return rpc_types::ListDrivesResult{std::move(drives)};
}

}  // namespace rovedizi::repos
