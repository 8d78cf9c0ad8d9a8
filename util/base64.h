#pragma once

// Base64 (RFC 4648) in the standard and the URL-safe alphabet. Pure and thread-safe.
//
// Decoding is strict: only the alphabet's characters, no whitespace, padding exactly as the
// chosen form says, and no stray bits in the last character. Anything else gives nullopt.

#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::util {

enum class Base64Alphabet { standard, url_safe };
enum class Base64Padding { padded, unpadded };

std::string base64_encode(std::string_view bytes,
                          Base64Alphabet alphabet = Base64Alphabet::standard,
                          Base64Padding padding = Base64Padding::padded);

// The same text, appended to `out` in one pass (for a text that wraps it, written once).
void base64_append(std::string& out, std::string_view bytes,
                   Base64Alphabet alphabet = Base64Alphabet::standard,
                   Base64Padding padding = Base64Padding::padded);

// `padded` requires the "=" padding to a multiple of four characters; `unpadded` refuses it.
std::optional<std::string> base64_decode(std::string_view text,
                                         Base64Alphabet alphabet = Base64Alphabet::standard,
                                         Base64Padding padding = Base64Padding::padded);

// The URL-safe alphabet without padding, the form used in URLs and tokens.
std::string base64url_encode(std::string_view bytes);

// The URL-safe alphabet, with or without padding.
std::optional<std::string> base64url_decode(std::string_view text);

}  // namespace rovedizi::util
