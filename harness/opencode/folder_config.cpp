#include "harness/opencode/folder_config.h"

#include <algorithm>
#include <optional>
#include <span>
#include <string_view>
#include <system_error>

#include <boost/json.hpp>

#include "util/hjson.h"
#include "util/read_file.h"

namespace rovedizi::harness::opencode {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::uintmax_t kMaxConfigBytes = 1 << 20;

// A path as given (made absolute) and with its links resolved, when it resolves.
std::vector<fs::path> given_and_resolved(const fs::path& path) {
  std::vector<fs::path> out;
  std::error_code ec;
  out.push_back(fs::absolute(path, ec).lexically_normal());
  if (auto resolved = fs::weakly_canonical(path, ec); !ec) out.push_back(resolved);
  return out;
}

// The folder and each folder above it, as given and with its links resolved.
std::vector<fs::path> folders_up(const fs::path& folder) {
  std::vector<fs::path> folders;
  for (auto at : given_and_resolved(folder)) {
    while (true) {
      if (std::find(folders.begin(), folders.end(), at) == folders.end()) folders.push_back(at);
      auto parent = at.parent_path();
      if (parent == at || parent.empty()) break;
      at = std::move(parent);
    }
  }
  return folders;
}

// A repeated "mcp", or a server named twice, is not read.
bool refuse_repeat(std::span<const std::string> path, std::string_view key) {
  return (path.empty() && key == "mcp") || (path.size() == 1 && path[0] == "mcp");
}

// A configuration file as OpenCode would read it: not there, its object, or there but not
// readable for sure (no object).
struct ConfigFile {
  bool present = false;
  std::optional<json::object> object;
};

ConfigFile read_config(const fs::path& file) {
  std::error_code ec;
  auto status = fs::status(file, ec);
  if (status.type() == fs::file_type::not_found) return {};
  ConfigFile read{true, std::nullopt};
  if (ec || !fs::is_regular_file(status)) return read;
  auto size = fs::file_size(file, ec);
  if (ec || size > kMaxConfigBytes) return read;
  auto text = util::read_file(file);
  if (!text || text->size() > kMaxConfigBytes) return read;
  if (text->find("{env:") != std::string::npos || text->find("{file:") != std::string::npos)
    return read;
  auto parsed = util::hjson_parse(*text, refuse_repeat);
  if (!parsed || !parsed->is_object()) return read;
  read.object = std::move(parsed->as_object());
  return read;
}

// The configuration files OpenCode reads in one folder.
std::vector<fs::path> config_files(const fs::path& at) {
  return {at / "opencode.jsonc", at / "opencode.json", at / ".opencode" / "opencode.jsonc",
          at / ".opencode" / "opencode.json"};
}

// False when the file is there but cannot be read for sure.
bool add_names(const fs::path& file, std::vector<std::string>& names) {
  auto read = read_config(file);
  if (!read.present) return true;
  if (!read.object) return false;
  const auto* mcp = read.object->if_contains("mcp");
  if (!mcp) return true;
  if (!mcp->is_object()) return false;
  for (const auto& [name, entry] : mcp->as_object()) {
    std::string key(name);
    if (std::find(names.begin(), names.end(), key) == names.end()) names.push_back(key);
  }
  return true;
}

// A plugin entry: any value but an empty list names one.
bool names_plugin(const json::object& config) {
  for (std::string_view key : {"plugin", "plugins"}) {
    const auto* entry = config.if_contains(key);
    if (!entry) continue;
    const auto* list = entry->if_array();
    if (!list || !list->empty()) return true;
  }
  return false;
}

// The first plugin OpenCode would load from a folder of plugin modules (every name ending in
// ".js" or ".ts", hidden ones too), or the folder when it is there but cannot be listed.
std::optional<FolderPlugin> module_in(const fs::path& plugins) {
  std::error_code ec;
  auto status = fs::status(plugins, ec);
  if (status.type() == fs::file_type::not_found) return std::nullopt;
  if (ec) return FolderPlugin{PluginFinding::Unchecked, plugins};
  if (!fs::is_directory(status)) return std::nullopt;
  fs::directory_iterator it(plugins, ec);
  if (ec) return FolderPlugin{PluginFinding::Unchecked, plugins};
  std::optional<fs::path> first;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    auto name = it->path().filename().string();
    if (!name.ends_with(".js") && !name.ends_with(".ts")) continue;
    if (!first || it->path() < *first) first = it->path();
  }
  if (ec) return FolderPlugin{PluginFinding::Unchecked, plugins};
  if (first) return FolderPlugin{PluginFinding::Loads, *first};
  return std::nullopt;
}

std::optional<FolderPlugin> plugin_at(const fs::path& at) {
  for (const auto& file : config_files(at)) {
    auto read = read_config(file);
    if (!read.present) continue;
    if (!read.object) return FolderPlugin{PluginFinding::Unchecked, file};
    if (names_plugin(*read.object)) return FolderPlugin{PluginFinding::Loads, file};
  }
  for (const char* name : {"plugin", "plugins"}) {
    if (auto found = module_in(at / ".opencode" / name)) return found;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::vector<std::string>> folder_mcp_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& at : folders_up(folder)) {
    for (const auto& file : config_files(at)) {
      if (!add_names(file, names)) return std::nullopt;
    }
  }
  return names;
}

std::string to_string(const FolderPlugin& found) {
  std::string text = "A read-only chat cannot use OpenCode in this folder: " + found.file.string();
  switch (found.finding) {
    case PluginFinding::Loads:
      return text + " loads plugins, which OpenCode runs whatever the chat may do";
    case PluginFinding::Unchecked:
      return text + " cannot be checked for plugins";
  }
  return text;
}

std::optional<FolderPlugin> folder_plugin(const fs::path& folder,
                                          const std::optional<fs::path>& home) {
  // given_and_resolved without a trailing separator.
  auto both = [](const fs::path& path) {
    auto out = given_and_resolved(path);
    for (auto& p : out) {
      if (!p.has_filename() && p != p.root_path()) p = p.parent_path();
    }
    return out;
  };
  std::vector<fs::path> homes;
  if (home && !home->empty()) homes = both(*home);
  for (auto at : both(folder)) {
    while (std::find(homes.begin(), homes.end(), at) == homes.end()) {
      if (auto found = plugin_at(at)) return found;
      std::error_code git_ec;
      if (fs::symlink_status(at / ".git", git_ec).type() != fs::file_type::not_found) break;
      auto parent = at.parent_path();
      if (parent == at || parent.empty()) break;
      at = std::move(parent);
    }
  }
  return std::nullopt;
}

}  // namespace rovedizi::harness::opencode
