#pragma once

// The `mcp` command's main loop over standard input and output.

#include <cstdio>

#include <boost/asio/any_io_executor.hpp>

#include "mcp/mcp_config.h"

namespace rovedizi::mcp {

// Serves the agent on `input` and `output` until the input ends and every reply is written,
// blocking the calling thread; `runtime` is the multi-thread runtime the server's tasks use.
// Has no error result.
void run_stdio(const boost::asio::any_io_executor& runtime, const McpConfig& config,
               std::FILE* input = stdin, std::FILE* output = stdout);

}  // namespace rovedizi::mcp
