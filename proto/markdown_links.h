#pragma once

// The markdown scan shared by the link finders: plain CommonMark with no extensions, walking
// the parser's events. Links inside an image description are left out.
//
// The parser reports where text and link destinations lie in the source but not where a link
// begins. A link's source range is therefore confirmed against the one text it may have
// (`canonical_range`): the candidate must end exactly at the destination's closing ")", and
// no text of the link's label may lie before the candidate's opening "[".

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/byte_range.h"

namespace rovedizi::proto::markdown {

struct LinkSpan {
  // The destination as written: a plain slice of the source (links whose destination the
  // parser had to rewrite, for escapes or entities, are not reported).
  std::string_view destination;
  std::size_t destination_offset = 0;
  // Smallest source offset of any text inside the label, when the label has text there.
  std::optional<std::size_t> first_label_offset;
  // The label's plain text and inline-code text, concatenated (code without its backticks).
  std::string label_text;
  // True when the label holds an entity or a NUL, whose text is not plain source text.
  bool label_has_replaced_text = false;
};

// Every link outside image descriptions, in document order.
std::vector<LinkSpan> scan_links(std::string_view source);

// The link's range when its source text is exactly `candidate`; none otherwise.
std::optional<ByteRange> canonical_range(std::string_view source, const LinkSpan& link,
                                         std::string_view candidate);

// As `canonical_range`, also accepting `canonical` with its backslash-backtick pairs written
// as bare backticks (labels whose backticks were not escaped).
std::optional<ByteRange> canonical_range_allowing_bare_backticks(std::string_view source,
                                                                 const LinkSpan& link,
                                                                 std::string_view canonical);

}  // namespace rovedizi::proto::markdown
