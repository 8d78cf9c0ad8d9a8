#include "util/utf8.h"

#include <cstdint>
#include <cstring>

namespace rovedizi::util {

namespace {

constexpr Decoded kMalformed{U'\uFFFD', 1};

bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

}  // namespace

Decoded decode_at(std::string_view text, std::size_t offset) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + offset;
  const std::size_t left = text.size() - offset;
  const unsigned char b0 = p[0];
  if (b0 < 0x80) return {b0, 1};

  std::size_t length = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    length = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    length = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    length = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kMalformed;
  }
  if (left < length) return kMalformed;
  for (std::size_t i = 1; i < length; ++i) {
    if (!is_continuation(p[i])) return kMalformed;
    cp = (cp << 6) | (p[i] & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kMalformed;
  return {cp, length};
}

bool is_valid_utf8(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto d = decode_at(text, i);
    // U+FFFD itself is three bytes long, so a one-byte U+FFFD is always a malformed byte.
    if (d.code_point == U'\uFFFD' && d.length == 1) return false;
    i += d.length;
  }
  return true;
}

bool is_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::size_t whitespace_length(std::string_view text, std::size_t i) {
  const auto d = decode_at(text, i);
  return is_whitespace(d.code_point) ? d.length : 0;
}

std::string_view trim_start(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto d = decode_at(text, i);
    if (!is_whitespace(d.code_point)) break;
    i += d.length;
  }
  return text.substr(i);
}

std::string_view trim(std::string_view text) {
  text = trim_start(text);
  // From the end: the last character starts at the last byte that is not a continuation byte.
  // A valid character found there ends where a forward walk would have ended it, since no
  // sequence runs through a lead byte; anything else is a malformed byte, never white space.
  std::size_t end = text.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start])))
      --start;
    const auto d = decode_at(text, start);
    if (start + d.length != end || !is_whitespace(d.code_point)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string one_line(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const auto end = text.find_first_of("\r\n");
    const auto line = trim(text.substr(0, end));
    if (!line.empty()) {
      if (!out.empty()) out += "; ";
      out += line;
    }
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  return out;
}

std::string_view trim_ascii(std::string_view text) {
  while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
  return text;
}

std::string_view trim_space_and_tab(std::string_view text) {
  auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool is_blank(std::string_view text, WhiteSpace rule) {
  switch (rule) {
    case WhiteSpace::Unicode:
      return trim_start(text).empty();
    case WhiteSpace::Ascii:
      return trim_ascii(text).empty();
    case WhiteSpace::BlanksAndLineBreaks:
      return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
  }
  return false;
}

std::size_t scalar_count(std::string_view text) {
  std::size_t count = 0;
  for (unsigned char c : text) count += (c & 0xC0) != 0x80;
  return count;
}

void append_utf8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = U'\uFFFD';
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

namespace {

// The length of the well-formed sequence at `i`, or 0 when there is none; then `bad` is the
// length of the longest prefix of a well-formed sequence found there (at least 1), which the
// caller replaces by one U+FFFD.
std::size_t well_formed_length(std::string_view s, std::size_t i, std::size_t& bad) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  const unsigned char c = b(i);
  bad = 1;
  if (c < 0x80) return 1;
  std::size_t length;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  if (c >= 0xC2 && c <= 0xDF) {
    length = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    length = 3;
    if (c == 0xE0) lo = 0xA0;  // no overlong forms
    if (c == 0xED) hi = 0x9F;  // no surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    length = 4;
    if (c == 0xF0) lo = 0x90;  // no overlong forms
    if (c == 0xF4) hi = 0x8F;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  for (std::size_t k = 1; k < length; ++k) {
    if (i + k >= s.size()) return 0;
    const unsigned char x = b(i + k);
    if (x < (k == 1 ? lo : 0x80) || x > (k == 1 ? hi : 0xBF)) return 0;
    bad = k + 1;
  }
  return length;
}

// The length of the well-formed start of `bytes`; ASCII is checked eight bytes at a time.
std::size_t well_formed_prefix(std::string_view bytes) {
  std::size_t i = 0;
  while (i < bytes.size()) {
    while (i + 8 <= bytes.size()) {
      std::uint64_t word;
      std::memcpy(&word, bytes.data() + i, sizeof word);
      if (word & 0x8080808080808080ull) break;
      i += 8;
    }
    if (i >= bytes.size()) break;
    if (static_cast<unsigned char>(bytes[i]) < 0x80) {
      ++i;
      continue;
    }
    std::size_t bad = 1;
    std::size_t length = well_formed_length(bytes, i, bad);
    if (length == 0) break;
    i += length;
  }
  return i;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  assign_utf8_lossy(out, bytes);
  return out;
}

void assign_utf8_lossy(std::string& out, std::string_view bytes) {
  constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  // Nearly every text is valid: it is checked first and copied whole.
  std::size_t i = well_formed_prefix(bytes);
  if (i == bytes.size()) {
    out.assign(bytes);
    return;
  }
  out.clear();
  out.reserve(bytes.size() + 2);
  out.append(bytes.substr(0, i));
  while (i < bytes.size()) {
    // ASCII runs are copied whole.
    std::size_t j = i;
    while (j < bytes.size() && static_cast<unsigned char>(bytes[j]) < 0x80) ++j;
    out.append(bytes.substr(i, j - i));
    i = j;
    if (i >= bytes.size()) break;
    std::size_t bad = 1;
    if (std::size_t length = well_formed_length(bytes, i, bad); length > 0) {
      out.append(bytes.substr(i, length));
      i += length;
    } else {
      out.append(kReplacement);
      i += bad;
    }
  }
}

std::string_view first_chars(std::string_view text, std::size_t chars) {
  std::size_t offset = 0;
  for (std::size_t seen = 0; seen < chars && offset < text.size(); ++seen)
    offset += decode_at(text, offset).length;
  return text.substr(0, offset);
}

std::string_view last_chars(std::string_view text, std::size_t chars) {
  std::size_t offset = text.size();
  while (offset > 0 && chars > 0) {
    --offset;
    if ((static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80) --chars;
  }
  return text.substr(offset);
}

}  // namespace rovedizi::util
