#pragma once

// The per-call check of calls from a paired device: which scope each engine method (and each
// Mutate operation) needs, and why a call is refused. Pure; the tables are built once.

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "remote/link/remote_scope.h"

namespace rovedizi::remote_link::scoped {

// The scope a method or Mutate operation needs; none means it is never served to paired
// devices (also for names in no table).
std::optional<RemoteScope> method_scope(std::string_view method);
std::optional<RemoteScope> mutate_op_scope(std::string_view op);
// Absent, null or this computer's own id.
bool target_is_local(const boost::json::value* value, std::string_view own_device_id);

struct CallDenied {
  enum class Kind { NotAvailable, NeedsScope, Forwarding, Cloud };
  Kind kind = Kind::NotAvailable;
  std::string subject;
  RemoteScope scope = RemoteScope::observe;
  std::string display() const;
};

// The refusal of a call with `params` under `granted`, or none when it passes.
std::optional<CallDenied> check_call(std::string_view method, const boost::json::value& params,
                                     RemoteScopeSet granted, std::string_view own_device_id);

}  // namespace rovedizi::remote_link::scoped
