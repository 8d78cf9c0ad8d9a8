#pragma once

// Workspace file and folder mentions: links "[name](rovedizi-file:<percent-encoded path>)",
// with "/" after the path for a folder, accepted only in exactly that form.

#include <string>
#include <string_view>
#include <vector>

#include "proto/byte_range.h"

namespace rovedizi::proto::file_mentions {

inline constexpr std::string_view kScheme = "rovedizi-file:";

struct FileMention {
  std::string name;  // last path segment
  std::string path;  // decoded relative path, no trailing "/"
  ByteRange range;   // the whole link, "[" through ")"
  bool is_dir = false;
  friend bool operator==(const FileMention&, const FileMention&) = default;
};

// The canonical link text of a file (or, with `is_dir`, folder) mention.
std::string file_link(std::string_view name, std::string_view path, bool is_dir);

// Every file and folder mention of `markdown`, in document order.
std::vector<FileMention> find_file_mentions(std::string_view markdown);

}  // namespace rovedizi::proto::file_mentions
