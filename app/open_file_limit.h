#pragma once

// The engine holds a socket per client, pipes per agent and files per open chat: the default
// soft limit on open files (often 1,024) is far below what the hard limit allows.

#include <sys/resource.h>

#include <expected>
#include <string>
#include <system_error>

namespace rovedizi::app {

struct OpenFileLimit {
  rlim_t before;
  rlim_t after;
};

// Which call failed, and the system's error.
struct OpenFileLimitError {
  enum class Call {
    Read,   // "getrlimit: <system error>"
    Raise,  // "setrlimit: <system error>"
  };
  Call call = Call::Read;
  std::error_code code;
};
std::string to_string(const OpenFileLimitError& error);

// Raises the process's soft limit on open files to its hard limit. Called once on the main
// thread before the engine starts.
std::expected<OpenFileLimit, OpenFileLimitError> raise_open_file_limit();

}  // namespace rovedizi::app
