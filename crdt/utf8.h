// Texts as the CRDT layer stores them (one code point per atom, kept as UTF-8): conversions
// between UTF-8 strings and code-point strings, validation, counting and stepping over code
// points, and UTF-8 sizes. Decoding itself is util/utf8.h's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::crdt::utf8 {

std::string encode(std::u32string_view s);
// Appends the UTF-8 form of `s` to `out` (a surrogate or a value above U+10FFFF becomes U+FFFD),
// sizing `out` once instead of growing it per byte.
void append(std::string& out, std::u32string_view s);
// The size of encode(s).
std::size_t encoded_size(std::u32string_view s);
// UTF-8 bytes of one code point, and of a code-point string.
std::uint32_t size(char32_t c);
std::uint32_t size(std::u32string_view s);
// Replaces each invalid byte with U+FFFD.
std::u32string decode_lossy(std::string_view in);
// The number of code points of `in`; none when it holds an invalid sequence (overlong forms,
// surrogates, values above U+10FFFF, cut sequences).
std::optional<std::uint32_t> count_strict(std::string_view in);
// The byte offset `n` code points past `at` in valid UTF-8 (clamped to its end).
std::size_t advance(std::string_view valid, std::size_t at, std::uint64_t n);

}  // namespace rovedizi::crdt::utf8
