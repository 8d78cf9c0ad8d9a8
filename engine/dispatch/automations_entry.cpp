// The automation methods that edit and show definitions: the view and its stream, saving,
// switching, deleting, run flags and history, the device-wide limit, memory notes, prompt
// files, proposed changes, the preflight dry run, and the run methods (run by hand, cancel,
// result reports, rescheduling, run tools), and the Linear connection (API key, OAuth sign-in,
// teams, disconnect).
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/automations/automation_params.h"
#include "engine/automations/host/linear_oauth.h"
#include "engine/automations/host/methods.h"
#include "engine/automations/host/run_methods.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/method_params.h"
#include "engine/wire/rpc_types/read_params.h"
#include "engine/wire/rpc_types/remote_params.h"
#include "util/json_write.h"

namespace rovedizi::dispatch {

namespace json = boost::json;
using automations::AutomationHostPtr;
using rpc::RpcReply;

namespace {

RpcReply automations_unavailable() {
  return refuse("automations are not available");
}

// A method's refusal or failure, answered with its own sentence.
RpcReply refused(automations::MethodError error) {
  return error_reply(EngineError::from(std::move(error), EngineError::Call::Kind::Refused));
}

// The Linear connection's failure, answered with its own sentence.
RpcReply refused(automations::linear::LinearError error) {
  return error_reply(EngineError::from(std::move(error), EngineError::Call::Kind::Refused));
}

json::value view_value(const automations::ViewPtr& view) {
  return automations::to_value(*view);
}

json::value runs_value(const std::vector<automations::AutomationRun>& runs) {
  json::array list;
  for (const auto& run : runs) list.push_back(automations::to_value(run));
  json::object o;
  o["runs"] = std::move(list);
  return o;
}

template <class T>
std::optional<T> value_of(const rpc_types::Optional<T>& field) {
  if (field) return *field;
  return std::nullopt;
}

boost::asio::awaitable<RpcReply> list_automations(Call call) {
  auto host = call.rpc->core().automations;
  if (!host) co_return automations_unavailable();
  co_return RpcReply::value(view_value(host->current_view()));
}

boost::asio::awaitable<RpcReply> watch_automations(Call call) {
  auto host = call.rpc->core().automations;
  if (!host) co_return automations_unavailable();
  auto writer = [](const automations::ViewPtr& view) -> rpc::SharedText {
    return std::make_shared<const std::string>(util::json_compact(view_value(view)));
  };
  co_return RpcReply::stream(watch_stream<automations::ViewPtr>(host->watch_view(), writer));
}

boost::asio::awaitable<RpcReply> save_automation(Call call) {
  auto host = call.rpc->core().automations;
  if (!host) co_return automations_unavailable();
  auto params = rpc_types::read_params<automations::SaveParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto op = automations::save_automation(host, std::move(params->automation.automation),
                                         *params->confirmFullAccess);
  auto saved = co_await std::move(op);
  if (!saved) co_return refused(std::move(saved.error()));
  co_return RpcReply::value(automations::to_value(*saved));
}

boost::asio::awaitable<RpcReply> set_automation_enabled(Call call) {
  auto host = call.rpc->core().automations;
  if (!host) co_return automations_unavailable();
  auto params = rpc_types::read_params<automations::EnabledParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto op = automations::set_automation_enabled(host, params->id, params->enabled);
  auto done = co_await std::move(op);
  if (!done) co_return refused(std::move(done.error()));
  co_return RpcReply::value(automations::to_value(*done));
}

boost::asio::awaitable<RpcReply> delete_automation(Call call) {
  auto host = call.rpc->core().automations;
  if (!host) co_return automations_unavailable();
  auto params = rpc_types::read_params<automations::IdParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto op = automations::delete_automation(host, params->id);
  auto done = co_await std::move(op);
  if (!done) co_return refused(std::move(done.error()));
  co_return RpcReply::value(json::object());
}

boost::asio::awaitable<RpcReply> update_automation_run(Call call) {
  auto host = call.rpc->core().automations;
  if (!host) co_return automations_unavailable();
  auto params = rpc_types::read_params<automations::UpdateRunParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  automations::RunFlags flags{value_of(params->runId), value_of(params->read),
                              value_of(params->archived), *params->allRead};
  auto op = automations::update_run_flags(host, std::move(flags));
  auto done = co_await std::move(op);
  if (!done) co_return refused(std::move(done.error()));
  if (!*done) co_return RpcReply::value(json::object());
  co_return RpcReply::value(automations::to_value(**done));
}

boost::asio::awaitable<RpcReply> list_automation_runs(Call call) {
  auto host = call.rpc->core().automations;
  if (!host) co_return automations_unavailable();
  auto params = rpc_types::read_params<automations::RunsParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  automations::RunsQuery query;
  query.id = value_of(params->id);
  query.status = value_of(params->status);
  if (params->limit) query.limit = params->limit->value;
  auto op = automations::list_runs(host, std::move(query));
  auto runs = co_await std::move(op);
  if (!runs) co_return refused(std::move(runs.error()));
  co_return RpcReply::value(runs_value(*runs));
}

boost::asio::awaitable<RpcReply> configure_automations(Call call) {
  auto host = call.rpc->core().automations;
  if (!host) co_return automations_unavailable();
  auto params = rpc_types::read_params<automations::ConfigureParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto op = automations::configure_automations(host, value_of(params->maxConcurrentRuns));
  auto done = co_await std::move(op);
  if (!done) co_return refused(std::move(done.error()));
  co_return RpcReply::value(view_value(host->current_view()));
}

boost::asio::awaitable<RpcReply> get_automation_memory(Call call) {
  auto host = call.rpc->core().automations;
  if (!host) co_return automations_unavailable();
  auto params = rpc_types::read_params<automations::IdParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto op = automations::get_automation_memory(host, params->id);
  auto content = co_await std::move(op);
  if (!content) co_return refused(std::move(content.error()));
  json::object o;
  o["content"] = *content;
  co_return RpcReply::value(std::move(o));
}

boost::asio::awaitable<RpcReply> set_automation_memory(Call call) {
  auto host = call.rpc->core().automations;
  if (!host) co_return automations_unavailable();
  auto params = read_method_params<"SetAutomationMemory">(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto op = automations::set_automation_memory(host, value_of(params->id), value_of(params->chatId),
                                               params->content);
  auto done = co_await std::move(op);
  if (!done) co_return refused(std::move(done.error()));
  co_return RpcReply::value(json::object());
}

boost::asio::awaitable<RpcReply> list_automation_prompt_files(Call call) {
  auto host = call.rpc->core().automations;
  if (!host) co_return automations_unavailable();
  auto params = rpc_types::read_params<automations::ProjectParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto op = automations::list_prompt_files(host, params->projectId);
  auto files = co_await std::move(op);
  if (!files) co_return refused(std::move(files.error()));
  co_return RpcReply::value(std::move(*files));
}

boost::asio::awaitable<RpcReply> propose_automation_change(Call call) {
  auto host = call.rpc->core().automations;
  if (!host) co_return automations_unavailable();
  auto params = read_method_params<"ProposeAutomationChange">(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  automations::Proposal proposal{value_of(params->chatId), value_of(params->automationId),
                                 value_of(params->automation), value_of(params->patch),
                                 value_of(params->note)};
  auto op = automations::propose_automation_change(host, std::move(proposal));
  auto change = co_await std::move(op);
  if (!change) co_return refused(std::move(change.error()));
  co_return RpcReply::value(automations::to_value(*change));
}

boost::asio::awaitable<RpcReply> resolve_automation_change(Call call) {
  auto host = call.rpc->core().automations;
  if (!host) co_return automations_unavailable();
  auto params = rpc_types::read_params<automations::ResolveParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto op = automations::resolve_automation_change(host, params->changeId, params->approve);
  auto done = co_await std::move(op);
  if (!done) co_return refused(std::move(done.error()));
  json::object o;
  if (*done) {
    o["automation"] = automations::to_value(**done);
  } else {
    o["automation"] = nullptr;
  }
  co_return RpcReply::value(std::move(o));
}

boost::asio::awaitable<RpcReply> test_automation_preflight(Call call) {
  auto host = call.rpc->core().automations;
  if (!host) co_return automations_unavailable();
  auto params = rpc_types::read_params<automations::PreflightParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto op = automations::test_automation_preflight(host, std::move(params->automation.automation));
  auto result = co_await std::move(op);
  if (!result) co_return refused(std::move(result.error()));
  co_return RpcReply::value(std::move(*result));
}

boost::asio::awaitable<RpcReply> run_automation(Call call) {
  auto host = call.rpc->core().automations;
  if (!host) co_return automations_unavailable();
  auto params = read_method_params<"RunAutomation">(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto op = automations::run_automation(host, params->id, value_of(params->text),
                                        value_of(params->source));
  auto runs = co_await std::move(op);
  if (!runs) co_return refused(std::move(runs.error()));
  co_return RpcReply::value(runs_value(*runs));
}

boost::asio::awaitable<RpcReply> cancel_automation_run(Call call) {
  auto host = call.rpc->core().automations;
  if (!host) co_return automations_unavailable();
  auto params = rpc_types::read_params<automations::RunIdParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto op = automations::cancel_automation_run(host, params->runId);
  auto run = co_await std::move(op);
  if (!run) co_return refused(std::move(run.error()));
  co_return RpcReply::value(automations::to_value(*run));
}

boost::asio::awaitable<RpcReply> report_automation_result(Call call) {
  auto host = call.rpc->core().automations;
  if (!host) co_return automations_unavailable();
  auto params = read_method_params<"ReportAutomationResult">(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto op =
      automations::report_automation_result(host, params->chatId, params->status, *params->summary);
  auto run = co_await std::move(op);
  if (!run) co_return refused(std::move(run.error()));
  co_return RpcReply::value(automations::to_value(*run));
}

boost::asio::awaitable<RpcReply> reschedule_automation(Call call) {
  auto host = call.rpc->core().automations;
  if (!host) co_return automations_unavailable();
  auto params = read_method_params<"RescheduleAutomation">(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto op = automations::reschedule_automation(host, params->chatId, params->at);
  auto run = co_await std::move(op);
  if (!run) co_return refused(std::move(run.error()));
  co_return RpcReply::value(automations::to_value(*run));
}

boost::asio::awaitable<RpcReply> get_automation_run_tools(Call call) {
  auto host = call.rpc->core().automations;
  if (!host) co_return automations_unavailable();
  auto params = read_method_params<"GetAutomationRunTools">(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto op = automations::get_automation_run_tools(host, params->chatId);
  auto tools = co_await std::move(op);
  if (!tools) co_return refused(std::move(tools.error()));
  co_return RpcReply::value(std::move(*tools));
}

boost::asio::awaitable<RpcReply> connect_integration(Call call) {
  auto host = call.rpc->core().automations;
  if (!host) co_return automations_unavailable();
  auto params = rpc_types::read_params<rpc_types::IntegrationKeyParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto op = automations::linear_oauth::connect_integration(host, params->name, params->apiKey);
  auto user = co_await std::move(op);
  if (!user) co_return refused(std::move(user.error()));
  json::object o;
  o["user"] = *user;
  co_return RpcReply::value(std::move(o));
}

boost::asio::awaitable<RpcReply> disconnect_integration(Call call) {
  auto host = call.rpc->core().automations;
  if (!host) co_return automations_unavailable();
  auto params = rpc_types::read_params<rpc_types::IntegrationNameParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto op = automations::linear_oauth::disconnect_integration(host, params->name);
  auto done = co_await std::move(op);
  if (!done) co_return refused(std::move(done.error()));
  co_return RpcReply::value(json::object());
}

boost::asio::awaitable<RpcReply> start_integration_login(Call call) {
  auto host = call.rpc->core().automations;
  if (!host) co_return automations_unavailable();
  auto params = rpc_types::read_params<rpc_types::IntegrationNameParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto op = automations::linear_oauth::start_integration_login(host, params->name);
  auto url = co_await std::move(op);
  if (!url) co_return refused(std::move(url.error()));
  json::object o;
  o["url"] = *url;
  co_return RpcReply::value(std::move(o));
}

boost::asio::awaitable<RpcReply> poll_integration_login(Call call) {
  auto host = call.rpc->core().automations;
  if (!host) co_return automations_unavailable();
  auto params = rpc_types::read_params<rpc_types::IntegrationPollParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  co_return RpcReply::value(
      automations::linear_oauth::poll_integration_login(*host, *params->cancel));
}

boost::asio::awaitable<RpcReply> list_linear_teams(Call call) {
  auto host = call.rpc->core().automations;
  if (!host) co_return automations_unavailable();
  auto op = automations::linear_oauth::list_linear_teams(host);
  auto teams = co_await std::move(op);
  if (!teams) co_return refused(std::move(teams.error()));
  co_return RpcReply::value(std::move(*teams));
}

}  // namespace

void add_automation_handlers(HandlerMap& map) {
  map.emplace("ListAutomations", list_automations);
  map.emplace("WatchAutomations", watch_automations);
  map.emplace("SaveAutomation", save_automation);
  map.emplace("SetAutomationEnabled", set_automation_enabled);
  map.emplace("DeleteAutomation", delete_automation);
  map.emplace("UpdateAutomationRun", update_automation_run);
  map.emplace("ListAutomationRuns", list_automation_runs);
  map.emplace("ConfigureAutomations", configure_automations);
  map.emplace("GetAutomationMemory", get_automation_memory);
  map.emplace("SetAutomationMemory", set_automation_memory);
  map.emplace("ListAutomationPromptFiles", list_automation_prompt_files);
  map.emplace("ProposeAutomationChange", propose_automation_change);
  map.emplace("ResolveAutomationChange", resolve_automation_change);
  map.emplace("TestAutomationPreflight", test_automation_preflight);
  map.emplace("RunAutomation", run_automation);
  map.emplace("CancelAutomationRun", cancel_automation_run);
  map.emplace("ReportAutomationResult", report_automation_result);
  map.emplace("RescheduleAutomation", reschedule_automation);
  map.emplace("GetAutomationRunTools", get_automation_run_tools);
  map.emplace("ConnectAutomationIntegration", connect_integration);
  map.emplace("DisconnectAutomationIntegration", disconnect_integration);
  map.emplace("StartAutomationIntegrationLogin", start_integration_login);
  map.emplace("PollAutomationIntegrationLogin", poll_integration_login);
  map.emplace("ListLinearTeams", list_linear_teams);
}

}  // namespace rovedizi::dispatch
