#pragma once

// The engine holds a socket per client, pipes per agent and files per open chat: the default
// soft limit on open files (often 1,024) is far below what the hard limit allows.

#include <sys/resource.h>

#include <expected>
#include <string>

namespace rovedizi::app {

struct OpenFileLimit {
  rlim_t before;
  rlim_t after;
};

// Raises the process's soft limit on open files to its hard limit. The error is the failed
// call's text. Called once on the main thread before the engine starts.
std::expected<OpenFileLimit, std::string> raise_open_file_limit();

}  // namespace rovedizi::app
