#pragma once

// The media types of the image files the engine reads by name (workspace images, chat
// attachments), keyed by the lower-case file extension. Pure and thread-safe.

#include <optional>
#include <string_view>

namespace rovedizi::util {

// The media type of an image file whose lower-case extension (without the dot) is `extension`:
// png, jpg, jpeg, gif, webp, svg, bmp, tif, tiff, ico, avif or heic; nothing for any other.
std::optional<std::string_view> image_media_type(std::string_view extension);

}  // namespace rovedizi::util
