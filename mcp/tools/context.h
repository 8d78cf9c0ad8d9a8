#pragma once

// What every request of one `mcp` process shares: the engine link and who the process speaks
// for. Built once by the stdio loop; used on the loop's strand, except that the loop's reading
// thread also reads the members that never change after construction (chat_id, device_id, env,
// child_tools, release).

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "mcp/engine/engine_link.h"
#include "util/env.h"

namespace rovedizi::mcp::tools {

// What a later wait needs to know of the last message this server sent to a chat: the ids of
// the transcript entries the chat had just before, and its session row then (none without one).
struct PendingWait {
  std::vector<std::string> known_entry_ids;
  std::optional<boost::json::object> baseline;
};

// The tools of an automation run's own MCP servers, relayed by this server.
class ChildTools {
 public:
  virtual ~ChildTools() = default;
  // The children's tool entries under their relayed names ("<server>__<tool>").
  virtual boost::asio::awaitable<boost::json::array> list() = 0;
  // The child's tools/call result, or none when `name` is no relayed tool.
  virtual boost::asio::awaitable<std::optional<boost::json::value>> call(
      std::string name, boost::json::value arguments) = 0;
  // Ends the relay's own tasks and waits for them; the children end with it. Called once, as
  // the server ends.
  virtual boost::asio::awaitable<void> stop() = 0;
};

struct McpContext {
  std::shared_ptr<engine::EngineLink> link;
  // The chat whose agent started this server, and the device it was started on.
  std::optional<std::string> chat_id;
  std::optional<std::string> device_id;
  // Read anew where the tools say so (ROVEDIZI_AUTOMATION_RUN).
  util::EnvLookup env;
  // The last send to each chat, by chat id: a send puts its entry (replacing an earlier one),
  // a wait that saw its turn end removes it. Only the strand touches it, so no lock is needed.
  std::map<std::string, std::shared_ptr<const PendingWait>> pending_waits;
  // In an automation run's chat: the run's own MCP servers.
  std::shared_ptr<ChildTools> child_tools;
  // The runtime's executor beside the strand, where large values a reply no longer needs (a
  // transcript and its frame) are freed; empty: freed where they are dropped.
  boost::asio::any_io_executor release;
};

// True when ROVEDIZI_AUTOMATION_RUN is set to any non-empty value.
bool is_automation_run(const util::EnvLookup& env);

}  // namespace rovedizi::mcp::tools
