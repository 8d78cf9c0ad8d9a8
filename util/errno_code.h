#pragma once

// The calling thread's errno as an error code, for the system calls the engine makes itself.

#include <cerrno>
#include <system_error>

namespace rovedizi::util {

// errno now, in the system category.
inline std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace rovedizi::util
