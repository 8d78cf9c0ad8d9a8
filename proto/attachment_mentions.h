#pragma once

// Image and attachment mentions: "[Image N](rovedizi-image:N)" and
// "[<escaped label>](rovedizi-attachment:N)", N from 1 to 4294967295 without leading zeros.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/byte_range.h"

namespace rovedizi::proto::attachment_mentions {

inline constexpr std::string_view kImageScheme = "rovedizi-image:";
inline constexpr std::string_view kAttachmentScheme = "rovedizi-attachment:";

struct AttachmentMention {
  std::string label;  // "Image N" for an image, the unescaped label for an attachment
  ByteRange range;    // the whole link, "[" through ")"
  std::uint32_t index = 0;
  bool is_image = false;
  friend bool operator==(const AttachmentMention&, const AttachmentMention&) = default;
};

// "[Image N](rovedizi-image:N)".
std::string image_link(std::uint32_t index);

// Every image and attachment mention of `markdown`, in document order.
std::vector<AttachmentMention> find_attachment_mentions(std::string_view markdown);

// `text` with every image and attachment mention replaced by its label. Text without either
// scheme comes back unchanged without being parsed.
std::string rewrite_attachment_mentions(std::string_view text);

}  // namespace rovedizi::proto::attachment_mentions
