/*
 * Decides how an adapter entry is started, from its leading bytes rather than its name, except
 * that the two batch extensions are turned away first. find_node asks is_native, which hands files
 * beginning with MZ on to is_pe_image. A native entry becomes the program itself; for the rest
 * node_program supplies node and the entry becomes its argument. Read failures travel up as
 * std::error_code and become a HarnessError in find_node.
 */
#include "harness/node_launch.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>

#include "harness/executable/search.h"
#include "harness/managed_install.h"
#include "util/ascii.h"
#include "util/utf8.h"

namespace rovedizi::harness::install {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
  return {errno, std::generic_category()};
}

// Up to `size` bytes at `offset`; fewer at the end of the file.
std::expected<std::size_t, std::error_code> read_at(int fd, unsigned char* out, std::size_t size,
                                                    off_t offset) {
  // pread may deliver fewer bytes than asked or be interrupted, so the loop goes on until the
  // buffer is full or the file ends. It leaves the descriptor's position alone, so callers may
  // read offsets in any order.
  std::size_t got = 0;
  while (got < size) {
    auto n = ::pread(fd, out + got, size - got, offset + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_error());
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

// A Windows PE image: "PE\0\0" at the offset stored little-endian at byte 60, an offset of at
// most 1 MiB whose four bytes lie inside the file.
std::expected<bool, std::error_code> is_pe_image(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  std::array<unsigned char, 4> field{};
  auto got = read_at(fd, field.data(), field.size(), 60);
  if (!got) return std::unexpected(got.error());
  if (*got < field.size()) return false;
  // Bytes 80 00 00 00 give 128. Each byte is widened before its shift, since a plain int could
  // turn negative when the top byte is 0x80 or more.
  const std::uint64_t offset = std::uint64_t(field[0]) | std::uint64_t(field[1]) << 8 |
                               std::uint64_t(field[2]) << 16 | std::uint64_t(field[3]) << 24;
  // With offset 128 the file must hold at least 132 bytes.
  if (offset > 1024 * 1024 || offset + 4 > static_cast<std::uint64_t>(st.st_size)) return false;
  std::array<unsigned char, 4> signature{};
  got = read_at(fd, signature.data(), signature.size(), static_cast<off_t>(offset));
  if (!got) return std::unexpected(got.error());
  return *got == 4 && signature == std::array<unsigned char, 4>{'P', 'E', 0, 0};
}

// True for an executable's own format: ELF, Mach-O (thin 32- and 64-bit and universal, in both
// byte orders) or a PE image.
std::expected<bool, std::error_code> is_native(const fs::path& entry) {
  const int fd = ::open(entry.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  std::array<unsigned char, 4> head{};
  auto got = read_at(fd, head.data(), head.size(), 0);
  // From here on errors are stored, not returned, so that the descriptor is closed on every path.
  // last_error has copied errno by then, so close cannot change what is reported.
  std::expected<bool, std::error_code> native = false;
  if (!got) {
    native = std::unexpected(got.error());
  } else if (*got >= 4 && head[0] == 0x7f && head[1] == 'E' && head[2] == 'L' && head[3] == 'F') {
    native = true;
  } else if (*got >= 4) {
    // The first byte goes on top, so cf fa ed fe becomes 0xcffaedfe whatever the host's byte
    // order.
    const std::uint32_t word = std::uint32_t(head[0]) << 24 | std::uint32_t(head[1]) << 16 |
                               std::uint32_t(head[2]) << 8 | std::uint32_t(head[3]);
    constexpr std::array<std::uint32_t, 6> kMachO = {0xfeedface, 0xcefaedfe, 0xfeedfacf,
                                                     0xcffaedfe, 0xcafebabe, 0xbebafeca};
    native = std::ranges::find(kMachO, word) != kMachO.end();
  }
  if (native && !*native && got && *got >= 2 && head[0] == 'M' && head[1] == 'Z')
    native = is_pe_image(fd);
  ::close(fd);
  return native;
}

// Node next to npm first (the pair a node manager installs together), else the search.
std::optional<fs::path> node_program() {
  // A failed check of the neighbouring path counts as absent, so the search still runs.
  if (auto npm = executable::node_manager_dirs()) {
    auto beside = npm->parent_path() / "node";
    std::error_code ec;
    if (fs::is_regular_file(beside, ec)) return beside;
  }
  return executable::find_program("node");
}

}  // namespace

std::expected<NodeLaunch, HarnessError> find_node(const fs::path& entry) {
  auto extension = entry.extension().string();
  // Lowercasing lets hub.CMD match. The refusal comes before the file is opened, so a batch entry
  // gets this message even when it cannot be read.
  extension = util::ascii_lower(extension);
  if (extension == ".cmd" || extension == ".bat") {
    return std::unexpected(HarnessError::adapter_install(
        "managed adapter entry " + util::utf8_lossy(entry.string()) +
        " is a Windows batch wrapper; install a package exposing a JavaScript entry or native "
        ".exe instead"));
  }
  auto native = is_native(entry);
  if (!native) return std::unexpected(HarnessError::io(native.error()));
  if (*native) return NodeLaunch{entry, {}};
  auto node = node_program();
  if (!node) {
    return std::unexpected(node_not_found());
  }
  return NodeLaunch{*node, {util::utf8_lossy(entry.string())}};
}

}  // namespace rovedizi::harness::install
