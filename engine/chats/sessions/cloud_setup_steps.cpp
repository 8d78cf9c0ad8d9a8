#include "engine/chats/sessions/cloud_setup_steps.h"

#include <boost/json.hpp>

namespace rovedizi::sessions {

std::vector<chat_doc::MessagePart> cloud_setup_parts(
    const std::vector<cloud_setup::CloudSetupStep>& steps, const std::string& message_id,
    std::optional<std::int64_t> elapsed_ms) {
  std::vector<chat_doc::MessagePart> parts;
  for (const auto& step : steps) {
    const bool machine = step.kind == "wake" || step.kind == "start";
    chat_doc::MessagePart::Tool tool;
    tool.id = message_id + ".cloud-" + (machine ? std::string("machine") : step.kind);
    boost::json::object input;
    input["cloudSetup"] = step.kind;
    if (step.command) input["command"] = *step.command;
    tool.call.value = chat_doc::ToolCall::Unknown{step.label, boost::json::value(std::move(input))};
    if (machine && elapsed_ms) {
      tool.output =
          "ready after " + cloud_setup::elapsed_text(std::chrono::milliseconds(*elapsed_ms));
    } else {
      tool.output = step.note;
    }
    tool.is_error = !step.ok;
    tool.resolved = !step.running;
    parts.push_back(chat_doc::MessagePart{std::move(tool)});
  }
  return parts;
}

}  // namespace rovedizi::sessions
