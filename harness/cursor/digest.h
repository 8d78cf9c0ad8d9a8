#pragma once

// SHA-256 for the Cursor adapter's names and keys: the legacy lock names, the shim file name
// and the model catalog's fingerprint.

#include <string>
#include <string_view>

namespace rovedizi::harness::cursor {

// The 32 raw digest bytes.
std::string sha256(std::string_view bytes);
// The digest as 64 lower-case hexadecimal characters.
std::string sha256_hex(std::string_view bytes);

}  // namespace rovedizi::harness::cursor
