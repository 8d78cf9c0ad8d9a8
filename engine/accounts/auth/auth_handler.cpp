/*
 * Answers the account methods of the RPC interface by turning each call into work on the shared
 * `AuthState` and its result into a JSON reply. `handle_auth` picks a handler from a table by
 * method name; handlers with parameters read those first, and most then give a neutral answer when
 * sign-in does not apply. Workspace calls fetch an access token, send the request to the edge,
 * check the status and parse the body, and stop at the first failure. Creating or selecting a
 * workspace ends in a scoped refresh whose token must name the wanted organization. Failures
 * travel as typed errors and become text only on their way out.
 */
#include "engine/accounts/auth/auth_handler.h"

#include <spdlog/spdlog.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/accounts/auth/edge_http.h"
#include "engine/accounts/auth/refresh.h"
#include "engine/accounts/auth/sign_in.h"
#include "engine/error/method_map.h"
#include "engine/error/params_reply.h"
#include "engine/error/wire_form.h"
#include "engine/wire/rpc_types/read_params.h"
#include "engine/wire/rpc_types/remote_params.h"
#include "rpc/method_table.h"
#include "util/json_fields.h"
#include "util/json_read.h"
#include "util/json_write.h"

namespace rovedizi::auth {

namespace asio = boost::asio;
namespace json = boost::json;
namespace jf = util::json_fields;
using rpc::RpcReply;

namespace {

// The state decides which keys exist: `orgId` appears only when signed in, and is null when the
// view has no organization, as in the view built without an identity provider. A missing user is
// sent as an empty one, so `user` is present in both states that promise it.
json::value view_json(const AuthView& view) {
  json::object out;
  switch (view.state) {
    case SignInState::NeedsOrganization:
      out["state"] = "needsOrganization";
      out["user"] = user_json(view.user.value_or(AuthUser{}));
      break;
    case SignInState::SignedIn:
      out["state"] = "signedIn";
      out["user"] = user_json(view.user.value_or(AuthUser{}));
      out["orgId"] = view.org_id ? json::value(*view.org_id) : json::value(nullptr);
      break;
    // This also catches `Undetermined`, the state before anything has been published, so a client
    // sees it as signed out.
    default:
      out["state"] = "signedOut";
      break;
  }
  return out;
}

// The AuthStatus stream: the state now, then the state after every change.
class AuthStatusStream : public rpc::RpcStream {
 public:
  // The stream holds its own reference to the state, which therefore lives at least as long as the
  // subscription does.
  explicit AuthStatusStream(AuthStatePtr state) : state_(state), view_(state->view()) {}

  asio::awaitable<std::optional<json::value>> next() override {
    // The first call skips the wait and answers with the present view. Later calls wait for a
    // change, and the stream ends when the watch reports that no more will come.
    if (!first_) {
      auto waiting = view_.changed();
      const bool more = co_await std::move(waiting);
      if (!more) co_return std::nullopt;
    }
    first_ = false;
    // The first view is marked as seen too; otherwise the next call could return at once with the
    // same value.
    view_.mark_seen();
    co_return view_json(view_.borrow());
  }

