/*
 * Answers small questions for the engine core from a registry replica, a remote address or the
 * environment. The routines keep no state of their own; the liveness check alone takes a lock, and
 * holds it until it returns. A remote or variable that does not fit yields an empty optional
 * rather than an error.
 */
#include "engine/core/assembly/utility.h"

#include <array>
#include <mutex>

#include "engine/core/assembly/state_files.h"
#include "util/utf8.h"

namespace rovedizi::engine {

namespace {

bool slug_part(std::string_view part) {
  if (part.empty()) return false;
  for (char c : part) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '.' || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

DeviceLiveness device_liveness(registry::SharedRegistry& shared, std::string_view device_id) {
  std::lock_guard lock(shared.mutex);
  const auto& replica = shared.replica;
  // The own id is settled before any table is read, so it is online even without a row.
  if (device_id == replica.device_id) return DeviceLiveness::Online;
  bool known = false;
  if (auto table = replica.tables.find("devices"); table != replica.tables.end()) {
    known = table->second.contains(std::string(device_id));
  }
  for (const auto& batch : replica.pending) {
    for (const auto& op : batch.ops) known = known || (op.kind == "devices" && op.id == device_id);
  }
  // An id seen in the table or in a queued write but without a readable row was deleted. An id
  // found in neither place, such as "stranger", stays uncertain.
  if (known && !registry::get_row(replica, "devices", device_id)) return DeviceLiveness::Offline;
  // Presence comes only from a registry room, and this engine joins none.
  return DeviceLiveness::Uncertain;
}

std::optional<std::string> repo_slug(std::string_view text) {
  std::string_view remote = util::trim(text);
  constexpr std::array<std::string_view, 4> kPrefixes = {
      "https://github.com/", "http://github.com/", "git@github.com:", "ssh://git@github.com/"};
  bool matched = false;
  for (auto prefix : kPrefixes) {
    if (remote.starts_with(prefix)) {
      remote.remove_prefix(prefix.size());
      matched = true;
      break;
    }
  }
  if (!matched) return std::nullopt;
  while (!remote.empty() && remote.back() == '/') remote.remove_suffix(1);
  if (remote.ends_with(".git")) remote.remove_suffix(4);
  const auto slash = remote.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  const auto owner = remote.substr(0, slash);
  const auto name = remote.substr(slash + 1);
  // The split is at the first slash, so "o/n/extra" gives the name "n/extra", which fails here
  // because a part may not contain a slash.
  if (!slug_part(owner) || !slug_part(name)) return std::nullopt;
  return std::string(owner) + "/" + std::string(name);
}

std::optional<std::filesystem::path> env_path(const util::EnvLookup& env, const std::string& name) {
  auto value = env ? env(name) : std::nullopt;
  if (!value || value->empty()) return std::nullopt;
  return std::filesystem::path(*value);
}

std::filesystem::path xdg_data_home(const util::EnvLookup& env) {
  if (auto path = env_path(env, "XDG_DATA_HOME")) return *path;
  return home_folder(env) / ".local" / "share";
}

}  // namespace rovedizi::engine
