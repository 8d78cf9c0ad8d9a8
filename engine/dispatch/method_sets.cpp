/*
 * Both answers come from the method's table row; a name without a row is null there and not
 * routable.
 */
#include "engine/dispatch/method_sets.h"

#include "rpc/method_table.h"

namespace rovedizi::dispatch {

bool is_agent_account_method(std::string_view method) {
  return rpc::is_served_by(method, rpc::Served::agent_accounts);
}

bool is_routable_method(std::string_view method) {
  const auto* row = rpc::find_method(method);
  return row && row->route == rpc::Route::routed;
}

}  // namespace rovedizi::dispatch
