// Creating a file that several processes may create at the same moment, so that exactly one
// of them wins and the others read the winner's file: the content goes to a temporary
// sibling ".<name>.tmp-<pid>-<uuid>", is flushed to disk and hard-linked to the target. A
// hard link never replaces an existing file. Blocking: call it on the pool.
#pragma once

#include <expected>
#include <filesystem>
#include <string_view>
#include <system_error>

namespace rovedizi::util {

enum class LinkPublish { Created, AlreadyExists };

// The temporary file is removed in every outcome. Errors are those of creating, writing,
// flushing or linking the file.
std::expected<LinkPublish, std::error_code> publish_by_link(const std::filesystem::path& path,
                                                            std::string_view bytes,
                                                            mode_t mode = 0666);

}  // namespace rovedizi::util
