// The agent-account methods: list the agent programs' logins with plan usage, switch a saved
// login in, forget one; and the sign-ins that add logins (start, complete, poll, cancel, relay
// a callback that reached another device).
#include <boost/json/object.hpp>

#include "engine/accounts/agent_accounts/accounts.h"
#include "engine/accounts/agent_accounts/logins/sign_in.h"
#include "engine/dispatch/engine_handles.h"
#include "engine/dispatch/errors.h"
#include "engine/dispatch/handlers.h"
#include "engine/wire/rpc_types/harness_params.h"
#include "engine/wire/rpc_types/read_params.h"

namespace rovedizi::dispatch {

namespace json = boost::json;
using rpc::RpcReply;

namespace {

// The handler keeps the shared pointer it gets here in its coroutine frame, so the service stays
// alive while the handler is suspended, even if the core lets go of its own pointer meanwhile. The
// pointer is null on a core without the service, so a caller tests it before use.
std::shared_ptr<agent_accounts::AgentAccounts> service_of(const Call& call) {
  return call.rpc->core().agent_accounts;
}

// Without an accounts service every account call is refused.
RpcReply accounts_unavailable() {
  using agent_accounts::AccountError;
  // The refusal starts as a typed account error and is converted from there, so its text belongs
  // to the case and no message is spelled out here.
  return engine::error_reply(
      engine::EngineError::from(AccountError::of(AccountError::Case::Unavailable)));
}

// The sequence here recurs in the handlers below: read the params, look up the service, await the
// operation, turn its result into a reply. Params come first, so a malformed call gets the
// reader's error even on a core without a service. The call is taken by value because the
// coroutine goes on using it after its caller's arguments may be gone.
boost::asio::awaitable<RpcReply> list_agent_accounts(Call call) {
  auto params = rpc_types::read_params<rpc_types::ListAgentAccountsParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto service = service_of(call);
  if (!service) co_return accounts_unavailable();
  // An absent forceUsage counts as false, so fresh plan usage is asked for only when the caller
  // says so.
  auto listing = agent_accounts::list_agent_accounts(service, params->forceUsage.value_or(false));
  auto listed = co_await std::move(listing);
  co_return record_reply(listed);
}

// The login to switch to is named by harness and account id together. Nothing about the pair is
// checked here: a harness that does not allow switching is refused by the service, and that
// refusal travels through record_reply like any other result.
boost::asio::awaitable<RpcReply> activate_agent_account(Call call) {
  auto params = rpc_types::read_params<rpc_types::AgentAccountParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto service = service_of(call);
  if (!service) co_return accounts_unavailable();
  auto activating = agent_accounts::activate_account(service, params->harness, params->accountId);
  auto done = co_await std::move(activating);
  co_return record_reply(done);
}

// Takes the same params as activation. An account id the service does not hold is an error
// ("Unknown account."), so forgetting the same login twice does not answer success twice.
boost::asio::awaitable<RpcReply> forget_agent_account(Call call) {
  auto params = rpc_types::read_params<rpc_types::AgentAccountParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto service = service_of(call);
  if (!service) co_return accounts_unavailable();
  auto forgetting = agent_accounts::forget_account(service, params->harness, params->accountId);
  auto done = co_await std::move(forgetting);
  co_return record_reply(done);
}

// A call from a paired device names the requesting device by its authenticated id; the params
// value counts only for a local call.
std::optional<std::string> requester_of(const Call& call, const std::optional<std::string>& given) {
  // The paired id wins even over a different given one: a call from "paired-device" that says
  // "spoofed" yields "paired-device". A local call that says "laptop" yields "laptop", and one
  // that says nothing yields none.
  if (const auto& paired = call.rpc->paired_device()) return paired;
  return given;
}

// Begins a sign-in that outlives this call: the reply carries a login id, and the complete, poll,
// cancel and relay methods take that id to find the pending attempt again.
boost::asio::awaitable<RpcReply> start_agent_login(Call call) {
  auto params = rpc_types::read_params<rpc_types::StartAgentLoginParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto service = service_of(call);
  if (!service) co_return accounts_unavailable();
  agent_accounts::StartLoginRequest request;
  request.harness = params->harness;
  request.provider = params->provider;
  // The requester is settled before the request leaves this handler, because the relay later
  // compares a callback's requester with the one stored here. Passing the params value on
  // unchanged would let a paired device start a sign-in under another device's id.
  request.requester_device_id = requester_of(call, params->requesterDeviceId);
  auto starting = agent_accounts::start_login(service, std::move(request));
  auto started = co_await std::move(starting);
  co_return record_reply(started);
}

// Hands a code to the pending sign-in named by loginId. An id that names no pending attempt comes
// back as the "expired" refusal, so the client has to start again rather than retry.
boost::asio::awaitable<RpcReply> complete_agent_login(Call call) {
  auto params = rpc_types::read_params<rpc_types::CompleteAgentLoginParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto service = service_of(call);
  if (!service) co_return accounts_unavailable();
  auto completing = agent_accounts::complete_login(service, params->loginId, params->code);
  auto done = co_await std::move(completing);
  co_return record_reply(done);
}

// Reports on one sign-in and can be repeated while it is pending. An unknown id is an error here,
// unlike in the cancel method, so a polling client learns that its attempt is gone.
boost::asio::awaitable<RpcReply> poll_agent_login(Call call) {
  auto params = rpc_types::read_params<rpc_types::LoginIdParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto service = service_of(call);
  if (!service) co_return accounts_unavailable();
  auto polling = agent_accounts::poll_login(service, params->loginId);
  auto polled = co_await std::move(polling);
  co_return record_reply(polled);
}

// Cancelling can be repeated freely: an unknown or finished login id, or a core without an
// accounts service, still answers ok. The only refusal is for params that do not read.
boost::asio::awaitable<RpcReply> cancel_agent_login(Call call) {
  auto params = rpc_types::read_params<rpc_types::LoginIdParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  // The service is passed by reference, which is enough because nothing is awaited here and the
  // local pointer lives to the end of the statement.
  if (auto service = service_of(call)) agent_accounts::cancel_login(*service, params->loginId);
  json::object ok;
  ok["ok"] = true;
  co_return RpcReply::value(std::move(ok));
}

// Serves a browser callback that arrived on another device: the path is handed to the sign-in
// waiting on this one, and that sign-in's answer becomes the reply.
boost::asio::awaitable<RpcReply> relay_agent_login_callback(Call call) {
  auto params = rpc_types::read_params<rpc_types::RelayAgentLoginCallbackParams>(call.params);
  if (!params) co_return RpcReply::error(to_rpc_error(params.error()));
  auto service = service_of(call);
  if (!service) co_return accounts_unavailable();
  // The value is wrapped so that the relay goes through the same rule as the start. Both have to
  // derive the requester in the same way, or a paired device could not relay to the sign-in it
  // began itself.
  auto requester = requester_of(call, std::optional<std::string>(params->requesterDeviceId));
  auto relaying =
      agent_accounts::relay_login_callback(service, params->loginId, requester, params->path);
  auto relayed = co_await std::move(relaying);
  co_return record_reply(relayed);
}

}  // namespace

// Callers reach a handler by the exact string given here, so changing a string cuts off the
// clients that send it. A new method needs its entry here besides its coroutine above.
void add_agent_account_handlers(HandlerMap& map) {
  map.emplace("ListAgentAccounts", list_agent_accounts);
  map.emplace("ActivateAgentAccount", activate_agent_account);
  map.emplace("ForgetAgentAccount", forget_agent_account);
  map.emplace("StartAgentLogin", start_agent_login);
  map.emplace("CompleteAgentLogin", complete_agent_login);
  map.emplace("PollAgentLogin", poll_agent_login);
  map.emplace("CancelAgentLogin", cancel_agent_login);
  map.emplace("RelayAgentLoginCallback", relay_agent_login_callback);
}

}  // namespace rovedizi::dispatch
