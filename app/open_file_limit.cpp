#include "app/open_file_limit.h"

#include <cerrno>

namespace rovedizi::app {

std::string to_string(const OpenFileLimitError& error) {
  const char* call = error.call == OpenFileLimitError::Call::Read ? "getrlimit" : "setrlimit";
  return std::string(call) + ": " + error.code.message();
}

std::expected<OpenFileLimit, OpenFileLimitError> raise_open_file_limit() {
  const auto failed = [](OpenFileLimitError::Call call) {
    return std::unexpected(OpenFileLimitError{call, {errno, std::system_category()}});
  };
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return failed(OpenFileLimitError::Call::Read);
  const OpenFileLimit result{limit.rlim_cur, limit.rlim_max};
  if (limit.rlim_cur == limit.rlim_max) return result;
  limit.rlim_cur = limit.rlim_max;
  if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return failed(OpenFileLimitError::Call::Raise);
  return result;
}

}  // namespace rovedizi::app
