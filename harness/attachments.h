#pragma once

// A message's image attachments as content blocks for agents that take images inline: each
// readable PNG, JPEG, GIF or WebP file within the limits becomes {"type": "image", "data":
// Base64, "mimeType"}. Files are read on the blocking pool. Never fails: an attachment that
// cannot be inlined is left out (and logged); the message text still names its path.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>

namespace rovedizi::harness {

inline constexpr std::size_t kImageLimit = 4 * 1024 * 1024;
inline constexpr std::size_t kTotalImageLimit = 8 * 1024 * 1024;
// The per-image limit of the agents that take large images (Pi, ACP agents), which have no total.
inline constexpr std::size_t kLargeImageLimit = 20 * 1024 * 1024;
inline constexpr std::size_t kNoTotalImageLimit = SIZE_MAX;

boost::asio::awaitable<boost::json::array> inline_attachments(std::vector<std::string> paths,
                                                              std::size_t per_image = kImageLimit,
                                                              std::size_t total = kTotalImageLimit);

// The image type the first bytes announce, or "" for anything else.
std::string sniff_image_type(std::string_view bytes);

}  // namespace rovedizi::harness
