// Folder and file names made from ids: ASCII letters, digits and "-" stay, every other
// character, a multi-byte one included, becomes one "_".
#pragma once

#include <string>
#include <string_view>

#include "util/ascii.h"

namespace rovedizi::registry_replica {

inline std::string file_stem(std::string_view id) {
  std::string stem;
  stem.reserve(id.size());
  std::size_t i = 0;
  while (i < id.size()) {
    unsigned char c = static_cast<unsigned char>(id[i]);
    bool keep = util::is_ascii_alnum(c) || c == '-';
    if (keep) {
      stem += static_cast<char>(c);
      ++i;
      continue;
    }
    // One "_" per character: skip the continuation bytes of a UTF-8 sequence.
    stem += '_';
    ++i;
    while (i < id.size() && (static_cast<unsigned char>(id[i]) & 0xC0) == 0x80) ++i;
  }
  return stem;
}

}  // namespace rovedizi::registry_replica
