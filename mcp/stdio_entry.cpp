#include "mcp/stdio_entry.h"

#include <array>

namespace rovedizi::mcp {

void run_stdio(const boost::asio::any_io_executor&, const McpConfig&, std::FILE* input) {
  std::array<char, 4096> buffer{};
  while (std::fread(buffer.data(), 1, buffer.size(), input) > 0) {
  }
}

}  // namespace rovedizi::mcp
