#include "engine/core/assembly/state_files.h"

#include <spdlog/spdlog.h>

#include <boost/json/serialize.hpp>

#include "engine/checkouts/project_actions/project_actions.h"
#include "util/atomic_file.h"
#include "util/json_read.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/time.h"

namespace rovedizi::engine {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

// The file's value: none when it is missing; the system's or the parser's error when it cannot
// be read or parsed.
struct ReadValue {
  std::optional<json::value> value;
  bool missing = false;
  std::optional<std::error_code> io_error;
  std::optional<util::JsonReadError> parse_error;
};

ReadValue read_value(const fs::path& path) {
  ReadValue out;
  auto text = util::read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) {
      out.missing = true;
    } else {
      out.io_error = text.error();
    }
    return out;
  }
  auto value = util::json_parse(*text);
  if (!value) {
    out.parse_error = std::move(value.error());
    return out;
  }
  out.value = std::move(*value);
  return out;
}

}  // namespace

std::expected<void, std::error_code> StateFile::before_rewrite() {
  if (!damaged_ || set_aside_) return {};
  std::error_code ec;
  if (!fs::exists(path_, ec)) {
    damaged_ = false;
    return {};
  }
  fs::path aside = path_;
  aside += ".damaged-" + std::to_string(util::now_unix_ms());
  fs::rename(path_, aside, ec);
  if (ec) return std::unexpected(ec);
  spdlog::warn("state file set aside before its first rewrite path={} aside={}", path_.string(),
               aside.string());
  set_aside_ = std::move(aside);
  return {};
}

ProjectActionsFile read_project_actions(const fs::path& profile_folder) {
  ProjectActionsFile out;
  const fs::path path = profile_folder / "project-actions.json";
  auto read = read_value(path);
  bool damaged = false;
  if (read.io_error) {
    spdlog::warn("project Actions store unreadable; starting empty path={} error={}", path.string(),
                 read.io_error->message());
    damaged = true;
  } else if (read.parse_error || (read.value && !read.value->is_object())) {
    spdlog::warn("invalid project Actions store; starting empty error={}",
                 read.parse_error ? read.parse_error->message : "the file does not hold an object");
    damaged = true;
  } else if (read.value) {
    const auto& o = read.value->get_object();
    const auto* version = o.if_contains("version");
    if (!version || !version->is_number()) {
      spdlog::warn("invalid project Actions store; starting empty error={}",
                   "missing field `version`");
      damaged = true;
    } else if (!version->is_int64() || version->get_int64() != 1) {
      spdlog::warn("unsupported project Actions store version; starting empty version={}",
                   json::serialize(*version));
      damaged = true;
    } else if (const auto* projects = o.if_contains("projects"); projects && projects->is_array()) {
      for (const auto& entry : projects->get_array()) {
        const json::value* root =
            entry.is_object() ? entry.get_object().if_contains("projectRoot") : nullptr;
        if (!root || !root->is_string()) {
          spdlog::warn("skipping unreadable project Actions entry path={}", path.string());
          damaged = true;
          continue;
        }
        const json::value* actions = entry.get_object().if_contains("actions");
        out.projects.push_back(
            {std::string(root->get_string()), actions ? *actions : json::value(json::array())});
      }
    } else if (projects && !projects->is_null()) {
      damaged = true;
    }
  }
  out.file = StateFile(path, damaged);
  return out;
}

namespace {

constexpr std::string_view kProjectActionsFile = "project-actions.json";

// Copies the data directory's shared actions file into the profile folder when the profile has
// no file of its own yet. The engine lock keeps another engine from writing either file.
void adopt_legacy_project_actions(const fs::path& data_dir, const fs::path& profile_folder) {
  const fs::path own = profile_folder / kProjectActionsFile;
  const fs::path legacy = data_dir / kProjectActionsFile;
  std::error_code ec;
  // Only a file that is surely absent is replaced; a failed look-up leaves things as they are.
  if (fs::symlink_status(own, ec).type() != fs::file_type::not_found) return;
  if (!fs::is_regular_file(legacy, ec)) return;
  auto text = util::read_file(legacy);
  if (!text) {
    spdlog::warn("project actions: legacy store unreadable; not adopted path={} error={}",
                 legacy.string(), text.error().message());
    return;
  }
  util::create_private_dirs(profile_folder, ec);
  std::expected<void, std::error_code> copied = std::unexpected(ec);
  if (!ec) copied = util::write_file_atomic(own, *text, util::kPrivateFileMode);
  if (!copied) {
    spdlog::warn("project actions: legacy store not adopted path={} error={}", own.string(),
                 copied.error().message());
    return;
  }
  spdlog::info("project actions: legacy store adopted from={} to={}", legacy.string(),
               own.string());
}

}  // namespace

std::expected<std::shared_ptr<project_actions::ProjectActionsService>, EngineError>
open_project_actions(const fs::path& data_dir, const fs::path& profile_folder) {
  adopt_legacy_project_actions(data_dir, profile_folder);
  return project_actions::ProjectActionsService::open_store(profile_folder);
}

}  // namespace rovedizi::engine
