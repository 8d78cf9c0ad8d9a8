// The handler table: every single-method entry of the dispatcher, registered in one explicit
// list (handlers.cpp), one group per file.
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/value.hpp>

#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/engine_rpc.h"
#include "engine/dispatch/errors.h"
#include "engine/error/engine_error.h"
#include "engine/error/method_map.h"
#include "engine/error/wire_form.h"
#include "rpc/method_rows.h"
#include "rpc/rpc_error.h"
#include "rpc/service.h"

namespace rovedizi::dispatch {

// Never defined: registering a handler for a method whose row another part serves reaches it at
// compile time, and so stops the build with this in its message.
void the_handler_table_does_not_serve_this_method();

// A method the handler table serves: made only at compile time, from the name of a row whose
// group is in the handler table (rpc::in_handler_table). A handler registered for a method
// without such a row does not build.
class TabledMethod {
 public:
  template <std::size_t N>
  consteval TabledMethod(const char (&name)[N]) : TabledMethod(rpc::MethodId(name)) {}
  consteval TabledMethod(rpc::MethodId method) : method_(method) {
    if (!rpc::in_handler_table(method.row().served)) the_handler_table_does_not_serve_this_method();
  }

  constexpr std::string_view name() const { return method_.name(); }

 private:
  rpc::MethodId method_;
};

using HandlerMap = engine::MethodMap<Handler, TabledMethod>;

// {"ok": true}.
rpc::RpcReply ok_reply();

void add_engine_state_handlers(HandlerMap& map);    // engine_state.cpp
void add_registry_watch_handlers(HandlerMap& map);  // registry_watch.cpp
void add_mutate_handlers(HandlerMap& map);          // mutate_entry.cpp
void add_repos_handlers(HandlerMap& map);           // repos_entry.cpp
void add_chat_handlers(HandlerMap& map);            // chat_entry.cpp
void add_harness_handlers(HandlerMap& map);         // harness_entry.cpp
void add_title_handlers(HandlerMap& map);           // titles_entry.cpp
void add_import_handlers(HandlerMap& map);          // import_entry.cpp
void add_limit_resume_handlers(HandlerMap& map);    // limit_resume_entry.cpp
void add_automation_handlers(HandlerMap& map);      // automations_entry.cpp
void add_terminal_handlers(HandlerMap& map);        // terminals_entry.cpp
void add_project_action_handlers(HandlerMap& map);  // project_actions_entry.cpp
void add_workspace_handlers(HandlerMap& map);       // workspace_entry.cpp
void add_picker_handlers(HandlerMap& map);          // pickers_entry.cpp
void add_design_file_handlers(HandlerMap& map);     // design_files_entry.cpp
void add_design_handlers(HandlerMap& map);          // design_entry.cpp
void add_visual_handlers(HandlerMap& map);          // visual_entry.cpp
void add_diff_handlers(HandlerMap& map);            // diffs_entry.cpp
void add_pull_request_handlers(HandlerMap& map);    // pull_requests_entry.cpp
void add_agent_account_handlers(HandlerMap& map);   // agent_accounts_entry.cpp
void add_preview_handlers(HandlerMap& map);         // preview_entry.cpp
void add_voice_handlers(HandlerMap& map);           // voice_remote_entry.cpp

// harness_install_entry.cpp
void add_harness_install_handlers(HandlerMap& map);

// The handler of a method name (exact bytes), or null.
Handler find_handler(std::string_view method);

// Every entry the handler groups above register.
HandlerMap registered_handlers();

// The chat id prefix of a space's canvas: the prefix and the space's id name the canvas where a
// chat id is expected (terminals and project actions run there).
inline constexpr std::string_view kSpaceCanvas = "space-canvas:";

// A handler's result as its reply: the value, or the error's wire form.
inline rpc::RpcReply result_reply(std::expected<boost::json::value, engine::EngineError> result) {
  if (!result) return engine::error_reply(result.error());
  return rpc::RpcReply::value(std::move(*result));
}

// A result record as its reply: the record written, or the Message "serialize response: " and
// the writer's text when it does not write.
template <class T>
rpc::RpcReply record_reply(const T& record) {
  return result_reply(json_of(record));
}

// A handler's typed result as its reply: the record written, or the failure as the call's error
// (an engine error as it is, another module's kept whole).
template <class T, class E>
rpc::RpcReply record_reply(const std::expected<T, E>& result) {
  if (result) return record_reply(*result);
  if constexpr (std::same_as<E, engine::EngineError>) {
    return engine::error_reply(result.error());
  } else {
    return engine::error_reply(engine::EngineError::from(result.error()));
  }
}

// A handler's refusal: the Message error with `text` as it is.
inline rpc::RpcReply refuse(std::string text) {
  return engine::error_reply(engine::EngineError::refused(std::move(text)));
}

}  // namespace rovedizi::dispatch
