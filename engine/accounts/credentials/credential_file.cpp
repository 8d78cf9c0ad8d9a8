#include "engine/accounts/credentials/credential_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include "util/atomic_file.h"
#include "util/private_files.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::credentials {

namespace fs = std::filesystem;

namespace {

fs::path folder_of(const fs::path& path) {
  fs::path folder = path.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

}  // namespace

fs::path temporary_path_for(const fs::path& path) {
  const std::string native = path.filename().native();
  const std::string name = !native.empty() && util::is_valid_utf8(native) ? native : "file";
  return folder_of(path) /
         ("." + name + ".tmp-" + std::to_string(::getpid()) + "-" + util::new_uuid());
}

std::expected<void, engine::EngineError> write_atomic_file(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  util::create_private_dirs(folder_of(path), ec);
  if (ec) return std::unexpected(engine::EngineError::io(ec));
  const fs::path temporary = temporary_path_for(path);
  auto fail = [&](std::error_code error) -> std::expected<void, engine::EngineError> {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(engine::EngineError::io(error));
  };
  if (auto written = util::write_new_file(temporary, bytes, 0600); !written) {
    return fail(written.error());
  }
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    return fail(std::error_code(errno, std::generic_category()));
  }
  // The new content is in place; only a power loss could still undo the rename.
  if (auto synced = util::sync_folder(folder_of(path)); !synced)
    return std::unexpected(engine::EngineError::io(synced.error()));
  return {};
}

}  // namespace rovedizi::credentials
