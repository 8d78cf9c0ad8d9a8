/*
 * Answers a request for a workspace picture with one base64 chunk or a typed refusal.
 * read_requested_image settles which root the path counts from and whether the checkout id must
 * match, then read_image_chunk reads the file. The path is checked before and after the read, and
 * the open descriptor is compared with the first check and with its own later status, so a change
 * seen at one of these points ends in an error instead of a chunk. The hash is taken over the
 * whole content before the requested slice is cut out.
 */
#include "engine/checkouts/workspace/images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include "engine/checkouts/workspace/reads.h"
#include "util/ascii.h"
#include "util/base64.h"
#include "util/image_type.h"

namespace rovedizi::workspace {

namespace fs = std::filesystem;

namespace {

using Case = WorkspacePathError::Case;

std::unexpected<WorkspacePathError> system_failure(int error) {
  return std::unexpected(WorkspacePathError::os(std::error_code(error, std::system_category())));
}

// The open file's state, spelled as `stat_no_follow` spells it (statx device numbers).
std::optional<FileState> state_of(int fd) {
  // Asks about the open descriptor and not the path, so a name swapped after the open cannot
  // change the answer. On failure errno is left for the caller to report.
  struct statx stx {};
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &stx) != 0) return std::nullopt;
  FileState state;
  state.size = stx.stx_size;
  state.modified = Timestamp{stx.stx_mtime.tv_sec, stx.stx_mtime.tv_nsec};
  // The major number fills the upper 32 bits: major 8, minor 1 gives 34,359,738,369.
  state.device = (static_cast<std::uint64_t>(stx.stx_dev_major) << 32) | stx.stx_dev_minor;
  state.inode = stx.stx_ino;
  state.mode = stx.stx_mode;
  return state;
}

// The change time is compared as well, because a writer can set the modification time back but not
// the change time.
bool same_open_status(const struct stat& a, const struct stat& b) {
  return a.st_size == b.st_size && a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Closes the descriptor on each return path of the read. A copy would close it twice, so it stays
// a local of one call.
struct ImageFd {
  int fd = -1;
  ~ImageFd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

std::optional<std::string> image_mime_type(std::string_view path) {
  auto slash = path.rfind('/');
  // Dots in folder names must not count: "v1.2/readme" has no extension.
  auto name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  auto dot = name.rfind('.');
  // A leading dot marks a hidden file, so ".png" has no extension either.
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  std::string ext = util::ascii_lower(name.substr(dot + 1));
  // A workspace image is never an AVIF or HEIC picture.
  if (ext == "avif" || ext == "heic") return std::nullopt;
  auto type = util::image_media_type(ext);
  if (!type) return std::nullopt;
  return std::string(*type);
}

PathResult<rpc_types::ReadWorkspaceImageResult> read_image_chunk(const fs::path& root,
                                                                 std::string_view relative,
                                                                 const ImageRequest& request) {
  auto mime = image_mime_type(relative);
  if (!mime) return path_failure(Case::UnsupportedImageFormat);
  if (request.offset != 0 && !request.expected_content_hash)
    return path_failure(Case::ContinuationWithoutHash);
  auto before = open_file_checked(root, relative);
  if (!before) return std::unexpected(before.error());
  // Refused before the buffer is sized from the file's length.
  if (before->size > kImageLimit) return path_failure(Case::ImageTooLarge);
  const fs::path full = root / std::string(relative);
  // O_NOFOLLOW refuses a link in the last component; the comparison of states below catches a file
  // swapped between the check and the open.
  ImageFd file{::open(full.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC)};
  if (file.fd < 0) return system_failure(errno);
  struct stat opened {};
  if (::fstat(file.fd, &opened) != 0) return system_failure(errno);
  auto opened_state = state_of(file.fd);
  if (!opened_state) return system_failure(errno);
  if (!same_file_state(*before, *opened_state)) return path_failure(Case::ImageChangedBeforeOpen);
  std::string bytes;
  // One byte of spare room shows growth: a 100-byte file gets 101 bytes, so a longer one reads as
  // more than 100 instead of being cut at the old size.
  bytes.resize(static_cast<std::size_t>(std::min<std::uint64_t>(before->size, kImageLimit) + 1));
  std::size_t got = 0;
  // A read may return fewer bytes than asked or be interrupted by a signal, so it repeats until
  // the end of the file or a full buffer.
  while (got < bytes.size()) {
    auto n = ::read(file.fd, bytes.data() + got, bytes.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return system_failure(errno);
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  bytes.resize(got);
  auto after = open_file_checked(root, relative);
  if (!after) return std::unexpected(after.error());
  struct stat closing {};
  if (::fstat(file.fd, &closing) != 0) return system_failure(errno);
  if (got > kImageLimit || !same_file_state(*before, *after) || got != after->size ||
      !same_open_status(opened, closing))
    return path_failure(Case::ImageChangedDuringRead);
  std::string hash = content_hash(bytes);
  if (request.expected_content_hash && *request.expected_content_hash != hash)
    return path_failure(Case::ImageChangedBetweenChunks);
  // An offset equal to the size is allowed and gives an empty last chunk. Past this check the
  // offset is at most 8 MiB, so the sums and the difference below cannot wrap.
  if (request.offset > got) return path_failure(Case::BadImageOffset);
  // With 393,217 bytes, offset 0 ends at 393,216 and is not done; offset 393,216 ends at 393,217
  // and is done.
  const std::uint64_t end = std::min<std::uint64_t>(request.offset + kImageChunk, got);
  rpc_types::ReadWorkspaceImageResult chunk;
  // Echoes the id the request sent, which for a path outside the workspace has not been compared
  // with the current one.
  chunk.checkoutId = request.expected_checkout_id;
  chunk.contentHash = std::move(hash);
  chunk.mimeType = std::move(*mime);
  chunk.data = util::base64_encode(std::string_view(bytes).substr(
      static_cast<std::size_t>(request.offset), static_cast<std::size_t>(end - request.offset)));
  chunk.nextOffset = end;
  chunk.size = got;
  chunk.done = got <= request.offset + kImageChunk;
  return chunk;
}

PathResult<rpc_types::ReadWorkspaceImageResult> read_requested_image(const std::string& checkout_id,
                                                                     const fs::path& root,
                                                                     const ImageRequest& request,
                                                                     bool absolute) {
  // A request without an id never matches, even if the current id were empty too.
  const bool same_checkout =
      !request.expected_checkout_id.empty() && request.expected_checkout_id == checkout_id;
  if (!absolute) {
    if (!same_checkout) return path_failure(Case::ImageTargetChanged);
    auto valid = validate_relative_path(request.path, false);
    if (!valid) return std::unexpected(valid.error());
    return read_image_chunk(root, request.path, request);
  }
  auto resolved = resolve_absolute_path(root, request.path);
  if (!resolved) return std::unexpected(resolved.error());
  if (auto* inside = std::get_if<InsideWorkspace>(&*resolved)) {
    if (!same_checkout) return path_failure(Case::ImageTargetChanged);
    return read_image_chunk(root, join_components(inside->components), request);
  }
  // Outside the workspace the checkout plays no part, so its id is not compared and the path
  // counts from the host root.
  auto& outside = std::get<OutsideWorkspace>(*resolved);
  return read_image_chunk(outside.host_root, join_components(outside.components), request);
}

}  // namespace rovedizi::workspace
