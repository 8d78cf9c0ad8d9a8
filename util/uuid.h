#pragma once

// Random (version 4) UUIDs. Thread-safe.

#include <array>
#include <string>

namespace rovedizi::util {

// The 16 bytes of a new random UUID: kernel randomness with the version (4) and the RFC 4122
// variant bits set.
std::array<unsigned char, 16> new_uuid_bytes();

// A new random UUID in lower-case canonical form, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx",
// drawn from the kernel's cryptographic generator.
std::string new_uuid();

}  // namespace rovedizi::util
