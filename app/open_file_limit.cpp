#include "app/open_file_limit.h"

#include <cerrno>
#include <cstring>

namespace rovedizi::app {

std::expected<OpenFileLimit, std::string> raise_open_file_limit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(std::string("getrlimit: ") + std::strerror(errno));
  }
  const OpenFileLimit result{limit.rlim_cur, limit.rlim_max};
  if (limit.rlim_cur == limit.rlim_max) return result;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
    return std::unexpected(std::string("setrlimit: ") + std::strerror(errno));
  }
  return result;
}

}  // namespace rovedizi::app
