#pragma once

// The MCP servers a folder's own OpenCode configuration names: its opencode.json and
// opencode.jsonc files, and those of its .opencode folders, in the folder and every folder
// above it (a superset of the files OpenCode reads there, which stop at the checkout's root).
// Blocking (file reads): call it on the pool.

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

}  // namespace rovedizi::harness::opencode
