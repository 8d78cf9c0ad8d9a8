#include "engine/dispatch/call_contents.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include <boost/json/value.hpp>

#include "engine/automations/automation_params.h"
#include "engine/dispatch/method_params.h"
#include "engine/wire/rpc_types/chat_params.h"
#include "engine/wire/rpc_types/read_params.h"
#include "rpc/method_rows.h"
#include "rpc/method_table.h"

namespace rovedizi::dispatch {
namespace {

namespace json = boost::json;
using ObjectForm = void (*)(json::value&);

template <class Record>
constexpr ObjectForm form_of = &rpc_types::bring_to_object_form<Record>;

// One past the highest params record id a method row names.
consteval std::size_t record_id_bound() {
  std::size_t bound = 0;
  for (const rpc::MethodRow& row : rpc::kMethodRows) {
    bound = std::max(bound, static_cast<std::size_t>(row.record) + 1);
  }
  return bound;
}

template <std::size_t Index>
consteval ObjectForm form_at() {
  constexpr auto id = static_cast<rpc::ParamsRecord>(Index);
  if constexpr (id == rpc::ParamsRecord::none) {
    return nullptr;
  } else {
    return form_of<RecordType<id>>;
  }
}

template <std::size_t... Index>
consteval auto object_forms(std::index_sequence<Index...>) {
  return std::array<ObjectForm, sizeof...(Index)>{form_at<Index>()...};
}

// The object form of each params record id the method rows name, by id. An id without its type
// in method_params.h does not build.
constexpr auto kObjectForms = object_forms(std::make_index_sequence<record_id_bound()>{});

// The object form of the params record a method's row names, or null for none.
ObjectForm object_form(rpc::ParamsRecord record) {
  const auto index = static_cast<std::size_t>(record);
  return index < kObjectForms.size() ? kObjectForms[index] : nullptr;
}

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

// A run command's MCP server is read from the queued command its method's params record holds.
consteval bool run_commands_name_their_record() {
  for (const rpc::MethodRow& row : rpc::kMethodRows) {
    if (row.program == rpc::ProgramIn::run_mcp_server &&
        row.record != rpc::ParamsRecord::queue_command)
      return false;
  }
  return true;
}
static_assert(run_commands_name_their_record(),
              "a method whose run command may name an MCP server reads no queued command");

bool run_with_own_mcp(const json::value& params) {
  auto read = rpc_types::read_params<RecordType<rpc::ParamsRecord::queue_command>>(params);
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

}  // namespace

bool names_a_program(std::string_view method, const json::value& params) {
  const rpc::MethodRow* row = rpc::find_method(method);
  switch (row == nullptr ? rpc::ProgramIn::none : row->program) {
    case rpc::ProgramIn::none:
      return false;
    case rpc::ProgramIn::command:
      return true;
    case rpc::ProgramIn::run_mcp_server:
      return run_with_own_mcp(params);
    case rpc::ProgramIn::automation:
      return automation_with_programs(params);
    case rpc::ProgramIn::automation_preflight:
      return preflight_with_script(params);
  }
  return false;
}

bool starts_programs(const automations::Automation& automation) {
  return !automation.tools.empty() || has_script_preflight(automation);
}

}  // namespace rovedizi::dispatch
