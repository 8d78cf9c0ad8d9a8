/*
 * Writes one HTML page under a file name derived from the caller's name: it makes the folder,
 * cleans the name, replaces the file in one step and returns the path as text.
 */
#include "engine/chats/dochost/page_file.h"

#include <algorithm>
#include <system_error>

#include "engine/chats/dochost/host_error.h"
#include "util/atomic_file.h"
#include "util/file_name.h"
#include "util/private_files.h"
#include "util/utf8.h"

namespace rovedizi::dochost {

namespace fs = std::filesystem;
using engine::EngineError;

std::expected<std::string, EngineError> write_page_file(const fs::path& dir, std::string_view name,
                                                        std::string_view content) {
  if (auto made = util::create_private_dirs(dir); !made) {
    return std::unexpected(EngineError::io(made.error()));
  }
  // Colons become underscores before the general clean-up, so "a:b" ends as "a_b-page.html";
  // "../x" ends as "x-page.html" and stays inside the folder.
  std::string safe_source(name);
  std::replace(safe_source.begin(), safe_source.end(), ':', '_');
  const fs::path target = dir / (util::keep_alnum(safe_source) + "-page.html");
  // Owner-only, and replaced whole: a reader finds the old page or the new one.
  if (auto written = util::replace_file_atomic(target, content, util::kPrivateFileMode); !written) {
    // Only a failure while writing the content is a plain Io error; any other step is reported as
    // the persist failure.
    if (written.error().step == util::ReplaceError::Step::Write)
      return std::unexpected(EngineError::io(written.error().cause));
    return std::unexpected(
        EngineError::from(HostError{HostError::Case::PersistTemporaryFile, written.error().cause}));
  }
  return util::utf8_lossy(target.string());
}

}  // namespace rovedizi::dochost
