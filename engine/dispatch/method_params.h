#pragma once

// The params record of a screened method, as its row in the method table names it. The table
// (rpc/method_rows.h) names each record by an id, since the records live above the rpc module;
// here each id has its C++ record type. A handler of a method whose row names a record reads its
// params with `read_method_params<"Method">(params)`: the type comes from the row, so a handler
// reading another record does not build, nor does a name without a row or a row without a
// record. The record types are only declared here; a handler includes its record's header.

#include <expected>
#include <optional>

#include <boost/json/fwd.hpp>

#include "engine/wire/rpc_types/read_params.h"
#include "rpc/method_rows.h"

namespace rovedizi::rpc_types {
struct QueueMessageParams;
struct QueueCommandParams;
struct LookParams;
struct ActParams;
struct AppParams;
struct AppActParams;
struct DesktopParams;
struct AgentParams;
struct SimulatorDeviceParams;
struct PublishVisualParams;
struct PublishHtmlParams;
struct PreviewHtmlParams;
struct OpenParams;
struct ScreenshotParams;
struct ConsoleParams;
struct ChatParams;
struct RunToolsParams;
}  // namespace rovedizi::rpc_types

namespace rovedizi::automations {
struct ReportParams;
struct RescheduleParams;
struct MemoryParams;
struct ProposeParams;
struct RunParams;
}  // namespace rovedizi::automations

namespace rovedizi::dispatch {

// The record type of each id; an id without one here does not build where it is read.
template <rpc::ParamsRecord>
struct ParamsRecordType;

#define ROVEDIZI_PARAMS_RECORD(id, Type)           \
  template <>                                      \
  struct ParamsRecordType<rpc::ParamsRecord::id> { \
    using type = Type;                             \
  }
ROVEDIZI_PARAMS_RECORD(queue_message, rpc_types::QueueMessageParams);
ROVEDIZI_PARAMS_RECORD(queue_command, rpc_types::QueueCommandParams);
ROVEDIZI_PARAMS_RECORD(look, rpc_types::LookParams);
ROVEDIZI_PARAMS_RECORD(act, rpc_types::ActParams);
ROVEDIZI_PARAMS_RECORD(app, rpc_types::AppParams);
ROVEDIZI_PARAMS_RECORD(app_act, rpc_types::AppActParams);
ROVEDIZI_PARAMS_RECORD(desktop, rpc_types::DesktopParams);
ROVEDIZI_PARAMS_RECORD(agent, rpc_types::AgentParams);
ROVEDIZI_PARAMS_RECORD(simulator_device, rpc_types::SimulatorDeviceParams);
ROVEDIZI_PARAMS_RECORD(publish_visual, rpc_types::PublishVisualParams);
ROVEDIZI_PARAMS_RECORD(publish_html, rpc_types::PublishHtmlParams);
ROVEDIZI_PARAMS_RECORD(preview_html, rpc_types::PreviewHtmlParams);
ROVEDIZI_PARAMS_RECORD(design_open, rpc_types::OpenParams);
ROVEDIZI_PARAMS_RECORD(design_screenshot, rpc_types::ScreenshotParams);
ROVEDIZI_PARAMS_RECORD(design_console, rpc_types::ConsoleParams);
ROVEDIZI_PARAMS_RECORD(chat, rpc_types::ChatParams);
ROVEDIZI_PARAMS_RECORD(run_tools, rpc_types::RunToolsParams);
ROVEDIZI_PARAMS_RECORD(automation_report, automations::ReportParams);
ROVEDIZI_PARAMS_RECORD(automation_reschedule, automations::RescheduleParams);
ROVEDIZI_PARAMS_RECORD(automation_memory, automations::MemoryParams);
ROVEDIZI_PARAMS_RECORD(automation_propose, automations::ProposeParams);
ROVEDIZI_PARAMS_RECORD(automation_run, automations::RunParams);
#undef ROVEDIZI_PARAMS_RECORD

template <rpc::ParamsRecord Id>
using RecordType = typename ParamsRecordType<Id>::type;

// The record id the row of method M names.
template <rpc::MethodName M>
consteval rpc::ParamsRecord screened_record() {
  constexpr std::optional<rpc::MethodRow> row = rpc::method_row(M.view());
  static_assert(row.has_value(), "no method table row has this name");
  static_assert(!row || row->record != rpc::ParamsRecord::none,
                "this method's row names no params record");
  return row->record;
}

// The params record type of method M, from its row.
template <rpc::MethodName M>
using MethodParams = RecordType<screened_record<M>()>;

template <rpc::MethodName M>
std::expected<MethodParams<M>, rpc_types::ParamsError> read_method_params(
    const boost::json::value& params) {
  return rpc_types::read_params<MethodParams<M>>(params);
}

}  // namespace rovedizi::dispatch
