#pragma once

// The closed vocabularies of a visual's styles: theme colour tokens, text sizes, weights and
// alignments, and the number-to-text rule of displayed numbers. Each parser compares exactly
// and answers a word it does not know with its vocabulary. Pure and thread-safe.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace rovedizi::visual {

// A theme colour token: one of the nine role words, chart1..chart6 (`chart` 0..5), or, in
// scenes only, a physical "#rrggbb" colour (`rgb`).
struct ColorToken {
  enum class Kind : std::uint8_t {
    Text,
    Muted,
    Faint,
    Accent,
    OnAccent,
    Success,
    Warning,
    Danger,
    Border,
    Chart,
    Rgb
  } kind = Kind::Text;
  std::uint32_t value = 0;  // the chart index, or the 24-bit colour
  bool operator==(const ColorToken&) const = default;
};

struct Color {
  ColorToken base;
  bool has_mix = false;
  ColorToken mix;
  float t = 0.5f;
  float alpha = 1.0f;
};

enum class TextSize : std::uint8_t { Xs, Sm, Body, Lg, Xl, Xxl };
enum class FontWeight : std::uint8_t { Regular, Medium, Semibold, Bold };
enum class TextAlign : std::uint8_t { Start, Center, End };

// A word outside its vocabulary.
struct WordError {
  enum class Vocabulary : std::uint8_t { Color, TextSize, Weight, Alignment };
  Vocabulary which = Vocabulary::Color;
  std::string word = {};
};

// "unknown <what> '<word>': " and the words the vocabulary takes.
std::string to_string(const WordError& error);

std::expected<ColorToken, WordError> parse_color_token(std::string_view word);
std::expected<TextSize, WordError> parse_text_size(std::string_view word);
std::expected<FontWeight, WordError> parse_font_weight(std::string_view word);
std::expected<TextAlign, WordError> parse_alignment(std::string_view word);

// Integral values below 1e15 as whole numbers; others with four decimals, trailing zeros cut.
std::string number_text(double value);
std::string integer_text(long long value);

// The text with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string valid_utf8(std::string_view text);
// The text cut to at most `limit` bytes at a character boundary.
std::string cut_utf8(std::string text, std::size_t limit);

}  // namespace rovedizi::visual
