// Texts at the edges of what a caller can send, for tests of what a store keeps.
#pragma once

#include <string>
#include <vector>

#include "util/json_read.h"

namespace rovedizi::util::testing {

// A long text (1 MiB), one with NUL and control characters, what lone surrogate escapes read
// as, characters outside the basic plane and separators, and the empty text.
inline std::vector<std::string> edge_texts() {
  auto surrogate = json_parse(R"("a\ud800b\udc00\ud83d\ude00")");
  return {std::string(1 << 20, 'a'), std::string("a\0b\x01\x1f\"\\\n", 8),
          std::string(surrogate->as_string()), "\xf0\x9f\x98\x80 \xe2\x80\xa8 \xef\xbf\xbf", ""};
}

}  // namespace rovedizi::util::testing
