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

// Why an image was refused.
struct ImageError {
  enum class Case : std::uint8_t {
    NotAnImage,      // no known signature
    Unreadable,      // the header does not read: `reason`, the decoder's words
    TooLargeToRead,  // over what the decoder takes
    Sides,           // a side is 0 or over 8192 pixels
    Pixels,          // over 16 Mi pixels, or 8 Mi for HDR
  };
  Case which = Case::NotAnImage;
  std::string reason = {};
  long long width = 0, height = 0;  // Sides, Pixels
  bool hdr = false;                 // Pixels
};

std::string to_string(const ImageError& error);

std::expected<ImageSize, ImageError> decode_image_asset(std::string_view bytes);

}  // namespace rovedizi::visual
