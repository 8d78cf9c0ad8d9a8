#pragma once

// The `mcp` command's main loop: newline-delimited JSON-RPC on a pair of files.
//
// The calling thread reads the input line by line and sorts each line. What needs neither the
// engine nor the strand's state (malformed lines, initialize, ping, the lists, tools/list
// without relayed tools, a tools/call refused by its name or arguments) it answers and writes
// itself. Every other request becomes a task of its own on one strand of `runtime`, where the
// engine link lives too, so a slow tool never holds back the reading of later lines; its reply
// goes through one bounded queue of 64 lines to a writer thread. Replies go out in the order
// they finish, one line at a time. A line is held up to the engine's bound on a frame; one past
// it is answered as a parse error and skipped, and the lines after it are read as usual.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>

#include "util/env.h"

namespace rovedizi::mcp::protocol {

struct StdioOptions {
  std::uint16_t rpc_port = 28654;
  std::filesystem::path data_dir;
  std::optional<std::string> chat_id;
  std::optional<std::string> device_id;
  util::EnvLookup env;
};

// Serves until `input` ends or fails and every reply is written (or writing failed).
void run_stdio(const boost::asio::any_io_executor& runtime, const StdioOptions& options,
               std::FILE* input, std::FILE* output);

}  // namespace rovedizi::mcp::protocol
