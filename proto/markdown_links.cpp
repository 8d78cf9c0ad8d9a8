/*
 * Collects a Markdown text's links by running the md4c parser with callbacks that share one
 * ScanState, then works out where a link begins. Entering a link records its destination, text
 * events add to its label, and leaving it moves the finished span to the result. The range check
 * is a separate, later step that compares the source with the exact text a caller expects.
 */
#include "proto/markdown_links.h"

#include <md4c.h>

#include <cstdint>

#include "proto/mentions.h"

namespace rovedizi::proto::markdown {
namespace {

struct ScanState {
  std::string_view source;
  std::vector<LinkSpan> links;
  int image_depth = 0;
  // One entry per open link: whether it is being collected. Links do not nest, but the
  // leave events of ignored links must still be matched.
  std::vector<bool> open_links;
  std::optional<LinkSpan> current;

  // Gives no offset for text outside the source, which the parser may hand over from its own
  // buffers. Comparing as integers avoids ordering pointers into unrelated memory.
  std::optional<std::size_t> offset_of(const char* p) const {
    auto begin = reinterpret_cast<std::uintptr_t>(source.data());
    auto at = reinterpret_cast<std::uintptr_t>(p);
    if (at < begin || at >= begin + source.size()) return std::nullopt;
    return static_cast<std::size_t>(at - begin);
  }
};

int on_block(MD_BLOCKTYPE, void*, void*) {
  return 0;
}

int on_enter_span(MD_SPANTYPE type, void* detail, void* userdata) {
  auto& st = *static_cast<ScanState*>(userdata);
  if (type == MD_SPAN_IMG) {
    ++st.image_depth;
    return 0;
  }
  if (type != MD_SPAN_A) return 0;
  bool collect = false;
  if (st.image_depth < 1 && !st.current) {
    const auto& href = static_cast<MD_SPAN_A_DETAIL*>(detail)->href;
    auto offset = st.offset_of(href.text);
    // Plain means a single piece of normal text: the second piece's offset already equals the full
    // size.
    bool plain = href.size == 0 ||
                 (href.substr_types[0] == MD_TEXT_NORMAL && href.substr_offsets[1] == href.size);
    if (href.size > 0 && plain && offset && *offset + href.size <= st.source.size() &&
        st.source.substr(*offset, href.size) == std::string_view(href.text, href.size)) {
      LinkSpan span;
      span.destination = st.source.substr(*offset, href.size);
      span.destination_offset = *offset;
      st.current = std::move(span);
      collect = true;
    }
  }
  // Pushed for ignored links too, so that each leave event pops its own entry.
  st.open_links.push_back(collect);
  return 0;
}

int on_leave_span(MD_SPANTYPE type, void*, void* userdata) {
  auto& st = *static_cast<ScanState*>(userdata);
  if (type == MD_SPAN_IMG) {
    --st.image_depth;
    return 0;
  }
  if (type != MD_SPAN_A || st.open_links.empty()) return 0;
  bool collected = st.open_links.back();
  st.open_links.pop_back();
  if (collected && st.current) {
    st.links.push_back(std::move(*st.current));
    st.current.reset();
  }
  return 0;
}

int on_text(MD_TEXTTYPE type, const MD_CHAR* text, MD_SIZE size, void* userdata) {
  auto& st = *static_cast<ScanState*>(userdata);
  if (!st.current) return 0;
  auto& link = *st.current;
  if (auto offset = st.offset_of(text)) {
    // Keeps the minimum, whatever order the events come in.
    if (!link.first_label_offset || *offset < *link.first_label_offset) {
      link.first_label_offset = *offset;
    }
  }
  switch (type) {
    case MD_TEXT_NORMAL:
    case MD_TEXT_CODE:
      link.label_text.append(text, size);
      break;
    case MD_TEXT_ENTITY:
    case MD_TEXT_NULLCHAR:
      link.label_has_replaced_text = true;
      break;
    default:
      break;
  }
  return 0;
}

}  // namespace

std::vector<LinkSpan> scan_links(std::string_view source) {
  ScanState st;
  st.source = source;
  MD_PARSER parser{};
  parser.abi_version = 0;
  parser.flags = 0;  // plain CommonMark: no extensions
  parser.enter_block = on_block;
  parser.leave_block = on_block;
  parser.enter_span = on_enter_span;
  parser.leave_span = on_leave_span;
  parser.text = on_text;
  md_parse(source.data(), static_cast<MD_SIZE>(source.size()), &parser, &st);
  return std::move(st.links);
}

std::optional<ByteRange> canonical_range(std::string_view source, const LinkSpan& link,
                                         std::string_view candidate) {
  // For "[x](rovedizi-file:x)" the destination starts at 4 and has 15 bytes, so end is 4 + 15 + 1
  // = 20. A title or an angle bracket puts another character where ")" must be.
  std::size_t end = link.destination_offset + link.destination.size() + 1;
  if (end > source.size() || source[end - 1] != ')') return std::nullopt;
  // The candidate must end in "](" + destination + ")" so that it lines up with the link.
  if (candidate.size() < link.destination.size() + 4) return std::nullopt;
  auto tail = candidate.substr(candidate.size() - link.destination.size() - 3);
  if (tail.substr(0, 2) != "](" || tail.substr(2, link.destination.size()) != link.destination) {
    return std::nullopt;
  }
  // A candidate longer than the text before end would make start wrap around.
  if (candidate.size() > end) return std::nullopt;
  std::size_t start = end - candidate.size();
  if (source.substr(start, candidate.size()) != candidate) return std::nullopt;
  // Label text before the candidate's "[" means the link really opens earlier.
  if (link.first_label_offset && *link.first_label_offset < start + 1) return std::nullopt;
  return ByteRange{start, end};
}

std::optional<ByteRange> canonical_range_allowing_bare_backticks(std::string_view source,
                                                                 const LinkSpan& link,
                                                                 std::string_view canonical) {
  // The exact form goes first; the second try changes only the backticks.
  if (auto range = canonical_range(source, link, canonical)) return range;
  return canonical_range(source, link, mentions::unescape_backticks(canonical));
}

}  // namespace rovedizi::proto::markdown
