// Replacing a credential file whole and atomically, readable by its owner only: the credentials
// derived from vault grants are written through it.
//
// Blocking file work: call it on the blocking pool. Thread-safe.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/error/engine_error.h"

namespace rovedizi::credentials {

// The temporary file a write of `path` uses: "." + the target's name (or "file" when the name is
// not UTF-8) + ".tmp-" + the process id + "-" + a fresh UUID, in the target's folder.
std::filesystem::path temporary_path_for(const std::filesystem::path& path);

// Creates the folder (with its parents), writes `bytes` unchanged to a new temporary file of
// mode 0600, flushes it to disk and renames it over `path`. On failure the temporary file is
// removed and the target is the old file; the error is an Io one.
std::expected<void, engine::EngineError> write_atomic_file(const std::filesystem::path& path,
                                                   std::string_view bytes);

}  // namespace rovedizi::credentials
