/*
 * Decides how an adapter entry is started: a native binary is its own program without arguments,
 * and another entry becomes the argument of a node found on the machine. Batch files are refused
 * by extension before the file is opened. The file's first bytes are checked before node is
 * searched for, so a native entry works on a machine without node.
 */
#include "harness/install/node_launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "harness/executable/search.h"

namespace rovedizi::harness::install {

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened or is too short counts as not native and so goes to node. "MZ"
// needs only two bytes; the other formats need four.
bool has_executable_magic(const fs::path& entry) {
  const int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::array<unsigned char, 4> head{};
  const auto got = ::read(fd, head.data(), head.size());
  ::close(fd);
  if (got >= 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F')
    return true;
  if (got >= 2 && head[0] == 'M' && head[1] == 'Z') return true;
  if (got < 4) return false;
  // The first byte becomes the highest one whatever the host's byte order: cf fa ed fe on disk
  // gives 0xcffaedfe, which is in the table.
  const std::uint32_t word = std::uint32_t(head[0]) << 24 | std::uint32_t(head[1]) << 16 |
                             std::uint32_t(head[2]) << 8 | std::uint32_t(head[3]);
  // Mach-O thin images in both byte orders and the universal header.
  constexpr std::array<std::uint32_t, 5> kMachO = {0xfeedface, 0xfeedfacf, 0xcefaedfe, 0xcffaedfe,
                                                   0xcafebabe};
  return std::ranges::find(kMachO, word) != kMachO.end();
}

}  // namespace

std::expected<NodeLaunch, HarnessError> find_node(const fs::path& entry) {
  auto extension = entry.extension().string();
  // Lower-casing lets ".CMD" match; the cast is needed because tolower is undefined for negative
  // char values.
  for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (extension == ".cmd" || extension == ".bat") {
    return std::unexpected(HarnessError::adapter_install(
        "the adapter entry " + entry.string() + " is a Windows batch file, which cannot run here"));
  }
  if (has_executable_magic(entry)) return NodeLaunch{entry, {}};
  auto node = executable::search_dirs("node", {});
  if (!node) {
    return std::unexpected(HarnessError::binary_not_found(
        "node (required to run " + entry.string() +
        "; searched PATH, the login shell's PATH, and fnm/nvm/volta/pnpm/bun install dirs)"));
  }
  return NodeLaunch{*node, {entry.string()}};
}

}  // namespace rovedizi::harness::install
