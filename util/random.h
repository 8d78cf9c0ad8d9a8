#pragma once

// Random bytes from the kernel's cryptographic generator (getrandom, the /dev/urandom pool).
// Thread-safe.

#include <cstddef>
#include <string>

namespace rovedizi::util {

// Fills `size` bytes at `data`. The kernel generator does not fail once the system has
// booted; if it ever does, the process aborts rather than hand out predictable bytes.
void fill_random(void* data, std::size_t size);

// `count` random bytes.
std::string random_bytes(std::size_t count);

}  // namespace rovedizi::util
