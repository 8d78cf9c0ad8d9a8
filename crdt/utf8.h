// UTF-8 conversions between the stored form of texts (one scalar per atom) and strings.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rovedizi::crdt::utf8 {

void append(std::string& out, char32_t c);
std::string encode(std::u32string_view s);
std::uint32_t size(char32_t c);
std::uint32_t size(std::u32string_view s);
// Fails on any invalid sequence (overlong forms, surrogates, values above U+10FFFF).
bool decode_strict(std::string_view in, std::u32string& out);
// Replaces each invalid sequence with U+FFFD.
std::u32string decode_lossy(std::string_view in);

}  // namespace rovedizi::crdt::utf8
