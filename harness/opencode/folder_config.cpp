#include "harness/opencode/folder_config.h"

#include <algorithm>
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

// The folder and each folder above it, as given and with its links resolved.
std::vector<fs::path> folders_up(const fs::path& folder) {
  std::vector<fs::path> starts;
  std::error_code ec;
  starts.push_back(fs::absolute(folder, ec).lexically_normal());
  if (auto resolved = fs::weakly_canonical(folder, ec); !ec) starts.push_back(resolved);
  std::vector<fs::path> folders;
  for (auto at : starts) {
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

// False when the file is there but cannot be read for sure.
bool add_names(const fs::path& file, std::vector<std::string>& names) {
  std::error_code ec;
  auto status = fs::status(file, ec);
  if (status.type() == fs::file_type::not_found) return true;
  if (ec) return false;
  if (!fs::is_regular_file(status)) return false;
  auto size = fs::file_size(file, ec);
  if (ec || size > kMaxConfigBytes) return false;
  auto text = util::read_file(file);
  if (!text || text->size() > kMaxConfigBytes) return false;
  if (text->find("{env:") != std::string::npos || text->find("{file:") != std::string::npos)
    return false;
  auto parsed = util::hjson_parse(*text, refuse_repeat);
  if (!parsed || !parsed->is_object()) return false;
  const auto* mcp = parsed->as_object().if_contains("mcp");
  if (!mcp) return true;
  if (!mcp->is_object()) return false;
  for (const auto& [name, entry] : mcp->as_object()) {
    std::string key(name);
    if (std::find(names.begin(), names.end(), key) == names.end()) names.push_back(key);
  }
  return true;
}

}  // namespace

std::optional<std::vector<std::string>> folder_mcp_names(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& at : folders_up(folder)) {
    for (const fs::path& file :
         {at / "opencode.jsonc", at / "opencode.json", at / ".opencode" / "opencode.jsonc",
          at / ".opencode" / "opencode.json"}) {
      if (!add_names(file, names)) return std::nullopt;
    }
  }
  return names;
}

}  // namespace rovedizi::harness::opencode
