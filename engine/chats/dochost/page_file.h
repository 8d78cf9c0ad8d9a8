#pragma once

// The file behind a published HTML page: "<file-safe name>-page.html" in the page folder,
// replaced whole so that a reader never sees half a page. Blocking: run it on the blocking
// pool.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/error/engine_error.h"

namespace rovedizi::dochost {

// The written file's path as text (lossy UTF-8). Errors: Io, or HostError "failed to persist
// temporary file: " and the cause when the final rename fails.
std::expected<std::string, engine::EngineError> write_page_file(const std::filesystem::path& dir,
                                                                std::string_view name,
                                                                std::string_view content);

}  // namespace rovedizi::dochost
