#pragma once

// Plain decimal numbers in outside text (environment values, small files). Pure and
// thread-safe.

#include <cstdint>
#include <optional>
#include <string_view>

namespace rovedizi::util {

// An unsigned 64-bit decimal with one optional leading "+"; none for an empty text, a sign
// alone, any other character or a value above 64 bits.
std::optional<std::uint64_t> parse_unsigned_decimal(std::string_view text);

}  // namespace rovedizi::util
