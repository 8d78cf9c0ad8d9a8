#pragma once

// The MCP servers of an automation run, reached through the run chat's own MCP server: started
// once at process start as child processes over stdio (from the run's GetAutomationRunTools),
// their tools listed after the built-in ones as "<server>__<tool>" (cut to 64 bytes), their
// calls relayed under the child's own tool name. The start and each child's reader and writer
// are tasks of the proxy, which its stop() cancels and waits for. A child's requests are
// answered "not supported"; a line of its output that is not UTF-8 ends its output. A child leads
// its own process group and is killed, with what it started, when the proxy stops or is dropped.
// Children get the process's environment without its engine credential (ROVEDIZI_IPC_TOKEN,
// ROVEDIZI_IPC_TOKEN_FILE), with the server's own variables on top.
//
// Strand object: everything runs on the executor given at its start.

#include <memory>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>

#include "mcp/engine/engine_link.h"
#include "mcp/tools/context.h"

namespace rovedizi::mcp::proxy {

// "<server>__<tool>", cut to its first 64 bytes (never inside a character).
std::string exposed_tool_name(std::string_view server, std::string_view tool);

// Starts the children in the background; the link is used for the one GetAutomationRunTools.
std::shared_ptr<tools::ChildTools> start_automation_proxy(boost::asio::any_io_executor strand,
                                                          std::weak_ptr<engine::EngineLink> link,
                                                          std::string chat_id);

}  // namespace rovedizi::mcp::proxy
