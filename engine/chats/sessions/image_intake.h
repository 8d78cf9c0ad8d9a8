#pragma once

// Generated-image intake: an image file an agent reports is copied into the upload cache, where
// the application reads it like an uploaded attachment. The source must resolve (all links
// followed) to a regular file under the allowed folder, is then opened along that resolved path
// without following any link, must be at most 24 MiB, start like a PNG, JPEG, WebP or GIF, and
// must not change while it is copied. The copy is flushed to a temporary file and renamed into
// place, so no reader sees a partial image. Blocking: run on the blocking pool.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>

#include <sys/stat.h>

namespace rovedizi::sessions {

struct IngestedImage {
  std::string path;       // the stored file
  std::string name;       // "generated.<extension>"
  std::string mime_type;  // the detected media type
};

inline constexpr std::uint64_t kMaxGeneratedImageBytes = 25'165'824;  // 24 MiB

// Why a generated image was not taken in. The operating system's error a case names is kept in
// `code`; every text is written by `to_string`.
struct ImageIntakeError {
  enum class Case {
    SourceRefused,  // "Generated image source is invalid or changed"
    InvalidPath,    // "Invalid generated image path": a path component no folder can hold
    NotConfigured,  // "Generated image intake is not configured"
    System,         // the operating system's error: its message
  };
  Case which = Case::SourceRefused;
  std::error_code code;

  static ImageIntakeError of(Case which) { return {which, {}}; }
  static ImageIntakeError os(std::error_code code) { return {Case::System, code}; }
};

std::string to_string(const ImageIntakeError& error);

struct ImageType {
  std::string_view extension;
  std::string_view mime_type;
};
// The format shown by the first bytes (at most 12 are looked at), or none.
std::optional<ImageType> sniff_image_type(std::span<const unsigned char> head);

// Same device, inode, status-change time, size and modification time, and both regular files.
bool same_file_state(const struct stat& a, const struct stat& b);

// Copies from `source` to `destination` in 8 KiB chunks until the end or `limit` bytes; the
// number copied, or the system's error.
std::expected<std::uint64_t, std::error_code> copy_bounded(int source, int destination,
                                                           std::uint64_t limit);

// Copies `source` into `cache_folder` as "<sha-256 hex of key>-generated.<ext>". The error is
// SourceRefused for every refusal of the source itself, else the system's error.
std::expected<IngestedImage, ImageIntakeError> ingest_generated_image(
    const std::string& source, const std::filesystem::path& allowed_root, std::string_view key,
    const std::filesystem::path& cache_folder);

}  // namespace rovedizi::sessions
