/*
 * Copies the command's configuration into the options of the stdio loop and runs it, with the
 * process's environment as `env` where the configuration brings none.
 */
#include "mcp/stdio_entry.h"

#include "mcp/protocol/stdio_loop.h"

namespace rovedizi::mcp {

void run_stdio(const boost::asio::any_io_executor& runtime, const McpConfig& config,
               std::FILE* input, std::FILE* output) {
  protocol::StdioOptions options;
  options.rpc_port = config.rpc_port;
  options.data_dir = config.data_dir;
  options.chat_id = config.chat_id;
  options.device_id = config.device_id;
  options.env = config.env ? config.env : util::process_env();
  protocol::run_stdio(runtime, options, input, output);
}

}  // namespace rovedizi::mcp
