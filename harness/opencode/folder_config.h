#pragma once

// What a folder's own OpenCode configuration holds: the MCP servers its opencode.json and
// opencode.jsonc files, and those of its .opencode folders, name in the folder and every folder
// above it (a superset of the files OpenCode reads there, which stop at the checkout's root),
// and the first file through which OpenCode would load a plugin there. Blocking (file reads):
// call them on the pool.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace rovedizi::harness::opencode {

// The names, each once; none when a file is there that cannot be read for sure the way OpenCode
// reads it: unreadable, over 1 MiB, not an object, an "mcp" that is not an object or is given
// twice, or text OpenCode rewrites before reading ("{env:" and "{file:" references, which can
// make names of their own).
std::optional<std::vector<std::string>> folder_mcp_names(const std::filesystem::path& folder);

// Why a folder's files keep a read-only chat's OpenCode from starting there.
enum class PluginFinding {
  Loads,      // the file names a plugin ("plugin" or "plugins") or is one (.opencode/plugin/*.js)
  Unchecked,  // the file is there but cannot be read for sure the way OpenCode reads it
};
struct FolderPlugin {
  PluginFinding finding;
  std::filesystem::path file;
};
// "A read-only chat cannot use OpenCode in this folder: {file} loads plugins, which OpenCode
// runs whatever the chat may do" or "...: {file} cannot be checked for plugins".
std::string to_string(const FolderPlugin& found);

// The first file of the folder's own OpenCode configuration that loads a plugin, or that cannot
// be checked, in the folder and each folder above it up to the checkout's root (the nearest one
// holding ".git"), as given and with its links resolved. The user's home folder and those above
// it are the user's own and are not looked at. OpenCode loads plugins whatever the switches
// that skip a folder's configuration say, so a folder where this finds one is not opened in a
// read-only chat.
std::optional<FolderPlugin> folder_plugin(const std::filesystem::path& folder,
                                          const std::optional<std::filesystem::path>& home);

}  // namespace rovedizi::harness::opencode
