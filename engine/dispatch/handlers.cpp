/*
 * Builds the table of single-method handlers from an explicit list of groups and looks names up in
 * it.
 */
#include "engine/dispatch/handlers.h"
#include "engine/dispatch/engine_handles.h"

#include <boost/json/object.hpp>

namespace rovedizi::dispatch {

// A group takes part only through its call here; declaring its add function is not enough.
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
  // Built on the first lookup and kept for the life of the process; initialisation of a local
  // static is thread-safe, and the map is const afterwards, so lookups need no lock.
  static const HandlerMap map = registered_handlers();
  const Handler* handler = map.find(method);
  return handler == nullptr ? nullptr : *handler;
}

rpc::RpcReply ok_reply() {
  boost::json::object reply;
  reply["ok"] = true;
  return rpc::RpcReply::value(std::move(reply));
}

}  // namespace rovedizi::dispatch
