#pragma once

// How a managed adapter's entry is started: a native executable runs as it is, a script runs
// under node. Blocking (reads the entry's first bytes and searches for node): run on the pool.

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "harness/harness_error.h"

namespace rovedizi::harness::install {

struct NodeLaunch {
  std::filesystem::path program;
  std::vector<std::string> args;  // the leading arguments, before the adapter's own
};

// The entry itself when its first bytes are an executable's magic (ELF, Mach-O, a PE image);
// else node (beside npm when the npm search finds one there, else the program search) with the
// entry as first argument. An entry ending in .cmd or .bat is refused, an entry that cannot be
// read is an I/O error, and a script without node fails.
std::expected<NodeLaunch, HarnessError> find_node(const std::filesystem::path& entry);

}  // namespace rovedizi::harness::install
