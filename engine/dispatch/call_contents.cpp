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
#include "rpc/method_table.h"

namespace rovedizi::dispatch {
namespace {

namespace json = boost::json;
using ObjectForm = void (*)(json::value&);

template <class Record>
constexpr ObjectForm form_of = &rpc_types::bring_to_object_form<Record>;

// The object form of the params record a method's row names, or null for none. A record added
// to the table without its case here does not build.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
ObjectForm object_form(rpc::ParamsRecord record) {
  using enum rpc::ParamsRecord;
  switch (record) {
    case none:
      return nullptr;
    case queue_message:
      return form_of<rpc_types::QueueMessageParams>;
    case queue_command:
      return form_of<rpc_types::QueueCommandParams>;
    case look:
      return form_of<rpc_types::LookParams>;
    case act:
      return form_of<rpc_types::ActParams>;
    case app:
      return form_of<rpc_types::AppParams>;
    case app_act:
      return form_of<rpc_types::AppActParams>;
    case desktop:
      return form_of<rpc_types::DesktopParams>;
    case agent:
      return form_of<rpc_types::AgentParams>;
    case simulator_device:
      return form_of<rpc_types::SimulatorDeviceParams>;
    case publish_visual:
      return form_of<rpc_types::PublishVisualParams>;
    case publish_html:
      return form_of<rpc_types::PublishHtmlParams>;
    case preview_html:
      return form_of<rpc_types::PreviewHtmlParams>;
    case design_open:
      return form_of<rpc_types::OpenParams>;
    case design_screenshot:
      return form_of<rpc_types::ScreenshotParams>;
    case design_console:
      return form_of<rpc_types::ConsoleParams>;
    case chat:
      return form_of<rpc_types::ChatParams>;
    case run_tools:
      return form_of<rpc_types::RunToolsParams>;
    case automation_report:
      return form_of<automations::ReportParams>;
    case automation_reschedule:
      return form_of<automations::RescheduleParams>;
    case automation_memory:
      return form_of<automations::MemoryParams>;
    case automation_propose:
      return form_of<automations::ProposeParams>;
    case automation_run:
      return form_of<automations::RunParams>;
  }
  return nullptr;
}
#pragma GCC diagnostic pop

bool has_script_preflight(const automations::Automation& automation) {
  return automation.preflight &&
         std::holds_alternative<automations::ScriptPreflight>(*automation.preflight);
}

}  // namespace

void bring_to_object_form(std::string_view method, json::value& params) {
  if (!params.is_array()) return;
  if (const ObjectForm form = object_form(rpc::params_record(method))) form(params);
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
