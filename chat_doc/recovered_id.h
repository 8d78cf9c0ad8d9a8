#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace rovedizi::chat_doc {

// SipHash-1-3 with both keys zero over `bytes` followed by one 0xFF byte: the hash a salvaged
// transcript entry without an id is named after, stable across reads of the same content.
std::uint64_t entry_content_hash(std::string_view bytes);

// "recovered-" and the hash as 16 lower-case hexadecimal digits.
std::string recovered_entry_id(std::string_view compact_json);

}  // namespace rovedizi::chat_doc
