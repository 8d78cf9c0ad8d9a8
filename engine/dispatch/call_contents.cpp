#include "engine/dispatch/call_contents.h"

#include <string>
#include <variant>

#include <boost/json/value.hpp>

#include "engine/automations/automation_params.h"
#include "engine/error/method_map.h"
#include "engine/wire/rpc_types/chat_params.h"
#include "engine/wire/rpc_types/computer_use_params.h"
#include "engine/wire/rpc_types/design_params.h"
#include "engine/wire/rpc_types/read_params.h"
#include "engine/wire/rpc_types/remote_params.h"
#include "engine/wire/rpc_types/terminal_params.h"

namespace rovedizi::dispatch {
namespace {

namespace json = boost::json;
using ObjectForm = void (*)(json::value&);

template <class Record>
constexpr ObjectForm form_of = &rpc_types::bring_to_object_form<Record>;

// Every method whose params the agent layer checks or stamps, by the record its handler reads.
const engine::MethodMap<ObjectForm>& object_forms() {
  static const engine::MethodMap<ObjectForm> table = {
      {"QueueMessage", form_of<rpc_types::QueueMessageParams>},
      {"QueueCommand", form_of<rpc_types::QueueCommandParams>},
      {"ComputerUseScreenshot", form_of<rpc_types::LookParams>},
      {"ComputerUseApps", form_of<rpc_types::LookParams>},
      {"ComputerUseAction", form_of<rpc_types::ActParams>},
      {"ComputerUseAppState", form_of<rpc_types::AppParams>},
      {"ComputerUseAppAction", form_of<rpc_types::AppActParams>},
      {"ComputerUseDesktop", form_of<rpc_types::DesktopParams>},
      {"RefreshSimulators", form_of<rpc_types::AgentParams>},
      {"OpenSimulator", form_of<rpc_types::SimulatorDeviceParams>},
      {"ShutdownSimulator", form_of<rpc_types::SimulatorDeviceParams>},
      {"SimulatorScreenshot", form_of<rpc_types::SimulatorDeviceParams>},
      {"PublishVisual", form_of<rpc_types::PublishVisualParams>},
      {"PublishHtml", form_of<rpc_types::PublishHtmlParams>},
      {"PreviewHtml", form_of<rpc_types::PreviewHtmlParams>},
      {"DesignOpen", form_of<rpc_types::OpenParams>},
      {"DesignScreenshot", form_of<rpc_types::ScreenshotParams>},
      {"DesignConsole", form_of<rpc_types::ConsoleParams>},
      {"DesignSelection", form_of<rpc_types::ChatParams>},
      {"WatchDocMessages", form_of<rpc_types::ChatParams>},
      {"GetAutomationRunTools", form_of<rpc_types::RunToolsParams>},
      {"ReportAutomationResult", form_of<automations::ReportParams>},
      {"RescheduleAutomation", form_of<automations::RescheduleParams>},
      {"SetAutomationMemory", form_of<automations::MemoryParams>},
      {"ProposeAutomationChange", form_of<automations::ProposeParams>},
      {"RunAutomation", form_of<automations::RunParams>},
  };
  return table;
}

bool has_script_preflight(const automations::Automation& automation) {
  return automation.preflight &&
         std::holds_alternative<automations::ScriptPreflight>(*automation.preflight);
}

}  // namespace

void bring_to_object_form(std::string_view method, json::value& params) {
  if (!params.is_array()) return;
  if (const ObjectForm* form = object_forms().find(method)) (*form)(params);
}

namespace {

using ProgramCheck = bool (*)(const json::value&);

bool always(const json::value&) {
  return true;
}

bool run_with_own_mcp(const json::value& params) {
  auto read = rpc_types::read_params<rpc_types::QueueCommandParams>(params);
  if (!read) return false;
  const auto* run = std::get_if<chat_doc::SessionCommandPayload::Run>(&read->command.value);
  return run && run->request.mcp.has_value();
}

bool automation_with_programs(const json::value& params) {
  auto read = rpc_types::read_params<automations::SaveParams>(params);
  return read && starts_programs(read->automation.automation);
}

bool preflight_with_script(const json::value& params) {
  auto read = rpc_types::read_params<automations::PreflightParams>(params);
  return read && has_script_preflight(read->automation.automation);
}

// The methods whose params may carry a program to start, by the method table's names.
const engine::MethodMap<ProgramCheck>& program_checks() {
  static const engine::MethodMap<ProgramCheck> checks = {
      {"UpsertProjectAction", &always},
      {"QueueCommand", &run_with_own_mcp},
      {"SaveAutomation", &automation_with_programs},
      {"TestAutomationPreflight", &preflight_with_script},
  };
  return checks;
}

}  // namespace

bool names_a_program(std::string_view method, const json::value& params) {
  const ProgramCheck* check = program_checks().find(method);
  return check != nullptr && (*check)(params);
}

bool starts_programs(const automations::Automation& automation) {
  return !automation.tools.empty() || has_script_preflight(automation);
}

}  // namespace rovedizi::dispatch
