#pragma once

// The `mcp` command's main loop over standard input and output.

#include <cstdio>

#include <boost/asio/any_io_executor.hpp>

#include "mcp/mcp_config.h"

namespace rovedizi::mcp {

// Serves the agent on `input` until it closes its end, blocking the calling thread; `runtime`
// is the multi-thread runtime the server's tasks may use. Has no error result. For now it only
// consumes the input, so that an agent that starts it sees a server that stays up and then ends
// cleanly.
void run_stdio(const boost::asio::any_io_executor& runtime, const McpConfig& config,
               std::FILE* input = stdin);

}  // namespace rovedizi::mcp
