/*
 * Answers a simulator tool call with one engine request. The target parser checks `platform` and
 * `id` and builds the engine's params; the call coroutine picks the engine method from the tool's
 * name, awaits the link once and shapes what comes back. Bad arguments and unknown names end the
 * call before the link is used.
 */
#include "mcp/tools/simulators.h"

#include "mcp/tools/computer.h"
#include "mcp/tools/tool_steps.h"

namespace rovedizi::mcp::tools {
namespace json = boost::json;
using engine::ToolError;

std::string to_string(MissingTarget missing) {
  switch (missing) {
    case MissingTarget::Platform:
      return "platform is required: ios or android";
    case MissingTarget::Id:
      return "id is required: an id or name from simulator_list";
  }
  return "a simulator is required";
}

std::expected<json::object, MissingTarget> parse_simulator_target(const json::value& arguments) {
  const auto* object = arguments.if_object();
  const auto* platform = object ? object->if_contains("platform") : nullptr;
  if (!platform || !platform->is_string()) return std::unexpected(MissingTarget::Platform);
  // The platform check has returned for a non-object, so `object` is not null here.
  const auto* id = object->if_contains("id");
  if (!id || !id->is_string()) return std::unexpected(MissingTarget::Id);
  // Only the type was checked, so an empty id passes; other members are dropped.
  return json::object{{"platform", *platform}, {"id", *id}, {"agent", true}};
}

ToolReply call_simulator_tool(std::shared_ptr<McpContext> context, std::string name,
                              json::value arguments) {
  std::string method;
  json::object params;
  if (name == "simulator_list") {
    method = "RefreshSimulators";
    params = json::object{{"agent", true}};
  } else {
    auto target = parse_simulator_target(arguments);
    if (!target) co_return std::unexpected(ToolError(util::KeptError(target.error())));
    params = std::move(*target);
    if (name == "simulator_open") {
      method = "OpenSimulator";
      // Without a chat id the member is sent as null, not left out.
      params["caller"] =
          context->chat_id ? json::value(json::string(*context->chat_id)) : json::value();
    } else if (name == "simulator_screenshot") {
      method = "SimulatorScreenshot";
    } else if (name == "simulator_close") {
      method = "ShutdownSimulator";
    } else {
      // Reached only with a readable target: an unknown name with bad arguments reports the
      // missing member instead.
      co_return std::unexpected(ToolError("unknown tool: " + name));
    }
  }
  json::value value = std::move(params);
  TRY_STEP(reply, context->link->call(method, value));
  // The engine's reply is dropped for a fixed answer; a failed call has already returned.
  if (name == "simulator_close") co_return json::object{{"closed", true}};
  if (name == "simulator_screenshot") co_return move_image_to_content(std::move(*reply));
  co_return std::move(*reply);
}

}  // namespace rovedizi::mcp::tools
