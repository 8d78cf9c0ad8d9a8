#pragma once

// Reading an attachment in pieces of at most 45,000 bytes for ReadAttachmentChunk. The path
// (absolute, or a "pending://" reference to a landed upload) must lie, lexically and after
// symbolic links are resolved, inside one of the allowed roots: the upload cache's root and its
// registered folders admit any file, the chats' folders admit images only. Blocking: run it on
// the blocking pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/chats/dochost/upload_cache.h"
#include "engine/error/engine_error.h"

namespace rovedizi::dochost {

inline constexpr std::uint64_t kAttachmentChunkBytes = 45'000;

struct AttachmentRoots {
  std::filesystem::path cache_root;
  std::vector<std::filesystem::path> registered;  // further folders of the upload cache
  std::vector<std::filesystem::path> chat_folders;
};

struct AttachmentChunk {
  std::string name;
  std::string mime_type;
  std::string data;  // the bytes, not yet encoded
  std::uint64_t next_offset = 0;
  bool done = false;
  // {"name","mimeType","data" (base64),"nextOffset","done"}.
  boost::json::value to_json() const;
};

// The image type of a file name's extension (ASCII case ignored), or nothing.
std::optional<std::string_view> attachment_mime_type(const std::filesystem::path& path);

std::expected<AttachmentChunk, engine::EngineError> read_attachment_chunk(
    std::string_view path, std::uint64_t offset, const AttachmentRoots& roots,
    const UploadCache* cache);

}  // namespace rovedizi::dochost
