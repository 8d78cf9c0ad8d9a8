#pragma once

// previews.json on disk: read once when the engine opens its stores, written whole whenever a
// name is added. Blocking: call these on the blocking pool. Thread-safe; one engine never runs
// two saves at once (the catalog orders them).

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "preview/names.h"

namespace rovedizi::preview {

struct LoadedNames {
  Names names;
  // Where a damaged file was moved to; the engine then starts with empty names.
  std::optional<std::filesystem::path> set_aside;
};

// A missing file gives empty names labelled after the device's display name. A file that
// cannot be read or parsed is logged ("invalid preview identity registry"), moved aside as
// previews.json.bad-<unix seconds> and replaced by empty names, so a damaged names file never
// keeps the engine from starting. A stored empty device label takes the display name's.
LoadedNames load_registry_file(const std::filesystem::path& path, std::string_view device_name);

// Why previews.json could not be written.
struct PreviewRegistrySaveError {
  enum class Kind { NoParent, System };
  Kind kind = Kind::System;
  std::error_code code = {};  // System
};
// "preview registry has no parent directory", or the system's text with its number, as
// "Permission denied (os error 13)".
std::string to_string(const PreviewRegistrySaveError& error);

// Writes `text` to previews.<pid>.tmp beside `path` (default mode less the umask), flushes it,
// renames it over `path` and flushes the folder.
std::expected<void, PreviewRegistrySaveError> save_registry_file(const std::filesystem::path& path,
                                                                 std::string_view text);

// The system's description of an error number followed by it: "... (os error N)".
std::string os_error_text(int error);

}  // namespace rovedizi::preview
