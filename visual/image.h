#pragma once

// The check of an image asset a visual uses: its kind from the signature (PNG, JPEG, WebP,
// Radiance HDR) and its size from the header only; pixels are never decoded. Thread-safe.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace rovedizi::visual {

struct ImageSize {
  std::uint32_t width = 0, height = 0;
};

std::expected<ImageSize, std::string> decode_image_asset(std::string_view bytes);

}  // namespace rovedizi::visual
