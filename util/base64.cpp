#include "util/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

namespace rovedizi::util {
namespace {

constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrlSafe =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string_view alphabet_of(Base64Alphabet alphabet) {
  return alphabet == Base64Alphabet::standard ? kStandard : kUrlSafe;
}

// Maps a character to its 6-bit value, or -1 when it is not in the alphabet.
std::array<int, 256> reverse_of(std::string_view alphabet) {
  std::array<int, 256> table;
  table.fill(-1);
  for (std::size_t i = 0; i < alphabet.size(); ++i) {
    table[static_cast<unsigned char>(alphabet[i])] = static_cast<int>(i);
  }
  return table;
}

// Every 12-bit value as its two digits, so that three bytes take two look-ups.
using PairTable = std::array<std::array<char, 2>, 4096>;

constexpr PairTable pairs_of(std::string_view digits) {
  PairTable table{};
  for (std::size_t i = 0; i < table.size(); ++i) table[i] = {digits[i >> 6], digits[i & 0x3f]};
  return table;
}

constexpr PairTable kStandardPairs = pairs_of(kStandard);
constexpr PairTable kUrlSafePairs = pairs_of(kUrlSafe);

}  // namespace

void base64_append(std::string& out_text, std::string_view bytes, Base64Alphabet alphabet,
                   Base64Padding padding) {
  const std::string_view digits = alphabet_of(alphabet);
  const PairTable& pairs = alphabet == Base64Alphabet::standard ? kStandardPairs : kUrlSafePairs;
  const std::size_t whole = bytes.size() / 3;
  const std::size_t rest = bytes.size() - whole * 3;
  std::size_t length = whole * 4;
  if (rest > 0) length += padding == Base64Padding::padded ? 4 : rest + 1;
  const std::size_t start = out_text.size();
  out_text.resize_and_overwrite(start + length, [&](char* text, std::size_t) {
    char* out = text + start;
    const auto* in = reinterpret_cast<const unsigned char*>(bytes.data());
    for (std::size_t g = 0; g < whole; ++g, in += 3, out += 4) {
      const std::uint32_t group = std::uint32_t{in[0]} << 16 | std::uint32_t{in[1]} << 8 | in[2];
      std::memcpy(out, pairs[group >> 12].data(), 2);
      std::memcpy(out + 2, pairs[group & 0xfff].data(), 2);
    }
    if (rest > 0) {
      std::uint32_t group = std::uint32_t{in[0]} << 16;
      if (rest == 2) group |= std::uint32_t{in[1]} << 8;
      *out++ = digits[group >> 18];
      *out++ = digits[group >> 12 & 0x3f];
      if (rest == 2) *out++ = digits[group >> 6 & 0x3f];
      if (padding == Base64Padding::padded) std::memset(out, '=', 3 - rest);
    }
    // The size asked for, not the one handed in: g++ 12's library hands in the capacity.
    return start + length;
  });
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  std::string text;
  base64_append(text, bytes, alphabet, padding);
  return text;
}

std::optional<std::string> base64_decode(std::string_view text, Base64Alphabet alphabet,
                                         Base64Padding padding) {
  static const auto standard = reverse_of(kStandard);
  static const auto url_safe = reverse_of(kUrlSafe);
  const auto& table = alphabet == Base64Alphabet::standard ? standard : url_safe;

  if (padding == Base64Padding::padded) {
    if (text.size() % 4 != 0) return std::nullopt;
    std::size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
  }
  if (text.size() % 4 == 1) return std::nullopt;

  std::string bytes;
  bytes.reserve(text.size() / 4 * 3 + 2);
  std::uint32_t group = 0;
  int bits = 0;
  for (char c : text) {
    const int value = table[static_cast<unsigned char>(c)];
    if (value < 0) return std::nullopt;
    group = group << 6 | static_cast<std::uint32_t>(value);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      bytes.push_back(static_cast<char>(group >> bits & 0xff));
    }
  }
  // Bits left over must be zero, or two texts would decode to the same bytes.
  if ((group & ((1u << bits) - 1)) != 0) return std::nullopt;
  return bytes;
}

std::string base64url_encode(std::string_view bytes) {
  return base64_encode(bytes, Base64Alphabet::url_safe, Base64Padding::unpadded);
}

std::optional<std::string> base64url_decode(std::string_view text) {
  const bool padded = text.size() % 4 == 0 && !text.empty() && text.back() == '=';
  return base64_decode(text, Base64Alphabet::url_safe,
                       padded ? Base64Padding::padded : Base64Padding::unpadded);
}

}  // namespace rovedizi::util
