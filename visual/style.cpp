/*
 * Turns style words into enum values and prepares numbers and text for display. The parsers
 * compare a word with their fixed lists and pass an unmatched one to unknown, which wraps it with
 * its vocabulary so that to_string can later tell the script author which words to use. The
 * remaining functions are independent of the parsers: number_text formats doubles, while
 * valid_utf8 and cut_utf8 keep strings well formed. Nothing here holds state between calls.
 */
#include "visual/style.h"

#include <cmath>
#include <cstdio>

namespace rovedizi::visual {

namespace {

// The order must match ColorToken::Kind, because parse_color_token casts the index straight to the
// enum: "on-accent" at index 4 becomes Kind::OnAccent.
constexpr std::string_view kRoleWords[] = {"text",    "muted",   "faint",  "accent", "on-accent",
                                           "success", "warning", "danger", "border"};

std::unexpected<WordError> unknown(WordError::Vocabulary which, std::string_view word) {
  return std::unexpected(WordError{which, std::string(word)});
}

}  // namespace

std::string to_string(const WordError& error) {
  // The word lists are spelled out by hand, so a change to a parser's vocabulary has to be
  // repeated here. Accepted synonyms such as "md" or "middle" are not listed.
  switch (error.which) {
    case WordError::Vocabulary::Color:
      return "unknown color '" + error.word +
             "': colors are theme tokens (text, muted, faint, accent, on-accent, success, "
             "warning, danger, border, chart1, chart2, chart3, chart4, chart5, chart6), so a "
             "visual reads on glass and opaque, light and dark";
    case WordError::Vocabulary::TextSize:
      return "unknown text size '" + error.word +
             "': use xs, sm, body, lg, xl, or 2xl (the transcript's type scale)";
    case WordError::Vocabulary::Weight:
      return "unknown weight '" + error.word + "': use 400-700 or regular, medium, semibold, bold";
    case WordError::Vocabulary::Alignment:
      return "unknown alignment '" + error.word + "': use start, center, or end";
  }
  return {};
}

std::expected<ColorToken, WordError> parse_color_token(std::string_view word) {
  for (std::size_t i = 0; i < std::size(kRoleWords); ++i) {
    if (word == kRoleWords[i]) return ColorToken{static_cast<ColorToken::Kind>(i), 0};
  }
  if (word.size() > 5 && word.starts_with("chart")) {
    unsigned value = 0;
    bool digits = true;
    for (char c : word.substr(5)) {
      if (c < '0' || c > '9') {
        digits = false;
        break;
      }
      // The cap stops a long run of digits from wrapping round: without it "chart4294967297" would
      // come out as 1 and pass for chart1. "chart3" gives 3 and is stored as index 2.
      value = std::min(value * 10 + static_cast<unsigned>(c - '0'), 1000u);
    }
    if (digits && value >= 1 && value <= 6) return ColorToken{ColorToken::Kind::Chart, value - 1};
  }
  return unknown(WordError::Vocabulary::Color, word);
}

std::expected<TextSize, WordError> parse_text_size(std::string_view word) {
  if (word == "xs") return TextSize::Xs;
  if (word == "sm") return TextSize::Sm;
  if (word == "body" || word == "md" || word == "base") return TextSize::Body;
  if (word == "lg") return TextSize::Lg;
  if (word == "xl") return TextSize::Xl;
  if (word == "2xl") return TextSize::Xxl;
  return unknown(WordError::Vocabulary::TextSize, word);
}

std::expected<FontWeight, WordError> parse_font_weight(std::string_view word) {
  if (word == "regular" || word == "normal") return FontWeight::Regular;
  if (word == "medium") return FontWeight::Medium;
  if (word == "semibold") return FontWeight::Semibold;
  if (word == "bold") return FontWeight::Bold;
  return unknown(WordError::Vocabulary::Weight, word);
}

std::expected<TextAlign, WordError> parse_alignment(std::string_view word) {
  // One enum serves both axes, so horizontal and vertical words share the same three values.
  if (word == "start" || word == "left" || word == "top") return TextAlign::Start;
  if (word == "center" || word == "middle") return TextAlign::Center;
  if (word == "end" || word == "right" || word == "bottom") return TextAlign::End;
  return unknown(WordError::Vocabulary::Alignment, word);
}

std::string integer_text(long long value) {
  return std::to_string(value);
}

std::string number_text(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  // Below 1e15 a double holds whole numbers exactly and the cast to long long cannot overflow. NaN
  // and the infinities have to be gone by now, as casting them is undefined.
  if (std::fabs(value) < 1e15 && value == std::trunc(value))
    return std::to_string(static_cast<long long>(value));
  // printf rounds the exact binary value, ties to even.
  const int size = std::snprintf(nullptr, 0, "%.4f", value);
  std::string text(static_cast<std::size_t>(size), '\0');
  // The first call measured the length without the terminator; the extra byte lands on the
  // string's own closing null.
  std::snprintf(text.data(), text.size() + 1, "%.4f", value);
  while (!text.empty() && text.back() == '0') text.pop_back();
  // 2.5 goes from "2.5000" to "2.5", and 0.00001 from "0.0000" through "0." to "0". The point
  // stops the zero loop, so zeros of the whole part survive.
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

namespace {

// The length of the valid UTF-8 sequence at `i`, or 0.
std::size_t utf8_length(std::string_view s, std::size_t i) {
  // Read as unsigned, since a plain char may be negative for bytes from 0x80 up and would break
  // the comparison below.
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t n = 0;
  std::uint32_t cp = 0;
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) {
    n = 2;
    cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3;
    cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4;
    cp = c & 0x07;
  } else {
    // A continuation byte with no lead before it, or a byte from 0xF8 up, cannot start a sequence.
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (d & 0x3F);
  }
  // Refuses overlong forms (C0 AF decodes to 0x2F, which fits in one byte), surrogates (ED A0 80
  // is 0xD800) and values past the Unicode range (F4 90 80 80 is 0x110000).
  if ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

std::string valid_utf8(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const std::size_t n = utf8_length(text, i);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by a single byte, so a sequence cut short after two bytes yields two replacement
      // characters and the next good character is kept. Each bad byte grows to three, so any byte
      // limit has to be applied afterwards.
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  return out;
}

std::string cut_utf8(std::string text, std::size_t limit) {
  if (text.size() <= limit) return text;
  // Steps back while the first byte to be dropped is a continuation byte. With 61 E2 82 AC and a
  // limit of 3, end moves from 3 to 1, and the split three-byte character goes as a whole.
  std::size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  text.resize(end);
  return text;
}

}  // namespace rovedizi::visual
