#include "util/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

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

// Encodes whole groups of three bytes from `in` to `out` (four digits each); returns how many
// groups it encoded, which may be fewer than `groups` (the rest is left to the caller).
using GroupEncoder = std::size_t (*)(const unsigned char* in, std::size_t groups, char* out,
                                     Base64Alphabet alphabet);

#if defined(__x86_64__)
// Twelve bytes to sixteen digits a step, with SSSE3 shuffles: each 32-bit lane takes one group,
// its four 6-bit values are moved into four bytes by two multiplies, and each value becomes its
// digit by adding the offset of its range of the alphabet (A-Z, a-z, 0-9 and the last two). A
// step loads sixteen bytes (the next group's first too), so it stops with fewer than six
// groups left.
__attribute__((target("ssse3"))) std::size_t encode_groups_ssse3(const unsigned char* in,
                                                                 std::size_t groups, char* out,
                                                                 Base64Alphabet alphabet) {
  const bool url = alphabet == Base64Alphabet::url_safe;
  const __m128i offsets =
      _mm_setr_epi8('a' - 26, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52, '0' - 52,
                    '0' - 52, '0' - 52, '0' - 52, static_cast<char>((url ? '-' : '+') - 62),
                    static_cast<char>((url ? '_' : '/') - 63), 'A', 0, 0);
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  std::size_t done = 0;
  for (; groups - done >= 6; done += 4) {
    __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + done * 3));
    bytes = _mm_shuffle_epi8(bytes, spread);
    const __m128i high = _mm_mulhi_epu16(_mm_and_si128(bytes, _mm_set1_epi32(0x0fc0fc00)),
                                         _mm_set1_epi32(0x04000040));
    const __m128i low = _mm_mullo_epi16(_mm_and_si128(bytes, _mm_set1_epi32(0x003f03f0)),
                                        _mm_set1_epi32(0x01000010));
    const __m128i values = _mm_or_si128(high, low);
    // 0 for a-z, 1-10 for 0-9, 11 and 12 for the last two, 13 for A-Z.
    __m128i range = _mm_subs_epu8(values, _mm_set1_epi8(51));
    range = _mm_or_si128(
        range, _mm_and_si128(_mm_cmpgt_epi8(_mm_set1_epi8(26), values), _mm_set1_epi8(13)));
    const __m128i digits = _mm_add_epi8(values, _mm_shuffle_epi8(offsets, range));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + done * 4), digits);
  }
  return done;
}

GroupEncoder group_encoder() {
  // The processor is looked at first: a static constructor may encode the first text.
  static const GroupEncoder chosen = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("ssse3") ? encode_groups_ssse3 : GroupEncoder{nullptr};
  }();
  return chosen;
}
#else
GroupEncoder group_encoder() {
  return nullptr;
}
#endif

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
    std::size_t g = 0;
    if (const GroupEncoder fast = group_encoder()) {
      g = fast(in, whole, out, alphabet);
      in += g * 3;
      out += g * 4;
    }
    for (; g < whole; ++g, in += 3, out += 4) {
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
