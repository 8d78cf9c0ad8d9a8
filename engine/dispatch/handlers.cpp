#include "engine/dispatch/handlers.h"
#include "engine/dispatch/engine_handles.h"

#include <boost/json/object.hpp>

#include <spdlog/spdlog.h>

#include "rpc/method_table.h"

namespace rovedizi::dispatch {

HandlerMap registered_handlers() {
  HandlerMap m;
  add_engine_state_handlers(m);
  add_registry_watch_handlers(m);
  add_mutate_handlers(m);
  add_repos_handlers(m);
  add_chat_handlers(m);
  add_harness_handlers(m);
  add_title_handlers(m);
  add_import_handlers(m);
  add_limit_resume_handlers(m);
  add_automation_handlers(m);
  add_harness_install_handlers(m);
  add_terminal_handlers(m);
  add_project_action_handlers(m);
  add_workspace_handlers(m);
  add_picker_handlers(m);
  add_design_file_handlers(m);
  add_design_handlers(m);
  add_visual_handlers(m);
  add_diff_handlers(m);
  add_pull_request_handlers(m);
  add_agent_account_handlers(m);
  add_preview_handlers(m);
  add_voice_handlers(m);
  return m;
}

Handler find_handler(std::string_view method) {
  static const HandlerMap map = keep_tabled(registered_handlers());
  const Handler* handler = map.find(method);
  return handler == nullptr ? nullptr : *handler;
}

HandlerMap keep_tabled(HandlerMap registered) {
  registered.erase_if([](const auto& entry) {
    const auto* row = rpc::find_method(entry.first);
    if (row && rpc::in_handler_table(row->served)) return false;
    spdlog::error("dispatch: a handler without its method table row is left out: {}", entry.first);
    return true;
  });
  return registered;
}

rpc::RpcReply ok_reply() {
  boost::json::object reply;
  reply["ok"] = true;
  return rpc::RpcReply::value(std::move(reply));
}

}  // namespace rovedizi::dispatch
