/*
 * Writes the content under a temporary name first, so the target name appears only once its
 * content is complete. The link call then settles the race in one step, with no separate check for
 * existence. Losing that race is a normal result, not an error.
 */
#include "util/link_publish.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "util/atomic_file.h"
#include "util/uuid.h"

namespace rovedizi::util {
namespace {

// Must run before another system call can overwrite errno, which is why the outcome is stored
// before the unlink below.
std::error_code last_generic_error() {
  return {errno, std::generic_category()};
}

}  // namespace

std::expected<LinkPublish, std::error_code> publish_by_link(const std::filesystem::path& path,
                                                            std::string_view bytes, mode_t mode) {
  // A sibling of the target, because a hard link cannot cross file systems.
  const std::filesystem::path temp =
      path.parent_path() /
      ("." + path.filename().string() + ".tmp-" + std::to_string(::getpid()) + "-" + new_uuid());
  auto written = write_new_file(temp, bytes, mode);
  std::expected<LinkPublish, std::error_code> outcome = LinkPublish::Created;
  if (!written) {
    outcome = std::unexpected(written.error());
  } else if (::link(temp.c_str(), path.c_str()) != 0) {
    if (errno == EEXIST) {
      outcome = LinkPublish::AlreadyExists;
    } else {
      outcome = std::unexpected(last_generic_error());
    }
  }
  ::unlink(temp.c_str());
  return outcome;
}

}  // namespace rovedizi::util
