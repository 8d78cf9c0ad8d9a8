/*
 * Decides whether a call from a paired device may run, and gives the reason when it may not.
 * check_call takes the method's scope from the engine's method table, then for Mutate also the
 * operation's scope, then looks at the target device and at programs the call would start. The
 * first failed check is the answer, so the order of the checks decides which refusal the caller
 * sees. An empty optional means the call passes.
 */
#include "remote/link/scoped.h"

#include <boost/json.hpp>

#include <string_view>

#include "rpc/method_table.h"
#include "util/json_fields.h"

namespace rovedizi::remote_link::scoped {
namespace {

using S = RemoteScope;
using rpc::PairedScope;

// The method table counts the scopes as this library does.
static_assert(static_cast<int>(PairedScope::observe) == static_cast<int>(S::observe));
static_assert(static_cast<int>(PairedScope::drive) == static_cast<int>(S::drive));
static_assert(static_cast<int>(PairedScope::review) == static_cast<int>(S::review));
static_assert(static_cast<int>(PairedScope::workspace) == static_cast<int>(S::workspace));
static_assert(static_cast<int>(PairedScope::terminal) == static_cast<int>(S::terminal));
static_assert(static_cast<int>(PairedScope::admin) == static_cast<int>(S::admin));
// PairedScope::never sits right after the last scope, so each value below it has a RemoteScope of
// the same number and scope_of can cast it.
static_assert(static_cast<std::size_t>(PairedScope::never) == kRemoteScopeWords.size());

std::optional<RemoteScope> scope_of(PairedScope paired) {
  if (paired == PairedScope::never) return std::nullopt;
  return static_cast<RemoteScope>(paired);
}

using util::json_fields::member;

}  // namespace

std::optional<RemoteScope> method_scope(std::string_view method) {
  const auto* row = rpc::find_method(method);
  return row ? scope_of(row->paired) : std::nullopt;
}

bool target_is_local(const boost::json::value* value, std::string_view own_device_id) {
  if (value == nullptr || value->is_null()) return true;
  // A value of another kind, such as a number, counts as foreign.
  return value->is_string() && value->as_string() == own_device_id;
}

std::string CallDenied::display() const {
  switch (kind) {
    case Kind::NotAvailable:
      return subject + " is not available to paired devices";
    case Kind::NeedsScope:
      return subject + " needs the " + std::string(remote_scope_name(scope)) + " scope";
    case Kind::Forwarding:
      return "paired devices can't forward calls to other devices";
    case Kind::Cloud:
      return "paired devices can't start Cloud sessions";
  }
  return {};
}

std::optional<CallDenied> check_call(std::string_view method, const boost::json::value& params,
                                     RemoteScopeSet granted, std::string_view own_device_id,
                                     const NamesProgram& names_program) {
  using K = CallDenied::Kind;
  const auto scope = method_scope(method);
  if (!scope) return CallDenied{K::NotAvailable, std::string(method), {}};
  if (!granted.contains(*scope)) return CallDenied{K::NeedsScope, std::string(method), *scope};
  // An operation needs Mutate's own scope and its row's scope: deleteChat takes drive and admin
  // together.
  if (method == "Mutate") {
    const auto* op = member(params, "op");
    // A missing op, one that is not a string and one without a row all end up as null.
    const auto* op_row = op && op->is_string() ? rpc::find_mutate_op(op->as_string()) : nullptr;
    if (!op_row) return CallDenied{K::NotAvailable, std::string(method) + " with this op", {}};
    const std::string subject = std::string(method) + " " + std::string(op_row->op);
    const auto op_scope = scope_of(op_row->paired);
    if (!op_scope) return CallDenied{K::NotAvailable, subject, {}};
    if (!granted.contains(*op_scope)) return CallDenied{K::NeedsScope, subject, *op_scope};
    if (op_row->op == "createChat") {
      const auto* cloud = member(params, "cloud");
      // Only the boolean true counts; the string "true" does not.
      if (cloud && cloud->is_bool() && cloud->as_bool()) return CallDenied{K::Cloud, {}, {}};
      if (!target_is_local(member(params, "deviceId"), own_device_id)) {
        return CallDenied{K::Forwarding, {}, {}};
      }
    }
  }
  // Runs for Mutate as well, since the createChat branch looks at deviceId and not at this member.
  if (!target_is_local(member(params, "targetDeviceId"), own_device_id)) {
    return CallDenied{K::Forwarding, {}, {}};
  }
  // An empty function is skipped, and the function is not asked when terminal is already granted.
  if (!granted.contains(S::terminal) && names_program && names_program(method, params)) {
    return CallDenied{K::NeedsScope, std::string(method), S::terminal};
  }
  return std::nullopt;
}

}  // namespace rovedizi::remote_link::scoped
