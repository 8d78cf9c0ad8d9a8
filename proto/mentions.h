#pragma once

// Label escaping and path encoding shared by every private link form in message markdown
// (file, image, attachment, chat and invocation links).

#include <optional>
#include <string>
#include <string_view>

namespace rovedizi::proto::mentions {

// Replaces every occurrence of the ASCII character `from` with the text `to`.
std::string replace_char(std::string_view text, char from, std::string_view to);

// Puts a backslash in front of every backslash, "[", "]" and backtick.
std::string escape_link_label(std::string_view text);

// The inverse of `escape_link_label` for attachment labels: none for an empty label, a
// backslash before any other character or at the end, a bare "[", "]" or backtick, or a
// control character.
std::optional<std::string> unescape_link_label(std::string_view label);

// Copies A-Z, a-z, 0-9 and "-./_~"; every other byte becomes "%XX" (upper-case hex).
std::string percent_encode_path(std::string_view path);
// The same, also copying the ASCII characters of `also_kept`.
std::string percent_encode_path_keeping(std::string_view path, std::string_view also_kept);

// Replaces every backslash-backtick pair with a lone backtick.
std::string unescape_backticks(std::string_view text);

}  // namespace rovedizi::proto::mentions
