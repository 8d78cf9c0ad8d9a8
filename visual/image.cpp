/*
 * Tells the kind of an image from its first bytes, reads its width and height from the header, and
 * refuses what is not usable as an asset. decode_image_asset asks kind_of first, then hands WebP
 * to libwebp and the other known kinds to stb_image, and puts both results through the same
 * limits. A refusal is an ImageError value, which to_string turns into words. No state is kept
 * between calls.
 */
#include "visual/image.h"

#include <stb_image.h>
#include <webp/decode.h>

namespace rovedizi::visual {

namespace {

// The most pixels an image may hold: 16 Mi, 8 Mi for a floating-point (HDR) one.
constexpr long long kMaxPixels = 16LL << 20;
constexpr long long kMaxHdrPixels = 8LL << 20;

enum class Kind { Png, Jpeg, Webp, Hdr, Other };

Kind kind_of(std::string_view b) {
  if (b.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return Kind::Png;
  // The casts matter where char is signed: there the byte 0xFF would compare as -1 and not match.
  if (b.size() >= 3 && static_cast<unsigned char>(b[0]) == 0xFF &&
      static_cast<unsigned char>(b[1]) == 0xD8 && static_cast<unsigned char>(b[2]) == 0xFF)
    return Kind::Jpeg;
  // Bytes 4 to 7 hold the RIFF length, which differs from file to file, so they are passed over.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return Kind::Webp;
  if (b.starts_with("#?RADIANCE") || b.starts_with("#?RGBE")) return Kind::Hdr;
  return Kind::Other;
}

const char* webp_status(VP8StatusCode code) {
  switch (code) {
    case VP8_STATUS_OUT_OF_MEMORY:
      return "out of memory";
    case VP8_STATUS_INVALID_PARAM:
      return "invalid parameter";
    case VP8_STATUS_BITSTREAM_ERROR:
      return "bitstream error";
    case VP8_STATUS_UNSUPPORTED_FEATURE:
      return "unsupported feature";
    case VP8_STATUS_NOT_ENOUGH_DATA:
      return "not enough data";
    default:
      return "corrupt header";
  }
}

}  // namespace

std::string to_string(const ImageError& error) {
  const std::string size = std::to_string(error.width) + "x" + std::to_string(error.height);
  switch (error.which) {
    case ImageError::Case::NotAnImage:
      return "not a PNG, JPEG, WebP, or Radiance HDR image";
    case ImageError::Case::Unreadable:
      return "unreadable image: " + error.reason;
    case ImageError::Case::TooLargeToRead:
      return "unreadable image: the file is too large to read";
    case ImageError::Case::Sides:
      return "a " + size + " image; sides run 1 to 8192 pixels";
    case ImageError::Case::Pixels:
      // These figures are kMaxHdrPixels and kMaxPixels written out, so they have to change
      // together with them.
      return "a " + size + " image; at most " + (error.hdr ? "8388608" : "16777216") + " pixels" +
             (error.hdr ? " for HDR" : "");
  }
  return {};
}

std::expected<ImageSize, ImageError> decode_image_asset(std::string_view bytes) {
  const Kind kind = kind_of(bytes);
  if (kind == Kind::Other) return std::unexpected(ImageError{ImageError::Case::NotAnImage, {}});
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  long long width = 0, height = 0;
  if (kind == Kind::Webp) {
    WebPBitstreamFeatures features;
    const VP8StatusCode status = WebPGetFeatures(data, bytes.size(), &features);
    if (status != VP8_STATUS_OK)
      return std::unexpected(ImageError{ImageError::Case::Unreadable, webp_status(status)});
    width = features.width;
    height = features.height;
  } else {
    // stb_image takes the length as an int, so a longer input has to be refused before the cast.
    if (bytes.size() > static_cast<std::size_t>(INT32_MAX))
      return std::unexpected(ImageError{ImageError::Case::TooLargeToRead, {}});
    int w = 0, h = 0, components = 0;
    if (!stbi_info_from_memory(data, static_cast<int>(bytes.size()), &w, &h, &components)) {
      const char* reason = stbi_failure_reason();
      return std::unexpected(
          ImageError{ImageError::Case::Unreadable, reason ? reason : "unreadable header"});
    }
    width = w;
    height = h;
  }
  const bool hdr = kind == Kind::Hdr;
  if (width <= 0 || height <= 0 || std::max(width, height) > 8192)
    return std::unexpected(ImageError{ImageError::Case::Sides, {}, width, height});
  const long long cap = hdr ? kMaxHdrPixels : kMaxPixels;
  // The sides are at most 8192 by now, so the product cannot overflow. 4096 x 4096 is exactly
  // 16777216 and passes; as HDR it is refused, while 4096 x 2048 passes.
  if (width * height > cap)
    return std::unexpected(ImageError{ImageError::Case::Pixels, {}, width, height, hdr});
  return ImageSize{static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height)};
}

}  // namespace rovedizi::visual
