#include "proto/attachment_mentions.h"

#include <charconv>
#include <optional>

#include "proto/markdown_links.h"
#include "proto/mentions.h"
#include "proto/splice.h"

namespace rovedizi::proto::attachment_mentions {
namespace {

std::optional<std::uint32_t> parse_index(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value == 0) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

std::string image_link(std::uint32_t index) {
  auto n = std::to_string(index);
  std::string out = "[Image ";
  out += n;
  out += "](";
  out += kImageScheme;
  out += n;
  out += ')';
  return out;
}

std::vector<AttachmentMention> find_attachment_mentions(std::string_view markdown) {
  std::vector<AttachmentMention> found;
  for (const auto& link : markdown::scan_links(markdown)) {
    bool is_image = link.destination.starts_with(kImageScheme);
    if (!is_image && !link.destination.starts_with(kAttachmentScheme)) continue;
    auto scheme = is_image ? kImageScheme : kAttachmentScheme;
    auto index = parse_index(link.destination.substr(scheme.size()));
    if (!index) continue;
    if (is_image) {
      auto range = markdown::canonical_range(markdown, link, image_link(*index));
      if (!range) continue;
      found.push_back({"Image " + std::to_string(*index), *range, *index, true});
      continue;
    }
    // The label is whatever lies between "[" and the canonical tail; the range is then the
    // link itself, which must open right there.
    std::string tail = "](";
    tail += kAttachmentScheme;
    tail += std::to_string(*index);
    tail += ')';
    std::size_t end = link.destination_offset + link.destination.size() + 1;
    if (end > markdown.size() || end < tail.size() + 1) continue;
    if (markdown.substr(end - tail.size(), tail.size()) != tail) continue;
    // The link opens at the last "[" before its first label text: anything between them is
    // markup (an escape's backslash, emphasis marks), and a bare "[" inside the label would
    // refuse it anyway. A label without text is empty or markup only, never a valid label.
    if (!link.first_label_offset || *link.first_label_offset < 1) continue;
    auto start = markdown.rfind('[', *link.first_label_offset - 1);
    if (start == std::string_view::npos || start + 1 > end - tail.size()) continue;
    auto escaped = markdown.substr(start + 1, end - tail.size() - start - 1);
    auto label = mentions::unescape_link_label(escaped);
    if (!label) continue;
    std::string candidate = "[";
    candidate += escaped;
    candidate += tail;
    auto range = markdown::canonical_range(markdown, link, candidate);
    if (!range) continue;
    found.push_back({std::move(*label), *range, *index, false});
  }
  return found;
}

std::string rewrite_attachment_mentions(std::string_view text) {
  if (text.find(kImageScheme) == std::string_view::npos &&
      text.find(kAttachmentScheme) == std::string_view::npos) {
    return std::string(text);
  }
  return splice_ranges(text, find_attachment_mentions(text),
                       [](const AttachmentMention& m) { return m.label; });
}

}  // namespace rovedizi::proto::attachment_mentions
