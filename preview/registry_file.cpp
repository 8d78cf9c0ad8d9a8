/*
 * Turns the text at a path into names and writes such text back. A load ends in one of three ways:
 * nothing at the path gives fresh names, text that parses gives the stored ones, and anything else
 * is renamed aside before fresh names are returned. A save does not parse its text: it makes the
 * folder, then replaces the file, and stops at the first failure.
 */
#include "preview/registry_file.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstring>
#include <system_error>

#include "util/atomic_file.h"
#include "util/read_file.h"

namespace rovedizi::preview {

namespace fs = std::filesystem;

std::string os_error_text(int error) {
  return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

LoadedNames load_registry_file(const fs::path& path, std::string_view device_name) {
  LoadedNames loaded;
  auto fresh = [&] {
    loaded.names = Names{};
    loaded.names.device_label = slug(device_name);
  };
  std::error_code ec;
  // symlink_status looks at a link itself, so a dangling link counts as present: reading it fails
  // and the link is what gets moved aside.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    fresh();
    return loaded;
  }
  std::string cause;
  auto text = util::read_file(path);
  if (!text) {
    cause = text.error().message();
  } else if (auto names = read_names(*text)) {
    loaded.names = std::move(*names);
    if (loaded.names.device_label.empty()) loaded.names.device_label = slug(device_name);
    return loaded;
  } else {
    cause = to_string(names.error());
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::system_clock::now().time_since_epoch())
                           .count();
  fs::path aside = path;
  aside += ".bad-" + std::to_string(seconds);
  // The new name lies in the same folder, so the content is kept without being copied. A
  // successful rename also clears ec of anything the status lookup left in it.
  fs::rename(path, aside, ec);
  if (ec) {
    spdlog::error("invalid preview identity registry path={} error={} set_aside_error={}",
                  path.string(), cause, ec.message());
  } else {
    spdlog::error("invalid preview identity registry path={} error={} moved_to={}", path.string(),
                  cause, aside.string());
    loaded.set_aside = aside;
  }
  // Reached whether or not the rename worked. When it failed, set_aside stays empty and the
  // damaged file is still at path.
  fresh();
  return loaded;
}

std::string to_string(const PreviewRegistrySaveError& error) {
  switch (error.kind) {
    case PreviewRegistrySaveError::Kind::NoParent:
      return "preview registry has no parent directory";
    case PreviewRegistrySaveError::Kind::System:
      return os_error_text(error.code.value());
  }
  return {};
}

std::expected<void, PreviewRegistrySaveError> save_registry_file(const fs::path& path,
                                                                 std::string_view text) {
  using Kind = PreviewRegistrySaveError::Kind;
  const fs::path parent = path.parent_path();
  // A bare "previews.json" has an empty parent and is refused; "/previews.json" has the parent "/"
  // and goes on.
  if (parent.empty()) return std::unexpected(PreviewRegistrySaveError{Kind::NoParent});
  std::error_code ec;
  // A folder that already exists is no error here, so repeated saves pass straight through.
  fs::create_directories(parent, ec);
  if (ec) return std::unexpected(PreviewRegistrySaveError{Kind::System, ec});
  // A temporary name of its own per save (two saves at once never share one), owner-only
  // like every file of the data folder, whatever the umask.
  auto written = util::write_file_atomic(path, text, 0600);
  if (!written) return std::unexpected(PreviewRegistrySaveError{Kind::System, written.error()});
  return {};
}

}  // namespace rovedizi::preview
