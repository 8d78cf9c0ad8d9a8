/*
 * Finds a media type by scanning a small constant table for an exact match, so an upper-case "PNG"
 * or a dotted ".png" finds nothing.
 */
#include "util/image_type.h"

#include <array>
#include <utility>

namespace rovedizi::util {

std::optional<std::string_view> image_media_type(std::string_view extension) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTypes{{
      {"png", "image/png"},
      {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},
      {"gif", "image/gif"},
      {"webp", "image/webp"},
      {"svg", "image/svg+xml"},
      {"bmp", "image/bmp"},
      {"tif", "image/tiff"},
      {"tiff", "image/tiff"},
      {"ico", "image/x-icon"},
      {"avif", "image/avif"},
      {"heic", "image/heic"},
  }};
  for (const auto& [known, type] : kTypes) {
    // The view points at a string literal and so outlives the call.
    if (known == extension) return type;
  }
  return std::nullopt;
}

}  // namespace rovedizi::util
