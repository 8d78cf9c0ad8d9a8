#include "engine/accounts/agent_accounts/logins/oauth_flows.h"

#include <algorithm>

#include <spdlog/spdlog.h>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/json/object.hpp>

#include "engine/accounts/agent_accounts/account_families.h"
#include "engine/accounts/agent_accounts/accounts.h"
#include "engine/accounts/agent_accounts/oauth/jwt.h"
#include "engine/accounts/agent_accounts/oauth/token_lifetime.h"
#include "engine/accounts/agent_accounts/stores/files.h"
#include "engine/accounts/agent_accounts/stores/profiles.h"
#include "engine/accounts/agent_accounts/stores/provider_programs.h"
#include "harness/redact/redact_text.h"
#include "preview/login_relay/login_relay.h"
#include "util/base64.h"
#include "util/blocking.h"
#include "util/http/callback_server.h"
#include "util/http/client.h"
#include "util/http/status.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/percent_encode.h"
#include "util/pkce.h"
#include "util/random.h"
#include "util/utf8.h"
#include "util/uuid.h"

namespace rovedizi::agent_accounts {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace asio::experimental::awaitable_operators;
using proto::HarnessKind;

namespace oauth {

std::string random_token() {
  std::string bytes = util::random_bytes(32);
  // The version and variant bits of two random UUIDs, as their binary forms carry them.
  for (std::size_t half : {0u, 16u}) {
    bytes[half + 6] = static_cast<char>((bytes[half + 6] & 0x0f) | 0x40);
    bytes[half + 8] = static_cast<char>((bytes[half + 8] & 0x3f) | 0x80);
  }
  return util::base64url_encode(bytes);
}

PkcePair pkce_pair() {
  PkcePair pair;
  pair.verifier = random_token();
  pair.challenge = util::pkce_challenge(pair.verifier);
  return pair;
}

util::http::CallbackReply http_response(unsigned status,
                                        std::optional<std::pair<std::string, std::string>> header,
                                        std::string body) {
  util::http::CallbackReply reply;
  reply.status = status;
  if (header) reply.headers.push_back(std::move(*header));
  // The writer fills in the body's length where its header stands.
  reply.headers.emplace_back("Content-Length", "");
  reply.headers.emplace_back("Connection", "close");
  reply.headers.emplace_back("Cache-Control", "no-store");
  reply.body = std::move(body);
  return reply;
}

std::string escape_html(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

// The browser's component encoding, which the sign-in pages expect in their query.
std::string uri_component(std::string_view text) {
  return util::percent_encode_keeping(text, "!*'()");
}

}  // namespace

namespace {

// The longest wait between two device-flow polls, in seconds: never longer than the whole
// sign-in may take (a larger wait cannot end before the deadline), and short enough that a wait
// of any length cannot overflow the timer's clock.
constexpr std::int64_t kLongestPoll = 600;

util::http::CallbackReply failure_page(std::string_view message) {
  return http_response(
      400, std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"},
      "<!doctype html><title>Sign-in failed</title><p>" + escape_html(message) +
          "</p><p>Return to Rovedizi to try again.</p>");
}

// One usable callback: its code, or the failure; the connection stays open for the reply.
struct Callback {
  std::expected<std::string, LoginError> code;
  util::http::CallbackConnection connection;
};

// The first callback on `path` with the sign-in's state; none once the server is closed (the
// sign-in was cancelled). Other paths get a 404, other states a 400, and a request that is not
// a GET is dropped unanswered.
asio::awaitable<std::optional<Callback>> serve_login_callback(util::http::CallbackServer& server,
                                                              std::string path, std::string state,
                                                              std::string label) {
  for (;;) {
    auto waiting = server.next();
    auto connection = co_await std::move(waiting);
    if (!connection) co_return std::nullopt;
    const util::http::CallbackRequest& request = connection->request();
    if (request.method != "GET" || !request.target.starts_with('/')) continue;
    if (util::utf8_lossy(request.path) != path) {
      auto page = http_response(404, std::nullopt, "");
      auto replying = connection->reply(std::move(page));
      co_await std::move(replying);
      continue;
    }
    auto got_state = request.param("state");
    if (!got_state || *got_state != state) {
      auto page = http_response(400, std::nullopt, "Unknown sign-in.");
      auto replying = connection->reply(std::move(page));
      co_await std::move(replying);
      continue;
    }
    auto code = request.param("code");
    if (code && !code->empty()) co_return Callback{std::move(*code), std::move(*connection)};
    auto message = request.param("error_description");
    if (!message || message->empty()) message = request.param("error");
    if (!message || message->empty()) message = "no authorization code came back";
    co_return Callback{std::unexpected(LoginError::callback_failed(label, *message)),
                       std::move(*connection)};
  }
}

bool stopped(const SignInStopPtr& stop) {
  return stop && stop->stopped;
}

// Starts the listener task; `abort` sets `stop` and closes its server, which ends the task at
// its wait for the browser, or once an exchange in flight is back. The stop is set at once, so
// an exchange whose answer is already queued on the engine thread files nothing when it
// resumes; only the close waits for the engine thread.
std::function<void()> spawn_listener(AgentAccounts& service,
                                     std::shared_ptr<util::http::CallbackServer> server,
                                     std::shared_ptr<SignInStop> stop, asio::awaitable<void> task) {
  service.tasks().spawn(std::move(task), "agent sign-in listener");
  auto executor = service.executor();
  return [executor, server, stop] {
    stop->stopped = true;
    asio::post(executor, [server] { server->close(); });
  };
}

// The token reply as JSON; a status outside 2xx is `rejected` with its status.
asio::awaitable<std::expected<json::value, LoginError>> post_for_json(
    util::http::Request request, LoginError::Case rejected, std::chrono::milliseconds limit) {
  request.total_timeout = limit;
  util::http::Options options;
  options.total_timeout = limit;
  auto sending = util::http::send(std::move(request), options);
  auto reply = co_await std::move(sending);
  if (!reply)
    co_return std::unexpected(LoginError::because(LoginError::Case::ExchangeUnsent, reply.error()));
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected(LoginError::with_status(rejected, reply->status));
  auto parsed = util::json_parse(reply->body);
  if (!parsed)
    co_return std::unexpected(LoginError::because(LoginError::Case::ExchangeJunk, parsed.error()));
  co_return std::move(*parsed);
}

// The member `key` of `v` when it is itself an object.
const json::value* object_member(const std::optional<json::value>& v, std::string_view key) {
  if (!v || !v->is_object()) return nullptr;
  const auto* m = v->get_object().if_contains(key);
  return m && m->is_object() ? m : nullptr;
}

std::optional<std::string> from_either(const json::value* first, const json::value* second,
                                       std::string_view key) {
  if (first)
    if (auto v = json_string_field(*first, key)) return v;
  if (second) return json_string_field(*second, key);
  return std::nullopt;
}

json::value or_null(const std::optional<std::string>& v) {
  return v ? json::value(*v) : json::value();
}

}  // namespace

asio::awaitable<std::expected<void, LoginError>> store_signed_in_login(AgentAccountsPtr service,
                                                                       HarnessKind harness,
                                                                       LiveLogin login,
                                                                       SignInStopPtr stop) {
  auto locking = service->operation_lock().lock();
  auto guard = co_await std::move(locking);
  if (stopped(stop)) co_return std::unexpected(LoginError::of(LoginError::Case::Cancelled));
  const auto paths = service->paths();
  const auto now = service->now_ms();
  auto save = [paths, harness, login, now] {
    return stores::sync_claude_slot(paths, harness, login, now);
  };
  if (auto saved = co_await util::run_blocking(save); !saved)
    co_return std::unexpected(LoginError::of_store(std::move(saved.error())));
  const std::string id = stores::slot_id(harness, login.account_key);
  auto load = [paths, harness, id] { return stores::load_slot(paths.data_dir, harness, id); };
  auto slot = co_await util::run_blocking(load);
  if (!slot) co_return std::expected<void, LoginError>{};
  auto syncing = sync_live_login(service, *slot);
  auto synced = co_await std::move(syncing);
  if (!synced) co_return std::unexpected(LoginError::of_accounts(std::move(synced.error())));
  co_return std::expected<void, LoginError>{};
}

asio::awaitable<std::expected<void, LoginError>> exchange_claude_code(
    AgentAccountsPtr service, proto::HarnessKind harness, std::string token_url, std::string code,
    std::string state, std::string verifier, std::string redirect_uri, std::string scope,
    std::shared_ptr<ClaudeCredentialSink> sink, SignInStopPtr stop) {
  json::object body;
  body["grant_type"] = "authorization_code";
  body["code"] = code;
  body["state"] = state;
  body["client_id"] = kClaudeClientId;
  body["redirect_uri"] = redirect_uri;
  body["code_verifier"] = verifier;
  auto request = service->request("POST", token_url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = util::json_compact(body);
  auto posting = post_for_json(std::move(request), LoginError::Case::ClaudeCodeRejected,
                               std::chrono::seconds(15));
  auto tokens = co_await std::move(posting);
  if (!tokens) co_return std::unexpected(tokens.error());
  auto access = json_string_field(*tokens, "access_token");
  auto refresh = json_string_field(*tokens, "refresh_token");
  if (!access || !refresh)
    co_return std::unexpected(LoginError::of(LoginError::Case::ClaudeNoTokens));
  const auto lifetime = token_lifetime_secs(*tokens);
  std::optional<json::value> profile;
  {
    auto profile_request = service->request("GET", service->endpoints().claude_profile_url);
    profile_request.headers = {{"Authorization", "Bearer " + *access},
                               {"anthropic-beta", "oauth-2025-04-20"}};
    util::http::Options options;
    options.total_timeout = service->settings().request_limit;
    auto sending = util::http::send(std::move(profile_request), options);
    auto reply = co_await std::move(sending);
    if (reply && reply->status >= 200 && reply->status <= 299)
      if (auto parsed = util::json_parse(reply->body)) profile = std::move(*parsed);
  }
  if (stopped(stop)) co_return std::unexpected(LoginError::of(LoginError::Case::Cancelled));
  std::optional<json::value> token_value(*tokens);
  const json::value* profile_account = object_member(profile, "account");
  const json::value* token_account = object_member(token_value, "account");
  const json::value* profile_org = object_member(profile, "organization");
  const json::value* token_org = object_member(token_value, "organization");
  auto email = from_either(profile_account, token_account, "email_address");
  if (!email) co_return std::unexpected(LoginError::of(LoginError::Case::ClaudeUnidentified));
  auto uuid = from_either(profile_account, token_account, "uuid");
  const std::string account_key = uuid ? *uuid : *email;
  auto org_uuid = from_either(profile_org, token_org, "uuid");
  auto org_name = from_either(profile_org, token_org, "name");
  auto org_type = profile_org ? json_string_field(*profile_org, "organization_type") : std::nullopt;
  auto tier = profile_org ? json_string_field(*profile_org, "rate_limit_tier") : std::nullopt;
  std::optional<std::string> display;
  if (profile_account) {
    display = json_string_field(*profile_account, "display_name");
    if (!display) display = json_string_field(*profile_account, "full_name");
  }
  const auto now = service->now_ms();
  json::object credential;
  credential["accessToken"] = *access;
  credential["refreshToken"] = *refresh;
  credential["expiresAt"] = now + lifetime * 1000;
  json::array scopes;
  std::string scope_text = json_string_field(*tokens, "scope").value_or(scope);
  std::size_t start = 0;
  for (;;) {
    auto end = scope_text.find(' ', start);
    scopes.emplace_back(
        scope_text.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  credential["scopes"] = std::move(scopes);
  if (org_type) {
    if (*org_type == "claude_max") credential["subscriptionType"] = "max";
    if (*org_type == "claude_pro") credential["subscriptionType"] = "pro";
    if (*org_type == "claude_team") credential["subscriptionType"] = "team";
    if (*org_type == "claude_enterprise") credential["subscriptionType"] = "enterprise";
  }
  json::object account;
  account["accountUuid"] = account_key;
  account["emailAddress"] = *email;
  account["organizationUuid"] = or_null(org_uuid);
  account["organizationName"] = or_null(org_name);
  account["displayName"] = or_null(display);
  if (org_type) account["organizationType"] = *org_type;
  if (tier) account["organizationRateLimitTier"] = *tier;
  auto plan = stores::claude_plan_label(org_type, tier);
  if (sink && *sink) {
    json::object payload;
    payload["credential"] = credential;
    json::object shown;
    shown["email"] = *email;
    shown["displayName"] = or_null(display);
    shown["organization"] = or_null(org_name);
    shown["plan"] = or_null(plan);
    payload["profile"] = std::move(shown);
    auto handing = (*sink)(std::move(payload));
    auto handed = co_await std::move(handing);
    if (!handed)
      co_return std::unexpected(LoginError::because(LoginError::Case::HandedOver, handed.error()));
    co_return std::expected<void, LoginError>{};
  }
  Slot slot;
  slot.id = stores::slot_id(harness, account_key);
  slot.harness = harness;
  slot.account_key = account_key;
  slot.profile = SlotProfile{*email, display, org_name, plan, SlotAuthKind::oauth};
  json::object credentials;
  credentials["claudeAiOauth"] = std::move(credential);
  slot.credentials = std::move(credentials);
  json::object config;
  config["oauthAccount"] = std::move(account);
  slot.claude_config = json::value(std::move(config));
  slot.saved_at = now;
  auto locking = service->operation_lock().lock();
  auto guard = co_await std::move(locking);
  if (stopped(stop)) co_return std::unexpected(LoginError::of(LoginError::Case::Cancelled));
  const auto paths = service->paths();
  auto save = [paths, slot] { return stores::save_slot(paths, slot); };
  if (auto saved = co_await util::run_blocking(save); !saved)
    co_return std::unexpected(LoginError::of_store(std::move(saved.error())));
  auto syncing = sync_live_login(service, slot);
  auto synced = co_await std::move(syncing);
  if (!synced) co_return std::unexpected(LoginError::of_accounts(std::move(synced.error())));
  co_return std::expected<void, LoginError>{};
}

AgentLoginStart start_claude_paste_login(AgentAccounts& service, proto::HarnessKind harness,
                                         std::shared_ptr<ClaudeCredentialSink> sink) {
  const std::string id = util::new_uuid();
  auto pkce = pkce_pair();
  const std::string state = random_token();
  const auto& e = service.endpoints();
  AgentLoginStart start;
  start.loginId = id;
  start.url = e.claude_authorize_url + "?code=true&client_id=" + std::string(kClaudeClientId) +
              "&response_type=code&redirect_uri=" + uri_component(e.claude_code_callback_url) +
              "&scope=" + uri_component(kClaudePasteScope) + "&code_challenge=" + pkce.challenge +
              "&code_challenge_method=S256&state=" + state;
  start.mode = rpc_types::LoginMode::paste_code;
  service.pending().insert(
      id, PasteCodeLogin{pkce.verifier, state, service.steady_now(), sink, nullptr, harness});
  return start;
}

asio::awaitable<AgentLoginStart> start_claude_login(AgentAccountsPtr service,
                                                    proto::HarnessKind harness,
                                                    std::shared_ptr<ClaudeCredentialSink> sink) {
  auto executor = co_await asio::this_coro::executor;
  auto opened = util::http::CallbackServer::open(executor, "127.0.0.1", 0, false);
  if (!opened) {
    const bool no_port = opened.error().kind == util::http::CallbackOpenError::Kind::NoLocalAddress;
    spdlog::warn(
        "{}; pasting the code instead error={}",
        no_port ? "Claude login callback has no port" : "no loopback port for the Claude login",
        to_string(opened.error()));
    co_return start_claude_paste_login(*service, harness, sink);
  }
  auto server = std::move(*opened);
  const std::uint16_t port = server->port();
  const std::string id = util::new_uuid();
  auto pkce = pkce_pair();
  const std::string state = random_token();
  const std::string redirect = "http://localhost:" + std::to_string(port) + "/callback";
  const std::string url = service->endpoints().claude_login_url +
                          "?code=true&client_id=" + std::string(kClaudeClientId) +
                          "&response_type=code&redirect_uri=" + uri_component(redirect) +
                          "&scope=" + uri_component(kClaudeLoopbackScope) +
                          "&code_challenge=" + pkce.challenge +
                          "&code_challenge_method=S256&state=" + state;
  auto progress = std::make_shared<TaskProgress>();
  progress->value.url = url;
  auto task = [](AgentAccountsPtr svc, std::shared_ptr<util::http::CallbackServer> listener,
                 std::string st, std::string verifier, std::string redirect_uri,
                 std::shared_ptr<TaskProgress> out, HarnessKind h,
                 std::shared_ptr<ClaudeCredentialSink> sk,
                 SignInStopPtr stop) -> asio::awaitable<void> {
    auto serving = serve_login_callback(*listener, "/callback", st, "Claude");
    auto served = co_await std::move(serving);
    listener->close();
    if (!served) co_return;
    Callback callback = std::move(*served);
    std::expected<void, LoginError> outcome;
    if (!callback.code) {
      outcome = std::unexpected(callback.code.error());
    } else {
      auto exchanging =
          exchange_claude_code(svc, h, svc->endpoints().claude_token_url, *callback.code, st,
                               verifier, redirect_uri, std::string(kClaudeLoopbackScope), sk, stop);
      outcome = co_await std::move(exchanging);
    }
    // A cancelled sign-in is abandoned: its browser gets no page and its attempt is gone.
    if (stopped(stop)) co_return;
    auto reply = outcome ? http_response(302,
                                         std::pair<std::string, std::string>{
                                             "Location", svc->endpoints().claude_success_url},
                                         "")
                         : failure_page(harness::redact::redact_text(to_string(outcome.error())));
    auto replying = callback.connection.reply(std::move(reply));
    co_await std::move(replying);
    if (outcome) {
      out->done();
    } else {
      out->fail(to_string(outcome.error()));
    }
  };
  TaskLogin login;
  login.created_at = service->steady_now();
  login.progress = progress;
  login.harness = harness;
  auto stop = std::make_shared<SignInStop>();
  login.abort = spawn_listener(
      *service, server, stop,
      task(service, server, state, pkce.verifier, redirect, progress, harness, sink, stop));
  service->pending().insert(id, std::move(login));
  AgentLoginStart start;
  start.loginId = id;
  start.url = url;
  start.mode = rpc_types::LoginMode::browser;
  start.callbackPort = port;
  co_return start;
}

asio::awaitable<std::expected<AgentLoginStart, LoginError>> start_chatgpt_login(
    AgentAccountsPtr service, HarnessKind harness, std::string store_key) {
  if (!stores::provider_program(harness))
    co_return std::unexpected(LoginError::for_harness(LoginError::Case::Unsupported, harness));
  cancel_logins_for_harness(*service, harness);
  const std::uint16_t port = service->settings().chatgpt_callback_port;
  release_port_1455(*service);
  auto executor = co_await asio::this_coro::executor;
  const LoginError in_use = LoginError::with_status(LoginError::Case::PortInUse, port);
  using OpenError = util::http::CallbackOpenError;
  auto opened = util::http::CallbackServer::open(executor, "127.0.0.1", port);
  // The release above may have just ended a program holding the port: give its group a moment.
  for (int i = 0; !opened && opened.error().kind == OpenError::Kind::AddressInUse && i < 10; ++i) {
    asio::steady_timer pause(executor, std::chrono::milliseconds(50));
    co_await pause.async_wait(asio::use_awaitable);
    opened = util::http::CallbackServer::open(executor, "127.0.0.1", port);
  }
  // A taken port or no local address ends the start on either address.
  auto refusal = [&in_use](const OpenError& error) -> std::optional<LoginError> {
    if (error.kind == OpenError::Kind::AddressInUse) return in_use;
    if (error.kind == OpenError::Kind::NoLocalAddress)
      return LoginError::because(LoginError::Case::CallbackNoPort, error);
    return std::nullopt;
  };
  if (!opened) {
    if (auto refused = refusal(opened.error())) co_return std::unexpected(std::move(*refused));
    opened = util::http::CallbackServer::open(executor, "::1", port);
  }
  if (!opened) {
    if (auto refused = refusal(opened.error())) co_return std::unexpected(std::move(*refused));
    co_return std::unexpected(
        LoginError::because(LoginError::Case::CallbackUnopened, opened.error()));
  }
  auto server = std::move(*opened);
  const std::uint16_t bound = server->port();
  const std::string id = util::new_uuid();
  auto pkce = pkce_pair();
  const std::string state = random_token();
  std::string issuer = service->endpoints().openai_issuer;
  while (!issuer.empty() && issuer.back() == '/') issuer.pop_back();
  const std::string redirect = "http://localhost:" + std::to_string(bound) + "/auth/callback";
  const std::string url =
      issuer + "/oauth/authorize?response_type=code&client_id=" + std::string(kChatGptClientId) +
      "&redirect_uri=" + uri_component(redirect) +
      "&scope=" + uri_component("openid profile email offline_access") +
      "&code_challenge=" + pkce.challenge +
      "&code_challenge_method=S256&id_token_add_organizations=true&codex_cli_simplified_flow=true"
      "&state=" +
      state + "&originator=" + std::string(account_family(harness).program);
  auto progress = std::make_shared<TaskProgress>();
  progress->value.url = url;
  auto task = [](AgentAccountsPtr svc, std::shared_ptr<util::http::CallbackServer> listener,
                 std::string st, std::string verifier, std::string redirect_uri,
                 std::shared_ptr<TaskProgress> out, HarnessKind h, std::string key,
                 std::string token_url, SignInStopPtr stop) -> asio::awaitable<void> {
    // None when the sign-in was cancelled.
    auto body =
        [](AgentAccountsPtr s, std::shared_ptr<util::http::CallbackServer> l,
           std::string state_word, std::string verifier_word, std::string redirect_word,
           HarnessKind hk, std::string store, std::string endpoint,
           SignInStopPtr halt) -> asio::awaitable<std::optional<std::expected<void, LoginError>>> {
      auto serving = serve_login_callback(*l, "/auth/callback", state_word, "ChatGPT");
      auto served = co_await std::move(serving);
      l->close();
      if (!served) co_return std::nullopt;
      Callback callback = std::move(*served);
      auto finish = [](AgentAccountsPtr s2, std::string code, std::string verifier2,
                       std::string redirect2, HarnessKind h2, std::string store2,
                       std::string endpoint2,
                       SignInStopPtr halt2) -> asio::awaitable<std::expected<void, LoginError>> {
        auto request = s2->request("POST", endpoint2);
        request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
        request.body = "grant_type=authorization_code&code=" + util::form_encode(code) +
                       "&redirect_uri=" + util::form_encode(redirect2) +
                       "&client_id=" + util::form_encode(kChatGptClientId) +
                       "&code_verifier=" + util::form_encode(verifier2);
        auto posting = post_for_json(std::move(request), LoginError::Case::ChatGptRejected,
                                     std::chrono::seconds(15));
        auto tokens = co_await std::move(posting);
        if (stopped(halt2)) co_return std::unexpected(LoginError::of(LoginError::Case::Cancelled));
        if (!tokens) co_return std::unexpected(tokens.error());
        auto access = json_string_field(*tokens, "access_token");
        auto refresh = json_string_field(*tokens, "refresh_token");
        if (!access || !refresh)
          co_return std::unexpected(LoginError::of(LoginError::Case::ChatGptNoTokens));
        auto id_token = json_string_field(*tokens, "id_token");
        std::optional<std::string> account_id;
        for (const auto& token : {id_token, access}) {
          if (account_id || !token) continue;
          if (auto claims = jwt_claims(*token))
            if (const auto* auth = claim_object(claims, kOpenAiAuthClaim))
              account_id = json_string_field(*auth, "chatgpt_account_id");
        }
        json::object credential;
        credential["type"] = "oauth";
        credential["access"] = *access;
        credential["refresh"] = *refresh;
        credential["expires"] = s2->now_ms() + token_lifetime_secs(*tokens) * 1000;
        if (account_id) credential["accountId"] = *account_id;
        std::optional<std::string_view> id_view;
        if (id_token) id_view = *id_token;
        auto login = chatgpt_account(store2, json::value(credential), id_view);
        if (!login)
          co_return std::unexpected(LoginError::of(LoginError::Case::ChatGptUnidentified));
        auto storing = store_signed_in_login(s2, h2, std::move(*login), halt2);
        co_return co_await std::move(storing);
      };
      std::expected<void, LoginError> outcome;
      if (!callback.code) {
        outcome = std::unexpected(callback.code.error());
      } else {
        auto finishing =
            finish(s, *callback.code, verifier_word, redirect_word, hk, store, endpoint, halt);
        outcome = co_await std::move(finishing);
      }
      // A cancelled sign-in is abandoned: its browser gets no page and its attempt is gone.
      if (stopped(halt)) co_return std::nullopt;
      // The page shows the failure text with its secrets masked.
      auto reply =
          outcome
              ? http_response(
                    200,
                    std::pair<std::string, std::string>{"Content-Type", "text/html; charset=utf-8"},
                    "<!doctype html><title>Signed in</title><p>Signed in to "
                    "ChatGPT.</p><p>You can close this tab and return to Rovedizi.</p>")
              : failure_page(harness::redact::redact_text(to_string(outcome.error())));
      auto replying = callback.connection.reply(std::move(reply));
      co_await std::move(replying);
      co_return outcome;
    };
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer deadline(ex, std::chrono::seconds(600));
    auto raced =
        co_await (body(svc, listener, st, verifier, redirect_uri, h, key, token_url, stop) ||
                  deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    listener->close();
    if (raced.index() == 1) {
      out->fail(to_string(LoginError::of(LoginError::Case::TimedOut)));
    } else if (auto& outcome = std::get<0>(raced); !outcome) {
      co_return;
    } else if (*outcome) {
      out->done();
    } else {
      out->fail(to_string(outcome->error()));
    }
  };
  TaskLogin login;
  login.created_at = service->steady_now();
  login.progress = progress;
  login.harness = harness;
  login.callback_port = bound;
  auto stop = std::make_shared<SignInStop>();
  login.abort = spawn_listener(*service, server, stop,
                               task(service, server, state, pkce.verifier, redirect, progress,
                                    harness, store_key, issuer + "/oauth/token", stop));
  service->pending().insert(id, std::move(login));
  AgentLoginStart start;
  start.loginId = id;
  start.url = url;
  start.mode = rpc_types::LoginMode::browser;
  start.callbackPort = bound;
  co_return start;
}

// What cancelling a device-code sign-in stops: the wait between polls, and the filing.
struct Stop : SignInStop {
  explicit Stop(asio::any_io_executor executor) : pause(executor) {}
  asio::steady_timer pause;
};

asio::awaitable<std::expected<AgentLoginStart, LoginError>> start_github_device_login(
    AgentAccountsPtr service, HarnessKind harness) {
  cancel_logins_for_harness(*service, harness);
  std::string base = service->endpoints().github_web_url;
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto request = service->request("POST", base + "/login/device/code");
  request.headers = {{"Accept", "application/json"},
                     {"User-Agent", "rovedizi"},
                     {"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = "client_id=" + util::form_encode(kGithubClientId) +
                 "&scope=" + util::form_encode("read:user");
  util::http::Options options;
  options.total_timeout = service->settings().request_limit;
  auto sending = util::http::send(std::move(request), options);
  auto reply = co_await std::move(sending);
  if (!reply)
    co_return std::unexpected(
        LoginError::because(LoginError::Case::GithubUnreachable, reply.error()));
  if (reply->status < 200 || reply->status > 299)
    co_return std::unexpected(
        LoginError::with_status(LoginError::Case::GithubRefused, reply->status));
  auto parsed = util::json_parse(reply->body);
  if (!parsed)
    co_return std::unexpected(LoginError::because(LoginError::Case::GithubJunk, parsed.error()));
  auto device = json_string_field(*parsed, "device_code");
  auto user_code = json_string_field(*parsed, "user_code");
  auto verification = json_string_field(*parsed, "verification_uri");
  if (!device || !user_code || !verification)
    co_return std::unexpected(LoginError::of(LoginError::Case::GithubNoCode));
  std::int64_t interval = json_int_field(*parsed, "interval").value_or(5);
  if (interval < 0) interval = 5;
  interval = std::min(interval, kLongestPoll);
  auto progress = std::make_shared<TaskProgress>();
  progress->value.message = "Enter the code " + *user_code + " on GitHub.";
  auto task = [](AgentAccountsPtr svc, HarnessKind h, std::string web, std::string device_code,
                 std::int64_t every, std::shared_ptr<TaskProgress> out,
                 std::shared_ptr<Stop> stop) -> asio::awaitable<void> {
    auto body = [](AgentAccountsPtr s, HarnessKind hk, std::string web_base, std::string code,
                   std::int64_t seconds,
                   std::shared_ptr<Stop> halt) -> asio::awaitable<std::expected<void, LoginError>> {
      std::int64_t wait = std::max<std::int64_t>(seconds, 1);
      std::string token;
      for (;;) {
        halt->pause.expires_after(std::chrono::seconds(wait));
        boost::system::error_code waited;
        co_await halt->pause.async_wait(asio::redirect_error(asio::use_awaitable, waited));
        if (halt->stopped) co_return std::unexpected(LoginError::of(LoginError::Case::Cancelled));
        auto poll = s->request("POST", web_base + "/login/oauth/access_token");
        poll.headers = {{"Accept", "application/json"},
                        {"User-Agent", "rovedizi"},
                        {"Content-Type", "application/x-www-form-urlencoded"}};
        poll.body = "client_id=" + util::form_encode(kGithubClientId) +
                    "&device_code=" + util::form_encode(code) + "&grant_type=" +
                    util::form_encode("urn:ietf:params:oauth:grant-type:device_code");
        util::http::Options opts;
        opts.total_timeout = s->settings().request_limit;
        auto sending2 = util::http::send(std::move(poll), opts);
        auto answer = co_await std::move(sending2);
        // A sign-in cancelled while its poll was out files nothing the poll brought back.
        if (halt->stopped) co_return std::unexpected(LoginError::of(LoginError::Case::Cancelled));
        if (!answer) continue;
        auto value = util::json_parse(answer->body);
        if (!value) continue;
        if (auto access = json_string_field(*value, "access_token")) {
          token = *access;
          break;
        }
        auto error = json_string_field(*value, "error");
        if (!error || *error == "authorization_pending") continue;
        if (*error == "slow_down") {
          wait = std::min(wait + 5, kLongestPoll);
          continue;
        }
        if (*error == "expired_token")
          co_return std::unexpected(LoginError::of(LoginError::Case::GithubCodeExpired));
        if (*error == "access_denied")
          co_return std::unexpected(LoginError::of(LoginError::Case::GithubDeclined));
        co_return std::unexpected(LoginError::of(LoginError::Case::GithubFailed, *error));
      }
      json::object credential;
      credential["type"] = "oauth";
      credential["refresh"] = token;
      credential["access"] = token;
      credential["expires"] = 0;
      auto looking = stores::github_user(s, "github-copilot", token, json::value(credential));
      auto user = co_await std::move(looking);
      if (halt->stopped) co_return std::unexpected(LoginError::of(LoginError::Case::Cancelled));
      if (!user) co_return std::unexpected(LoginError::of(LoginError::Case::GithubUnidentified));
      LiveLogin login;
      login.account_key = user->first;
      login.profile = user->second;
      login.store_key = "github-copilot";
      login.credentials = json::value(std::move(credential));
      auto storing = store_signed_in_login(s, hk, std::move(login), halt);
      co_return co_await std::move(storing);
    };
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer deadline(ex, std::chrono::seconds(600));
    auto raced = co_await (body(svc, h, web, device_code, every, stop) ||
                           deadline.async_wait(asio::as_tuple(asio::use_awaitable)));
    if (raced.index() == 1) {
      out->fail(to_string(LoginError::of(LoginError::Case::TimedOut)));
    } else if (auto& outcome = std::get<0>(raced); outcome) {
      out->done();
    } else {
      out->fail(to_string(outcome.error()));
    }
  };
  auto executor = co_await asio::this_coro::executor;
  const std::string id = util::new_uuid();
  TaskLogin login;
  login.created_at = service->steady_now();
  login.progress = progress;
  login.harness = harness;
  auto stop = std::make_shared<Stop>(executor);
  service->tasks().spawn(task(service, harness, base, *device, interval, progress, stop),
                         "agent sign-in device code");
  // The stop is set at once, so a poll or lookup whose answer is already queued files nothing;
  // the timer belongs to the engine thread.
  login.abort = [executor, stop] {
    stop->stopped = true;
    asio::post(executor, [stop] { stop->pause.cancel(); });
  };
  service->pending().insert(id, std::move(login));
  AgentLoginStart start;
  start.loginId = id;
  start.url = *verification;
  start.mode = rpc_types::LoginMode::browser;
  co_return start;
}

}  // namespace oauth
}  // namespace rovedizi::agent_accounts
