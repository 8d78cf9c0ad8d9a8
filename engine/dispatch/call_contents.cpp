#include "engine/dispatch/call_contents.h"

#include <string>
#include <variant>

#include <boost/json/value.hpp>

#include "engine/automations/automation_params.h"
#include "engine/dispatch/method_params.h"
#include "engine/error/method_map.h"
#include "engine/wire/rpc_types/chat_params.h"
#include "engine/wire/rpc_types/read_params.h"
#include "rpc/method_table.h"

namespace rovedizi::dispatch {
namespace {

namespace json = boost::json;
using ObjectForm = void (*)(json::value&);

template <class Record>
constexpr ObjectForm form_of = &rpc_types::bring_to_object_form<Record>;

// The object form of the params record a method's row names, or null for none. A record id
// added to the table without its case here, or without its type in method_params.h, does not
// build.
#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
ObjectForm object_form(rpc::ParamsRecord record) {
  using enum rpc::ParamsRecord;
  switch (record) {
    case none:
      return nullptr;
    case queue_message:
      return form_of<RecordType<queue_message>>;
    case queue_command:
      return form_of<RecordType<queue_command>>;
    case look:
      return form_of<RecordType<look>>;
    case act:
      return form_of<RecordType<act>>;
    case app:
      return form_of<RecordType<app>>;
    case app_act:
      return form_of<RecordType<app_act>>;
    case desktop:
      return form_of<RecordType<desktop>>;
    case agent:
      return form_of<RecordType<agent>>;
    case simulator_device:
      return form_of<RecordType<simulator_device>>;
    case publish_visual:
      return form_of<RecordType<publish_visual>>;
    case publish_html:
      return form_of<RecordType<publish_html>>;
    case preview_html:
      return form_of<RecordType<preview_html>>;
    case design_open:
      return form_of<RecordType<design_open>>;
    case design_screenshot:
      return form_of<RecordType<design_screenshot>>;
    case design_console:
      return form_of<RecordType<design_console>>;
    case chat:
      return form_of<RecordType<chat>>;
    case run_tools:
      return form_of<RecordType<run_tools>>;
    case automation_report:
      return form_of<RecordType<automation_report>>;
    case automation_reschedule:
      return form_of<RecordType<automation_reschedule>>;
    case automation_memory:
      return form_of<RecordType<automation_memory>>;
    case automation_propose:
      return form_of<RecordType<automation_propose>>;
    case automation_run:
      return form_of<RecordType<automation_run>>;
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
  auto read = read_method_params<"QueueCommand">(params);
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
