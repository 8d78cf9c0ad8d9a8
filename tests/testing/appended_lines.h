#pragma once

// The lines of a log another process appends to while a test reads it. A reader can see an
// append only partly written (a write that spans pages lands page by page), so a last line
// without its newline is left out: it is read whole on the next look.

#include <filesystem>
#include <string>
#include <vector>

#include "util/read_file.h"

namespace rovedizi::tests {

// Every line of `file` that ends in a newline, without it; none while the file is missing.
inline std::vector<std::string> appended_lines(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  const auto read = util::read_file(file);
  if (!read) return lines;
  const std::string& text = *read;
  for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos;
       start = end + 1)
    lines.push_back(text.substr(start, end - start));
  return lines;
}

}  // namespace rovedizi::tests
