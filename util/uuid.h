#pragma once

// Random (version 4) UUIDs. Thread-safe.

#include <string>

namespace rovedizi::util {

// A new random UUID in lower-case canonical form, "xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx",
// drawn from the kernel's cryptographic generator.
std::string new_uuid();

}  // namespace rovedizi::util
