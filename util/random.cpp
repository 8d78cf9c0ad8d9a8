/*
 * Draws kernel random bytes into a caller's buffer or a new string, which is sized first and
 * filled in place.
 */
#include "util/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace rovedizi::util {

void fill_random(void* data, std::size_t size) {
  auto* out = static_cast<unsigned char*>(data);
  while (size > 0) {
    // One call may return fewer bytes than asked, so the loop moves on by what came and asks for
    // the rest.
    const ssize_t got = getrandom(out, size, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      std::abort();
    }
    out += got;
    size -= static_cast<std::size_t>(got);
  }
}

std::string random_bytes(std::size_t count) {
  std::string bytes(count, '\0');
  fill_random(bytes.data(), bytes.size());
  return bytes;
}

}  // namespace rovedizi::util
