#pragma once

// The per-call check of calls from a paired device: which scope each engine method (and each
// Mutate operation) needs, as the engine's method table says (rpc/method_table.h), and why a
// call is refused. Pure.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "remote/link/remote_scope.h"

namespace rovedizi::remote_link::scoped {

// The scope a method needs; none means it is never served to paired devices (also for names
// without a row).
std::optional<RemoteScope> method_scope(std::string_view method);
// Absent, null or this computer's own id.
bool target_is_local(const boost::json::value* value, std::string_view own_device_id);

struct CallDenied {
  enum class Kind { NotAvailable, NeedsScope, Forwarding, Cloud };
  Kind kind = Kind::NotAvailable;
  std::string subject;
  RemoteScope scope = RemoteScope::observe;
  std::string display() const;
};

// Whether a call names a program for the engine to start (a run's own MCP server, a project
// action's command, ...); the engine's dispatcher answers it from the params records.
using NamesProgram = std::function<bool(std::string_view method, const boost::json::value& params)>;

// The refusal of a call with `params` under `granted`, or none when it passes. A call that
// names a program to start also needs the terminal scope, whatever its method's scope.
std::optional<CallDenied> check_call(std::string_view method, const boost::json::value& params,
                                     RemoteScopeSet granted, std::string_view own_device_id,
                                     const NamesProgram& names_program = {});

}  // namespace rovedizi::remote_link::scoped
