/*
 * Serves one piece of an attachment per call and keeps no state between calls: the caller brings
 * the offset back each time. The path, or the stored file a pending reference stands for, is
 * reduced to a plain absolute path and compared with the allowed roots as text, then resolved
 * through symbolic links and compared again. Size and type are judged on the resolved file before
 * its bytes are read. A check that fails returns its error at once.
 */
#include "engine/chats/dochost/attachment_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <utility>

#include <boost/json/object.hpp>

#include "engine/chats/dochost/pending_uploads.h"
#include "engine/chats/dochost/upload_error.h"
#include "util/ascii.h"
#include "util/base64.h"
#include "util/image_type.h"
#include "util/utf8.h"

namespace rovedizi::dochost {

namespace fs = std::filesystem;
using engine::EngineError;

namespace {

// 32 MiB. The check refuses only larger sizes, so a file of exactly 33,554,432 bytes is still
// read.
constexpr std::uint64_t kMaxAttachmentBytes = 33'554'432;
EngineError refused_read(UploadError::Case which) {
  return EngineError::from(UploadError{which, {}});
}

// Drops "." components and lets ".." remove the previous normal component (never the root).
fs::path normalize(const fs::path& path) {
  // Works on the text alone and touches no file: "/a/./b/../c" becomes "/a/c", and "/../x" becomes
  // "/x" because there is nothing left to remove.
  std::vector<fs::path> parts;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  fs::path out = path.root_path();
  for (const auto& p : parts) out /= p;
  return out;
}

// Whether `root` is a proper component prefix of `path`.
bool strictly_inside(const fs::path& path, const fs::path& root) {
  // Compares whole components, so "/up/a" lies inside "/up" while "/upper" does not. "/up" itself
  // does not count either, since a component must remain after the root.
  auto r = root.begin(), p = path.begin();
  for (; r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator
    if (p == path.end() || *p != *r) return false;
  }
  for (; p != path.end(); ++p) {
    if (!p->empty()) return true;
  }
  return false;
}

std::optional<fs::path> real_path(const fs::path& path) {
  std::error_code ec;
  auto c = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return c;
}

using util::ascii_lower;

}  // namespace

boost::json::value AttachmentChunk::to_json() const {
  return boost::json::object{{"name", name},
                             {"mimeType", mime_type},
                             {"data", util::base64_encode(data)},
                             {"nextOffset", next_offset},
                             {"done", done}};
}

std::optional<std::string_view> attachment_mime_type(const fs::path& path) {
  std::string ext = path.extension().string();
  // A name such as ".png" counts as having no extension, so it gets no type.
  if (ext.empty() || !util::is_valid_utf8(ext)) return std::nullopt;
  ext = ascii_lower(ext.substr(1));
  // An icon is no attachment image.
  if (ext == "ico") return std::nullopt;
  return util::image_media_type(ext);
}

std::expected<AttachmentChunk, EngineError> read_attachment_chunk(std::string_view path,
                                                                  std::uint64_t offset,
                                                                  const AttachmentRoots& roots,
                                                                  const UploadCache* cache) {
  fs::path target;
  if (path.starts_with(kPendingPrefix)) {
    auto landed = cache ? landed_pending_upload(*cache, path) : std::nullopt;
    if (!landed) return std::unexpected(refused_read(UploadError::Case::OutsideCache));
    target = *landed;
  } else {
    target = fs::path(std::string(path));
  }
  if (!target.is_absolute()) return std::unexpected(refused_read(UploadError::Case::OutsideCache));
  const fs::path normal = normalize(target);

  std::vector<fs::path> any_type{roots.cache_root};
  any_type.insert(any_type.end(), roots.registered.begin(), roots.registered.end());
  std::vector<fs::path> all = any_type;
  all.insert(all.end(), roots.chat_folders.begin(), roots.chat_folders.end());

  // Each root is tried as given and resolved, because a caller may name a file by either spelling
  // when the root itself is reached through a link.
  const bool lexical = std::any_of(all.begin(), all.end(), [&](const fs::path& root) {
    if (strictly_inside(normal, root)) return true;
    auto c = real_path(root);
    return c && strictly_inside(normal, *c);
  });
  if (!lexical) return std::unexpected(refused_read(UploadError::Case::OutsideCache));
  // A file that does not exist gets the same answer as one outside the roots.
  auto real = real_path(normal);
  if (!real) return std::unexpected(refused_read(UploadError::Case::OutsideCache));
  auto inside_any = [&](const std::vector<fs::path>& list) {
    return std::any_of(list.begin(), list.end(), [&](const fs::path& root) {
      auto c = real_path(root);
      return c && strictly_inside(*real, *c);
    });
  };
  if (!inside_any(all)) return std::unexpected(refused_read(UploadError::Case::OutsideCache));

  std::error_code ec;
  const auto status = fs::status(*real, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  if (!fs::is_regular_file(status))
    return std::unexpected(refused_read(UploadError::Case::NotAFile));
  const std::uint64_t size = fs::file_size(*real, ec);
  if (ec) return std::unexpected(EngineError::io(ec));
  if (size > kMaxAttachmentBytes)
    return std::unexpected(refused_read(UploadError::Case::AttachmentTooLarge));

  AttachmentChunk chunk;
  // The resolved name decides: a link "a.png" to "notes.txt" has no image type, so it is read only
  // from the cache's folders. The any_type list is checked separately because passing the wider
  // list does not tell which root matched.
  if (auto type = attachment_mime_type(*real)) {
    chunk.mime_type = std::string(*type);
  } else if (inside_any(any_type)) {
    chunk.mime_type = "application/octet-stream";
  } else {
    return std::unexpected(refused_read(UploadError::Case::NotAnImage));
  }
  const std::string file_name = real->filename().string();
  chunk.name = file_name.empty() ? std::string("attachment") : util::utf8_lossy(file_name);

  // An offset past the end is clamped, which gives an empty final chunk and keeps the sum below
  // from overflowing. With 100,000 bytes, offset 45,000 gives end 90,000 and more to come; offset
  // 90,000 gives end 100,000 and the chunk is done.
  const std::uint64_t start = std::min(offset, size);
  const std::uint64_t end = std::min(size, start + kAttachmentChunkBytes);
  const int fd = ::open(real->c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    return std::unexpected(EngineError::io(std::error_code(errno, std::generic_category())));
  chunk.data.resize(end - start);
  std::size_t got = 0;
  while (got < chunk.data.size()) {
    // pread may return fewer bytes than asked for, so the loop goes on from start + got.
    const ssize_t n = ::pread(fd, chunk.data.data() + got, chunk.data.size() - got,
                              static_cast<off_t>(start + got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // close() may change errno, so it is saved first.
      const int error = errno;
      ::close(fd);
      return std::unexpected(EngineError::io(std::error_code(error, std::generic_category())));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  chunk.data.resize(got);
  chunk.next_offset = end;
  chunk.done = start + kAttachmentChunkBytes >= size;
  return chunk;
}

}  // namespace rovedizi::dochost