 private:
  AuthStatePtr state_;
  util::WatchReceiver<AuthView> view_;
  bool first_ = true;
};

RpcReply ok() {
  json::object out;
  out["ok"] = true;
  return RpcReply::value(std::move(out));
}

RpcReply url_reply(std::string url) {
  json::object out;
  out["url"] = std::move(url);
  return RpcReply::value(std::move(out));
}

// Why a call on the account's workspaces failed. `detail` is the HTTP client's reason, `status`
// the edge's refusal, `read` why the edge's reply could not be read.
struct WorkspaceError {
  enum class Case {
    Token,            // no access token: its own text
    EdgeUnreachable,  // "the edge is unreachable: " + detail
    RequestFailed,    // "workspace request failed (<status>)"
    Malformed,        // "malformed response: " + read
    Refresh,          // the scoped refresh failed: its own text
    NotSwitched,      // "could not switch to that workspace — you may no longer be a member"
  };
  // Selects which of the fields below `to_string` reads; the others keep their empty values.
  Case what;
  std::string detail;
  long status = 0;
  AuthTokenError token;
  RefreshError refresh;
  std::optional<ReadError> read = std::nullopt;
};

std::string to_string(const WorkspaceError& error) {
  using Case = WorkspaceError::Case;
  switch (error.what) {
    case Case::Token:
      return error.token.message();
    case Case::EdgeUnreachable:
      return "the edge is unreachable: " + error.detail;
    case Case::RequestFailed:
      return "workspace request failed (" + std::to_string(error.status) + ")";
    case Case::Malformed:
      // `read` is optional because the other cases have none; without it the text ends after the
      // prefix.
      return "malformed response: " + (error.read ? to_string(*error.read) : std::string());
    case Case::Refresh:
      return to_string(error.refresh);
    case Case::NotSwitched:
      return "could not switch to that workspace — you may no longer be a member";
  }
  return {};
}

WorkspaceError malformed(ReadError read) {
  return {WorkspaceError::Case::Malformed, {}, 0, {}, {}, std::move(read)};
}

// The one way from a typed failure to an error reply, shared by sign-in and workspace errors, so a
// new error type only has to satisfy `ShownError`.
template <engine::ShownError E>
RpcReply failure(E error) {
  return engine::error_reply(engine::EngineError::from(std::move(error)));
}

struct OrgMembership {
  std::string id;
  std::string organization_id;
  std::string name;
};

// All or nothing: the first bad member fails the whole list, and an empty array is a valid empty
// list. The error names the field by a dotted path without an index, so a second member lacking
// its name is reported as `orgs.name`.
std::expected<std::vector<OrgMembership>, ReadError> read_orgs(std::string_view body) {
  constexpr auto reply = ReadError::Reply::Orgs;
  const auto in = [](std::string field, util::JsonError error) {
    return std::unexpected(ReadError::in_field(reply, std::move(field), std::move(error)));
  };
  auto parsed = util::json_parse(body);
  if (!parsed) return std::unexpected(ReadError::unparsed(reply, std::move(parsed.error())));
  auto object = jf::as_object(*parsed, "struct Orgs");
  if (!object) return in({}, std::move(object.error()));
  const auto* orgs = jf::find(**object, "orgs");
  // A missing key and a value of the wrong type are told apart, so the error text says which of
  // the two it was.
  if (orgs == nullptr) return in("orgs", util::missing_field("orgs"));
  if (!orgs->is_array()) return in("orgs", util::invalid_type(*orgs, "a sequence"));
  std::vector<OrgMembership> out;
  for (const auto& item : orgs->get_array()) {
    auto member = jf::as_object(item, "struct OrgMembership");
    if (!member) return in("orgs", std::move(member.error()));
    auto id = jf::req_string(**member, "id");
    if (!id) return in("orgs.id", std::move(id.error()));
    auto org = jf::req_string(**member, "organizationId");
    if (!org) return in("orgs.organizationId", std::move(org.error()));
    auto name = jf::req_string(**member, "name");
    if (!name) return in("orgs.name", std::move(name.error()));
    out.push_back({std::move(*id), std::move(*org), std::move(*name)});
  }
  return out;
}

// The organization id of a created workspace.
std::expected<std::string, ReadError> read_created_org(std::string_view body) {
  // The reply kind goes into every error made here, so that a bad answer to a creation is not
  // reported as a bad workspace list.
  constexpr auto reply = ReadError::Reply::CreatedOrg;
  auto parsed = util::json_parse(body);
  if (!parsed) return std::unexpected(ReadError::unparsed(reply, std::move(parsed.error())));
  auto object = jf::as_object(*parsed, "struct CreatedOrg");
  if (!object) return std::unexpected(ReadError::in_field(reply, {}, std::move(object.error())));
  auto org = jf::req_string(**object, "organizationId");
  if (!org)
    return std::unexpected(ReadError::in_field(reply, "organizationId", std::move(org.error())));
  return std::move(*org);
}

// An authenticated account call: the token, the request, the status check.
asio::awaitable<std::expected<std::string, WorkspaceError>> workspace_call(
    AuthStatePtr state, std::string method, std::optional<std::string> body) {
  auto getting = access_token(state);
  auto token = co_await std::move(getting);
  // Without a token no request is sent. The token error is carried along whole, and its own
  // message reaches the caller, such as "signed out".
  if (!token)
    co_return std::unexpected(
        WorkspaceError{WorkspaceError::Case::Token, {}, 0, token.error(), {}});
  // Listing and creating share this route and differ in the method and in the body, which is
  // absent for a GET.
  auto sending = edge_send(std::move(method), edge_route(state->config().edge_url, "/auth/orgs"),
                           std::move(body), std::move(*token));
  auto reply = co_await std::move(sending);
  if (!reply)
    co_return std::unexpected(
        WorkspaceError{WorkspaceError::Case::EdgeUnreachable, reply.error().text, {}, {}, {}});
  // Any status from 200 to 299 counts as success. A 404, for example, becomes "workspace request
  // failed (404)", and the body of such a reply is dropped.
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected(
        WorkspaceError{WorkspaceError::Case::RequestFailed, {}, reply->status, {}, {}});
  co_return std::move(reply->body);
}

asio::awaitable<std::expected<void, WorkspaceError>> switch_workspace(AuthStatePtr state,
                                                                      std::string org_id) {
  // With no identity provider, or on a runner, there is no session to move, so the switch succeeds
  // without doing anything. `select_org` relies on this check, as it makes none of its own.
  if (!state->has_identity_provider() || state->runner())
    co_return std::expected<void, WorkspaceError>{};
  // `org_id` is passed without a move because the result is compared with it below.
  auto refreshing = refresh(state, org_id);
  auto refreshed = co_await std::move(refreshing);
  if (!refreshed)
    co_return std::unexpected(
        WorkspaceError{WorkspaceError::Case::Refresh, {}, 0, {}, refreshed.error()});
  // A refresh can succeed and still bring no token, which is what a signed-out account gets; that
  // falls through to `NotSwitched`.
  if (*refreshed) {
    const auto claims = decode_jwt_claims(**refreshed);
    // A new token alone does not prove the switch. If org_1 was asked for and the claims name
    // org_2, or no organization, the caller is told that the switch failed.
    if (claims && claims->org_id && *claims->org_id == org_id) {
      co_return std::expected<void, WorkspaceError>{};
    }
  }
  co_return std::unexpected(WorkspaceError{WorkspaceError::Case::NotSwitched, {}, {}, {}, {}});
}

// Sign-in, sign-out and the organizations need an identity provider, and a Cloud runner has its
// own identity.
bool in_sign_in_mode(const AuthState& state) {
  return state.has_identity_provider() && !state.runner();
}

asio::awaitable<RpcReply> auth_status(AuthStatePtr state, json::value) {
  // The reply is the stream itself, so the call returns at once and the views follow through
  // `next`.
  co_return RpcReply::stream(std::make_unique<AuthStatusStream>(state));
}

asio::awaitable<RpcReply> sign_in(AuthStatePtr state, json::value) {
  // An empty URL keeps the reply's shape and tells the client that there is no page to open.
  if (!in_sign_in_mode(*state)) co_return url_reply("");
  auto starting = start_loopback_sign_in(state);
  auto started = co_await std::move(starting);
  if (!started) co_return failure(started.error());
  co_return url_reply(std::move(*started));
}

asio::awaitable<RpcReply> sign_in_headless(AuthStatePtr state, json::value) {
  co_return url_reply(in_sign_in_mode(*state) ? headless_sign_in_url(*state) : std::string());
}

asio::awaitable<RpcReply> complete_sign_in(AuthStatePtr state, json::value params) {
  auto read = engine::read_params_or_error<rpc_types::SignInCodeParams>(params);
  if (!read) co_return engine::error_reply(read.error());
  // This comes after the parameters are read, so malformed parameters are refused even where
  // sign-in does not apply.
  if (!in_sign_in_mode(*state)) co_return ok();
  auto completing = complete_pasted_sign_in(state, std::move(read->code));
  auto completed = co_await std::move(completing);
  if (!completed) co_return failure(completed.error());
  co_return ok();
}

asio::awaitable<RpcReply> sign_out(AuthStatePtr state, json::value) {
  if (state->runner()) {
    spdlog::info("auth: sign-out ignored on a Cloud runner");
    co_return ok();
  }
  // The reply waits for `clear_session`, which returns only after the removal of the session file
  // has been attempted.
  auto clearing = state->clear_session();
  co_await std::move(clearing);
  co_return ok();
}

asio::awaitable<RpcReply> list_orgs(AuthStatePtr state, json::value) {
  // An empty list, not an error, so a client can treat this mode like an account without
  // workspaces.
  if (!in_sign_in_mode(*state)) {
    json::object out;
    out["orgs"] = json::array();
    co_return RpcReply::value(std::move(out));
  }
  auto calling = workspace_call(state, "GET", std::nullopt);
  auto body = co_await std::move(calling);
  if (!body) co_return failure(body.error());
  auto orgs = read_orgs(*body);
  if (!orgs) co_return failure(malformed(std::move(orgs.error())));
  // The list is rebuilt from the parsed members, so only these three fields reach the client,
  // whatever else the edge sends.
  json::array list;
  for (const auto& org : *orgs) {
    json::object item;
    item["id"] = org.id;
    item["organizationId"] = org.organization_id;
    item["name"] = org.name;
    list.push_back(std::move(item));
  }
  json::object out;
  out["orgs"] = std::move(list);
  co_return RpcReply::value(std::move(out));
}

// Works in two steps: the edge creates the workspace, then the session is switched to the
// organization id it returned. The second step can fail after the first has succeeded, so an error
// from it does not mean that nothing was created.
asio::awaitable<RpcReply> create_org(AuthStatePtr state, json::value params) {
  auto read = engine::read_params_or_error<rpc_types::CreateOrgParams>(params);
  if (!read) co_return engine::error_reply(read.error());
  if (!in_sign_in_mode(*state)) co_return ok();
  json::object body;
  body["name"] = read->name;
  auto calling = workspace_call(state, "POST", util::json_compact(body));
  auto reply = co_await std::move(calling);
  if (!reply) co_return failure(reply.error());
  auto org = read_created_org(*reply);
  if (!org) co_return failure(malformed(std::move(org.error())));
  auto switching = switch_workspace(state, std::move(*org));
  auto switched = co_await std::move(switching);
  if (!switched) co_return failure(switched.error());
  co_return ok();
}

asio::awaitable<RpcReply> select_org(AuthStatePtr state, json::value params) {
  auto read = engine::read_params_or_error<rpc_types::SelectOrgParams>(params);
  if (!read) co_return engine::error_reply(read.error());
  // No mode check is needed before this call, because `switch_workspace` itself succeeds without
  // effect outside sign-in mode.
  auto switching = switch_workspace(state, std::move(read->organizationId));
  auto switched = co_await std::move(switching);
  if (!switched) co_return failure(switched.error());
  co_return ok();
}

using AuthHandler = asio::awaitable<RpcReply> (*)(AuthStatePtr, json::value);

using AuthHandlers = engine::MethodMap<AuthHandler>;

// The group's handlers, one for each method its rows say it serves.
constexpr AuthHandlers::Entry kAuthHandlers[] = {
    {"AuthStatus", &auth_status},
    {"SignIn", &sign_in},
    {"SignInHeadless", &sign_in_headless},
    {"CompleteSignIn", &complete_sign_in},
    {"SignOut", &sign_out},
    {"ListOrgs", &list_orgs},
    {"CreateOrg", &create_org},
    {"SelectOrg", &select_org},
};
// Stops the build when this table and the rows marked `product_account` differ, so a method added
// to one side must be added to the other.
static_assert(rpc::holds_exactly(kAuthHandlers, rpc::Served::product_account));

}  // namespace

// Asks the shared rows instead of the handler table; the assertion above keeps the two in
// agreement.
bool is_auth_method(std::string_view method) {
  return rpc::is_served_by(method, rpc::Served::product_account);
}

// As a coroutine this starts only when awaited, and it copies the view but not the characters of
// `method`, so that text must stay alive until the call has been dispatched.
asio::awaitable<RpcReply> handle_auth(AuthStatePtr state, std::string_view method,
                                      json::value params) {
  auto handling =
      engine::method_map_of<kAuthHandlers>().call(method, std::move(state), std::move(params));
  co_return co_await std::move(handling);
}

}  // namespace rovedizi::auth
