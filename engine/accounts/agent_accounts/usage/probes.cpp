#include "engine/accounts/agent_accounts/usage/probes.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/accounts/agent_accounts/oauth/jwt.h"
#include "engine/accounts/agent_accounts/oauth/token_lifetime.h"
#include "engine/accounts/agent_accounts/stores/files.h"
#include "engine/accounts/agent_accounts/stores/identity.h"
#include "engine/accounts/agent_accounts/stores/live_logins.h"
#include "engine/accounts/agent_accounts/usage/usage_families.h"
#include "util/ascii.h"
#include "util/blocking.h"
#include "util/http/client.h"
#include "util/http/http_client.h"
#include "util/json_fields.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/percent_encode.h"
#include "util/time.h"

namespace rovedizi::agent_accounts::usage {

namespace asio = boost::asio;
namespace json = boost::json;
using proto::HarnessKind;

constexpr std::string_view kClaudeClientId = "4be07f31-a2c8-4f6d-9b53-0c7e8ad214b9";

std::optional<std::uint64_t> retry_after_secs(std::optional<std::string_view> header,
                                              std::chrono::system_clock::time_point now) {
  if (!header) return std::nullopt;
  util::http::Response reply;
  reply.headers = {{"retry-after", std::string(*header)}};
  auto delay = reply.retry_after(now);
  if (!delay) return std::nullopt;
  return static_cast<std::uint64_t>(delay->count());
}

ProbeError unanswered(const util::http::Failure& failure) {
  return ProbeError::network(failure.timed_out() || failure.os_errno == ETIMEDOUT);
}

asio::awaitable<std::variant<json::value, ProbeError>> probe_json(AgentAccountsPtr service,
                                                                  util::http::Request request,
                                                                  std::string provider,
                                                                  std::string step) {
  if (!request.total_timeout) request.total_timeout = service->settings().request_limit;
  auto sending = util::http::send(service->probe_client(), std::move(request));
  auto reply = co_await std::move(sending);
  if (!reply) {
    ProbeError error = unanswered(reply.error());
    spdlog::warn("agent usage probe failed provider={} step={} class={} connect={}", provider, step,
                 probe_error_class(error), reply.error().connecting);
    co_return error;
  }
  if (reply->status < 200 || reply->status > 299) {
    auto after = retry_after_secs(reply->header("retry-after"), std::chrono::system_clock::now());
    const auto status = static_cast<std::uint16_t>(std::clamp<long>(reply->status, 0, 65535));
    ProbeError error = (status == 401 || status == 403) ? ProbeError::unauthorized(status)
                       : status == 429                  ? ProbeError::rate_limited(after)
                                                        : ProbeError::http(status, after);
    spdlog::warn("agent usage probe failed provider={} step={} status={} class={} retry_after_s={}",
                 provider, step, status, probe_error_class(error),
                 after ? std::to_string(*after) : std::string("none"));
    co_return error;
  }
  util::JsonReadOptions read_options;
  read_options.reject_duplicate_keys = false;
  auto parsed = util::json_parse(reply->body, read_options);
  if (!parsed) {
    spdlog::warn("agent usage probe: body is not JSON provider={} step={} class=schema", provider,
                 step);
    co_return ProbeError::schema();
  }
  co_return std::move(*parsed);
}

namespace {

ProbeError schema_error(std::string_view provider, const json::value& answer) {
  std::string keys;
  if (const auto* o = answer.if_object())
    for (const auto& member : *o) keys += (keys.empty() ? "" : ",") + std::string(member.key());
  spdlog::warn("agent usage probe: unexpected response shape provider={} class=schema keys=[{}]",
               provider, keys);
  return ProbeError::schema();
}

using util::json_fields::member;

double clamp01(double v) {
  return std::clamp(v, 0.0, 1.0);
}

std::string title_words(std::string_view text, char sep, bool lower_rest) {
  std::string out;
  std::size_t start = 0;
  while (start <= text.size()) {
    auto end = text.find(sep, start);
    auto piece =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!piece.empty()) {
      if (!out.empty()) out += ' ';
      out += static_cast<char>(std::toupper(static_cast<unsigned char>(piece.front())));
      out += lower_rest ? util::ascii_lower(piece.substr(1)) : std::string(piece.substr(1));
    }
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return out;
}

std::optional<proto::UtcTime> unix_seconds(std::optional<double> v) {
  if (!v || !std::isfinite(*v)) return std::nullopt;
  return proto::UtcTime(std::chrono::seconds(static_cast<std::int64_t>(*v)));
}

using Result = ProbeResult;

asio::awaitable<Result> json_then(
    AgentAccountsPtr service, util::http::Request request, std::string provider,
    std::function<std::optional<proto::UsageSnapshot>(const json::value&)> reader) {
  auto asking = probe_json(service, std::move(request), provider, "usage");
  auto answer = co_await std::move(asking);
  if (auto* error = std::get_if<ProbeError>(&answer)) co_return *error;
  const auto& value = std::get<json::value>(answer);
  if (auto snapshot = reader(value)) co_return *snapshot;
  co_return schema_error(provider, value);
}

std::optional<proto::UsageSnapshot> read_claude(const json::value& answer) {
  auto windows = proto::parse_claude_usage_windows(answer);
  if (!windows || windows->empty()) return std::nullopt;
  return proto::UsageSnapshot{std::move(*windows), std::nullopt};
}

std::optional<proto::UsageSnapshot> read_chatgpt(const json::value& answer) {
  auto snapshot = proto::parse_codex_usage_windows(answer);
  if (!snapshot || snapshot->windows.empty()) return std::nullopt;
  return snapshot;
}

}  // namespace

std::optional<double> lenient_number(const json::value* value) {
  if (!value) return std::nullopt;
  if (value->is_number()) return value->to_number<double>();
  if (value->is_string()) {
    std::string text(value->get_string());
    double out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec == std::errc() && end == text.data() + text.size() && std::isfinite(out)) return out;
  }
  return std::nullopt;
}

std::optional<proto::UtcTime> reset_date_field(const json::value* value) {
  if (!value || !value->is_string()) return std::nullopt;
  return util::parse_rfc3339(std::string(value->get_string()) + "T00:00:00Z");
}

std::optional<proto::UsageSnapshot> read_cursor_usage(const json::value& answer) {
  const auto* plan = member(answer, "planUsage");
  if (!plan || !plan->is_object()) return std::nullopt;
  const auto* limit = member(*plan, "limit");
  if (!limit || !limit->is_number() || limit->to_number<double>() <= 0) return std::nullopt;
  const auto* spend = member(*plan, "totalSpend");
  const double total = spend && spend->is_number() ? spend->to_number<double>() : 0;
  proto::AgentUsageWindow window;
  window.label = "Month";
  window.used_fraction = static_cast<float>(total / limit->to_number<double>());
  if (const auto* end = member(answer, "billingCycleEnd")) {
    std::optional<std::int64_t> ms;
    if (end->is_int64()) ms = end->get_int64();
    if (end->is_string()) {
      std::string text(end->get_string());
      std::int64_t v = 0;
      auto [p, ec] = std::from_chars(text.data() + (text.starts_with('+') ? 1 : 0),
                                     text.data() + text.size(), v);
      if (ec == std::errc() && p == text.data() + text.size()) ms = v;
    }
    if (ms) window.resets_at = proto::UtcTime(std::chrono::milliseconds(*ms));
  }
  return proto::UsageSnapshot{{window}, std::nullopt};
}

std::optional<proto::UsageSnapshot> read_nous_account(const json::value& answer) {
  const auto* subscription = member(answer, "subscription");
  proto::UsageSnapshot snapshot;
  if (subscription && subscription->is_object()) {
    if (auto plan = json_string_field(*subscription, "plan")) {
      plan->front() = static_cast<char>(std::toupper(static_cast<unsigned char>(plan->front())));
      snapshot.plan_label = "Nous " + *plan;
    }
    auto monthly = lenient_number(member(*subscription, "monthly_credits"));
    auto remaining = lenient_number(member(*subscription, "credits_remaining"));
    if (monthly && remaining && *monthly > 0) {
      proto::AgentUsageWindow window;
      window.label = "Month";
      window.used_fraction = static_cast<float>(clamp01(1 - *remaining / *monthly));
      window.resets_at = proto::parse_reset_time(member(*subscription, "current_period_end"));
      snapshot.windows.push_back(window);
    }
    return snapshot;
  }
  if (member(answer, "user")) return snapshot;
  return std::nullopt;
}

std::optional<proto::UsageSnapshot> read_copilot_user(const json::value& answer) {
  std::optional<proto::UtcTime> reset =
      proto::parse_reset_time(member(answer, "quota_reset_date_utc"));
  if (!reset) reset = reset_date_field(member(answer, "quota_reset_date"));
  if (!reset) reset = reset_date_field(member(answer, "limited_user_reset_date"));
  proto::UsageSnapshot snapshot;
  const auto* snapshots = member(answer, "quota_snapshots");
  if (snapshots && snapshots->is_object()) {
    const std::pair<std::string_view, std::string_view> names[] = {
        {"premium_interactions", "Premium"}, {"chat", "Chat"}, {"completions", "Completions"}};
    for (auto [key, label] : names) {
      const auto* q = member(*snapshots, key);
      if (!q) continue;
      if (!q->is_object()) return std::nullopt;
      const auto* unlimited = member(*q, "unlimited");
      if (unlimited && unlimited->is_bool() && unlimited->get_bool()) continue;
      std::optional<double> used;
      if (auto percent = lenient_number(member(*q, "percent_remaining"))) {
        used = (100 - *percent) / 100;
      } else {
        auto entitlement = lenient_number(member(*q, "entitlement"));
        auto remaining = lenient_number(member(*q, "remaining"));
        if (!entitlement || !remaining) return std::nullopt;
        if (*entitlement <= 0) continue;
        used = 1 - *remaining / *entitlement;
      }
      snapshot.windows.push_back({std::string(label), static_cast<float>(clamp01(*used)), reset});
    }
  } else {
    const auto* monthly = member(answer, "monthly_quotas");
    const auto* limited = member(answer, "limited_user_quotas");
    if (monthly && monthly->is_object() && limited && limited->is_object()) {
      const std::pair<std::string_view, std::string_view> names[] = {
          {"chat", "Chat"}, {"completions", "Completions"}};
      for (auto [key, label] : names) {
        auto total = lenient_number(member(*monthly, key));
        auto remaining = lenient_number(member(*limited, key));
        if (total && remaining && *total > 0)
          snapshot.windows.push_back(
              {std::string(label), static_cast<float>(clamp01(1 - *remaining / *total)), reset});
      }
    }
  }
  if (auto plan = json_string_field(answer, "copilot_plan")) {
    if (*plan == "individual") {
      snapshot.plan_label = "Copilot Pro";
    } else if (*plan == "individual_pro") {
      snapshot.plan_label = "Copilot Pro+";
    } else {
      snapshot.plan_label = "Copilot " + title_words(*plan, '_', false);
    }
  }
  if (snapshot.windows.empty() && !snapshot.plan_label) return std::nullopt;
  return snapshot;
}

std::optional<proto::UsageSnapshot> read_grok_billing(const json::value& answer) {
  const auto* config = member(answer, "config");
  if (!config || !config->is_object()) return std::nullopt;
  std::optional<double> percent;
  if (const auto* products = member(*config, "productUsage"); products && products->is_array()) {
    for (const auto& p : products->get_array()) {
      auto product = json_string_field(p, "product");
      if (!product || *product != "GrokBuild") continue;
      const auto* v = member(p, "usagePercent");
      if (v && v->is_number()) percent = v->to_number<double>();
      break;
    }
  }
  if (!percent) {
    const auto* v = member(*config, "creditUsagePercent");
    if (v && v->is_number()) percent = v->to_number<double>();
  }
  if (!percent) return std::nullopt;
  proto::AgentUsageWindow window;
  window.used_fraction = static_cast<float>(*percent / 100);
  window.label = "Period";
  const auto* period = member(*config, "currentPeriod");
  if (period) {
    auto type = json_string_field(*period, "type");
    if (type == "USAGE_PERIOD_TYPE_DAILY") window.label = "Day";
    if (type == "USAGE_PERIOD_TYPE_WEEKLY") window.label = "Week";
    if (type == "USAGE_PERIOD_TYPE_MONTHLY") window.label = "Month";
    window.resets_at = proto::parse_reset_time(member(*period, "end"));
  }
  if (!window.resets_at)
    window.resets_at = proto::parse_reset_time(member(*config, "billingPeriodEnd"));
  return proto::UsageSnapshot{{window}, std::nullopt};
}

namespace {

asio::awaitable<Result> claude_usage(AgentAccountsPtr service, std::string token) {
  auto request = service->request("GET", service->endpoints().claude_usage_url);
  request.headers = {{"Authorization", "Bearer " + token},
                     {"anthropic-beta", "oauth-2025-04-20"},
                     {"Content-Type", "application/json"}};
  auto probing = json_then(service, std::move(request), "claude-code", read_claude);
  co_return co_await std::move(probing);
}

asio::awaitable<Result> chatgpt_usage(AgentAccountsPtr service, std::string token,
                                      std::string account_id, std::string provider) {
  auto request = service->request("GET", service->endpoints().chatgpt_usage_url);
  request.headers = {{"Authorization", "Bearer " + token}, {"chatgpt-account-id", account_id}};
  auto probing = json_then(service, std::move(request), provider, read_chatgpt);
  co_return co_await std::move(probing);
}

bool is_unauthorized(const Result& r) {
  const auto* e = std::get_if<ProbeError>(&r);
  return e && e->kind == ProbeError::Kind::unauthorized;
}

asio::awaitable<Result> probe_claude(AgentAccountsPtr service, Slot login, bool active) {
  const json::value* oauth_state = member(login.credentials, "claudeAiOauth");
  auto token = oauth_state ? json_string_field(*oauth_state, "accessToken") : std::nullopt;
  if (!token) co_return ProbeError::no_credentials(NoCredentialsReason::missing);
  auto first = claude_usage(service, *token);
  Result result = co_await std::move(first);
  if (!is_unauthorized(result) || active || !service->settings().refresh_saved_logins)
    co_return result;
  // The refresh rule: only a saved login that is not Claude Code's own current one.
  auto paths = service->paths();
  auto read_live = [paths] {
    std::optional<std::optional<std::string>> key;
    auto account = stores::read_json_object(paths.claude_account_file);
    std::error_code ec;
    if (!account && std::filesystem::exists(paths.claude_account_file, ec)) return key;
    key.emplace(stores::claude_live_account_key(paths));
    return key;
  };
  auto live_key = co_await util::run_blocking(read_live);
  if (!live_key) co_return result;
  if (*live_key && **live_key == login.account_key) co_return result;
  if (*live_key) {
    const std::string key = **live_key;
    auto svc = service;
    auto read = [svc, key] { return svc->cached_claude_credentials(key); };
    auto live = co_await util::run_blocking(read);
    if (live.credentials) {
      const json::value* live_oauth = member(*live.credentials, "claudeAiOauth");
      auto live_refresh =
          live_oauth ? json_string_field(*live_oauth, "refreshToken") : std::nullopt;
      auto slot_refresh = json_string_field(*oauth_state, "refreshToken");
      if (live_refresh && slot_refresh && *live_refresh == *slot_refresh) co_return result;
    }
  }
  auto refreshing = oauth::refresh_claude_token(service, login);
  auto refreshed = co_await std::move(refreshing);
  if (auto* error = std::get_if<ProbeError>(&refreshed)) co_return *error;
  const auto& token_now = std::get<std::optional<std::string>>(refreshed);
  if (!token_now) co_return result;
  auto again = claude_usage(service, *token_now);
  co_return co_await std::move(again);
}

// The token and account a ChatGPT usage request is made with, or why a login has none.
struct ChatGptLogin {
  std::string token;
  std::string account;
};
using ChatGptRead = std::variant<ChatGptLogin, ProbeError>;

// The tokens of Codex's auth.json.
ChatGptRead codex_chatgpt(const Slot& login) {
  const json::value* tokens = member(login.credentials, "tokens");
  if (!tokens || !tokens->is_object())
    return ProbeError::no_credentials(json_string_field(login.credentials, "OPENAI_API_KEY")
                                          ? NoCredentialsReason::api_key
                                          : NoCredentialsReason::missing);
  auto token = json_string_field(*tokens, "access_token");
  if (!token) return ProbeError::no_credentials(NoCredentialsReason::missing);
  return ChatGptLogin{*token, json_string_field(*tokens, "account_id").value_or("")};
}

// A pooled login's access token (checked by the caller), its account from the token's claims.
ChatGptRead pooled_chatgpt(const Slot& login) {
  auto token = json_string_field(login.credentials, "access_token");
  std::optional<std::string> account;
  if (auto claims = oauth::jwt_claims(*token))
    if (const auto* auth = oauth::claim_object(claims, oauth::kOpenAiAuthClaim))
      account = json_string_field(*auth, "chatgpt_account_id");
  return ChatGptLogin{*token, account.value_or("")};
}

// A provider login's access token and account.
ChatGptRead provider_chatgpt(const Slot& login) {
  auto token = json_string_field(login.credentials, "access");
  if (!token) return ProbeError::no_credentials(NoCredentialsReason::missing);
  return ChatGptLogin{*token, json_string_field(login.credentials, "accountId").value_or("")};
}

asio::awaitable<Result> probe_chatgpt(AgentAccountsPtr service, HarnessKind harness,
                                      ChatGptRead read) {
  if (const auto* error = std::get_if<ProbeError>(&read)) co_return *error;
  const auto& login = std::get<ChatGptLogin>(read);
  auto probing =
      chatgpt_usage(service, login.token, login.account, std::string(harness.wire_name()));
  co_return co_await std::move(probing);
}

std::string trim_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

asio::awaitable<Result> probe_cursor(AgentAccountsPtr service, Slot login) {
  auto key = json_string_field(login.credentials, "apiKey");
  if (!key) co_return ProbeError::no_credentials(NoCredentialsReason::missing);
  if (auto expires = json_int_field(login.credentials, "apiKeyExpiresAtMs");
      expires && service->now_ms() >= *expires)
    co_return ProbeError::no_credentials(NoCredentialsReason::key_expired);
  auto named = json_string_field(login.credentials, "backendUrl");
  auto base =
      stores::vet_endpoint(named ? *named : service->endpoints().cursor_api_url,
                           stores::cursor_domains(), service->settings().allow_loopback_endpoints);
  if (!base) co_return ProbeError::untrusted();
  const std::string root = trim_slashes(*base);
  auto exchange = service->request("POST", root + "/auth/exchange_user_api_key");
  exchange.headers = {{"Authorization", "Bearer " + *key}, {"Content-Type", "application/json"}};
  exchange.body = "{}";
  auto exchanging = probe_json(service, std::move(exchange), "cursor", "exchange");
  auto exchanged = co_await std::move(exchanging);
  if (auto* error = std::get_if<ProbeError>(&exchanged)) co_return *error;
  auto access = json_string_field(std::get<json::value>(exchanged), "accessToken");
  if (!access) co_return schema_error("cursor", std::get<json::value>(exchanged));
  auto request =
      service->request("POST", root + "/aiserver.v1.DashboardService/GetCurrentPeriodUsage");
  request.headers = {{"Authorization", "Bearer " + *access},
                     {"Connect-Protocol-Version", "1"},
                     {"Content-Type", "application/json"}};
  request.body = "{}";
  auto probing = json_then(service, std::move(request), "cursor", read_cursor_usage);
  co_return co_await std::move(probing);
}

asio::awaitable<Result> probe_devin(AgentAccountsPtr service, Slot login) {
  auto key = json_string_field(login.credentials, "windsurf_api_key");
  if (!key) key = json_string_field(login.credentials, "devin_api_key");
  if (!key) co_return ProbeError::no_credentials(NoCredentialsReason::missing);
  auto named = json_string_field(login.credentials, "api_server_url");
  auto base =
      stores::vet_endpoint(named ? *named : service->endpoints().devin_api_url,
                           stores::devin_domains(), service->settings().allow_loopback_endpoints);
  if (!base) co_return ProbeError::untrusted();
  json::object metadata;
  metadata["apiKey"] = *key;
  metadata["ideName"] = "devin-cli";
  metadata["ideVersion"] = "3000.11.3";
  metadata["extensionName"] = "devin-cli";
  metadata["extensionVersion"] = "3000.11.3";
  metadata["locale"] = "en_US";
  metadata["os"] = "macos";
  metadata["sessionId"] = "rovedizi-accounts";
  metadata["requestId"] = "1";
  json::object body;
  body["metadata"] = std::move(metadata);
  auto request = service->request(
      "POST", trim_slashes(*base) + "/exa.seat_management_pb.SeatManagementService/GetUserStatus");
  request.headers = {{"Connect-Protocol-Version", "1"}, {"Content-Type", "application/json"}};
  request.body = util::json_compact(body);
  auto asking = probe_json(service, std::move(request), "devin", "usage");
  auto answer = co_await std::move(asking);
  if (auto* error = std::get_if<ProbeError>(&answer)) co_return *error;
  const auto& value = std::get<json::value>(answer);
  const auto* status = member(value, "userStatus");
  if (!status || !status->is_object()) co_return schema_error("devin", value);
  auto email = json_string_field(*status, "email");
  auto name = json_string_field(*status, "name");
  if (!name) name = json_string_field(*status, "displayName");
  proto::UsageSnapshot snapshot;
  const auto* plan = member(*status, "planStatus");
  if (plan && plan->is_object()) {
    const std::tuple<std::string_view, std::string_view, std::string_view> windows[] = {
        {"dailyQuotaRemainingPercent", "dailyQuotaResetAtUnix", "Day"},
        {"weeklyQuotaRemainingPercent", "weeklyQuotaResetAtUnix", "Week"}};
    for (auto [remaining_key, reset_key, label] : windows) {
      auto remaining = lenient_number(member(*plan, remaining_key));
      if (!remaining) continue;
      snapshot.windows.push_back({std::string(label),
                                  static_cast<float>(clamp01((100 - *remaining) / 100)),
                                  unix_seconds(lenient_number(member(*plan, reset_key)))});
    }
    if (const auto* info = member(*plan, "planInfo")) {
      std::optional<std::string> chosen;
      if (auto tier = json_string_field(*info, "teamsTier");
          tier && tier->starts_with("TEAMS_TIER_")) {
        auto rest = std::string_view(*tier).substr(11);
        if (!rest.empty() && rest != "UNSPECIFIED") chosen = title_words(rest, '_', true);
      }
      if (!chosen) chosen = json_string_field(*info, "planName");
      if (chosen)
        snapshot.plan_label =
            (chosen->size() < 5 || !chosen->starts_with("Devin")) ? "Devin " + *chosen : *chosen;
    }
  }
  if (!email && snapshot.windows.empty()) co_return schema_error("devin", value);
  // The answer names the account: the saved login learns it.
  Slot updated = login;
  if (email) updated.profile.email = *email;
  if (name) updated.profile.display_name = name;
  if (snapshot.plan_label) updated.profile.plan = snapshot.plan_label;
  if (!(updated.profile == login.profile)) {
    updated.saved_at = service->now_ms();
    auto paths = service->paths();
    auto save = [paths, updated] { return stores::save_slot(paths, updated); };
    if (auto saved = co_await util::run_blocking(save); !saved)
      spdlog::warn("devin identity write-back failed slot={} error={}", login.id,
                   stores::to_string(saved.error()));
  }
  co_return snapshot;
}

asio::awaitable<Result> grok_usage(AgentAccountsPtr service, std::string key) {
  auto request = service->request("GET", service->endpoints().grok_billing_url);
  request.headers = {{"Authorization", "Bearer " + key}, {"X-XAI-Token-Auth", "xai-grok-cli"}};
  auto probing = json_then(service, std::move(request), "grok", read_grok_billing);
  co_return co_await std::move(probing);
}

struct RefreshGuard {
  AgentAccountsPtr service;
  std::string id;
  ~RefreshGuard() {
    if (service) service->end_refresh(id);
  }
};

asio::awaitable<Result> probe_grok(AgentAccountsPtr service, Slot login, bool active) {
  auto key = json_string_field(login.credentials, "key");
  if (!key) co_return ProbeError::no_credentials(NoCredentialsReason::missing);
  auto first = grok_usage(service, *key);
  Result result = co_await std::move(first);
  if (!is_unauthorized(result) || active || !service->settings().refresh_saved_logins)
    co_return result;
  if (!service->begin_refresh(login.id)) co_return result;
  RefreshGuard guard{service, login.id};
  auto refresh = json_string_field(login.credentials, "refresh_token");
  auto client = json_string_field(login.credentials, "oidc_client_id");
  if (!refresh || !client) co_return ProbeError::no_credentials(NoCredentialsReason::missing);
  auto issuer = json_string_field(login.credentials, "oidc_issuer");
  auto base =
      stores::vet_endpoint(issuer ? *issuer : service->endpoints().xai_issuer,
                           stores::xai_domains(), service->settings().allow_loopback_endpoints);
  if (!base) co_return ProbeError::untrusted();
  auto request = service->request("POST", trim_slashes(*base) + "/oauth2/token");
  request.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  request.body = "grant_type=refresh_token&refresh_token=" + util::form_encode(*refresh) +
                 "&client_id=" + util::form_encode(*client);
  auto asking = probe_json(service, std::move(request), "grok", "refresh");
  auto answer = co_await std::move(asking);
  if (auto* error = std::get_if<ProbeError>(&answer)) {
    if (error->kind == ProbeError::Kind::http && error->status == 400)
      co_return ProbeError::unauthorized(400);
    co_return *error;
  }
  const auto& value = std::get<json::value>(answer);
  auto access = json_string_field(value, "access_token");
  if (!access) co_return schema_error("grok", value);
  const auto lifetime = std::max<std::int64_t>(oauth::token_lifetime_secs(value), 0);
  Slot updated = login;
  if (!updated.credentials.is_object()) updated.credentials = json::object();
  auto& creds = updated.credentials.get_object();
  creds["key"] = *access;
  if (auto next = json_string_field(value, "refresh_token")) creds["refresh_token"] = *next;
  const auto now = service->now_ms();
  auto expiry = util::format_rfc3339_utc(
      proto::UtcTime(std::chrono::milliseconds(now) + std::chrono::seconds(lifetime)));
  if (expiry.ends_with('Z')) expiry = expiry.substr(0, expiry.size() - 1) + "+00:00";
  creds["expires_at"] = expiry;
  updated.saved_at = now;
  auto paths = service->paths();
  auto save = [paths, updated] { return stores::save_slot(paths, updated); };
  if (auto saved = co_await util::run_blocking(save); !saved)
    spdlog::warn("refreshed grok slot write failed slot={} error={}", login.id,
                 stores::to_string(saved.error()));
  auto again = grok_usage(service, *access);
  co_return co_await std::move(again);
}

asio::awaitable<Result> probe_nous(AgentAccountsPtr service, Slot login) {
  auto token = json_string_field(login.credentials, "access_token");
  std::string base;
  if (auto named = json_string_field(login.credentials, "portal_base_url")) {
    auto vetted = stores::vet_endpoint(*named, stores::nous_domains(),
                                       service->settings().allow_loopback_endpoints);
    if (!vetted) co_return ProbeError::untrusted();
    base = *vetted;
  } else {
    base = service->endpoints().nous_portal_url;
  }
  auto request = service->request("GET", trim_slashes(base) + "/api/oauth/account");
  request.headers = {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}};
  auto probing = json_then(service, std::move(request), "nous", read_nous_account);
  co_return co_await std::move(probing);
}

asio::awaitable<Result> probe_copilot(AgentAccountsPtr service, Slot login) {
  auto token = json_string_field(login.credentials, "refresh");
  if (!token) co_return ProbeError::no_credentials(NoCredentialsReason::missing);
  auto base = stores::github_api_base(login.credentials, service->endpoints().github_api_url,
                                      service->settings().allow_loopback_endpoints);
  if (!base) co_return ProbeError::untrusted();
  auto request = service->request("GET", *base + "/copilot_internal/user");
  request.headers = {{"Authorization", "token " + *token},
                     {"Accept", "application/json"},
                     {"User-Agent", "rovedizi"}};
  auto probing = json_then(service, std::move(request), "copilot", read_copilot_user);
  co_return co_await std::move(probing);
}

// A pooled login, by its provider.
asio::awaitable<Result> probe_pooled(AgentAccountsPtr service, HarnessKind harness, Slot login) {
  auto type = json_string_field(login.credentials, "auth_type");
  if (type == "api_key") co_return ProbeError::no_credentials(NoCredentialsReason::api_key);
  if (!json_string_field(login.credentials, "access_token"))
    co_return ProbeError::no_credentials(NoCredentialsReason::missing);
  if (!login.store_key) co_return ProbeError::no_credentials(NoCredentialsReason::missing);
  if (*login.store_key == "nous") {
    auto p = probe_nous(service, std::move(login));
    co_return co_await std::move(p);
  }
  if (*login.store_key == "openai-codex") {
    auto read = pooled_chatgpt(login);
    auto p = probe_chatgpt(service, harness, std::move(read));
    co_return co_await std::move(p);
  }
  co_return ProbeError::no_credentials(NoCredentialsReason::unsupported);
}

// A provider login, by the family of its provider.
asio::awaitable<Result> probe_provider(AgentAccountsPtr service, HarnessKind harness, Slot login) {
  if (!login.store_key) co_return ProbeError::no_credentials(NoCredentialsReason::missing);
  const auto family = stores::provider_kind(harness, *login.store_key);
  if (!family) co_return ProbeError::no_credentials(NoCredentialsReason::unsupported);
  switch (*family) {
    case stores::ProviderFamily::openai: {
      auto read = provider_chatgpt(login);
      auto p = probe_chatgpt(service, harness, std::move(read));
      co_return co_await std::move(p);
    }
    case stores::ProviderFamily::anthropic: {
      auto token = json_string_field(login.credentials, "access");
      if (!token) co_return ProbeError::no_credentials(NoCredentialsReason::missing);
      auto p = claude_usage(service, *token);
      co_return co_await std::move(p);
    }
    case stores::ProviderFamily::copilot: {
      auto p = probe_copilot(service, std::move(login));
      co_return co_await std::move(p);
    }
  }
  co_return ProbeError::no_credentials(NoCredentialsReason::unsupported);
}

asio::awaitable<Result> choose_probe(AgentAccountsPtr service, HarnessKind harness, Slot login,
                                     bool active) {
  switch (usage_family(harness).probe) {
    case UsageProbe::Claude: {
      auto p = probe_claude(service, std::move(login), active);
      co_return co_await std::move(p);
    }
    case UsageProbe::Codex: {
      auto read = codex_chatgpt(login);
      auto p = probe_chatgpt(service, harness, std::move(read));
      co_return co_await std::move(p);
    }
    case UsageProbe::Cursor: {
      auto p = probe_cursor(service, std::move(login));
      co_return co_await std::move(p);
    }
    case UsageProbe::Devin: {
      auto p = probe_devin(service, std::move(login));
      co_return co_await std::move(p);
    }
    case UsageProbe::Grok: {
      auto p = probe_grok(service, std::move(login), active);
      co_return co_await std::move(p);
    }
    case UsageProbe::Pool: {
      auto p = probe_pooled(service, harness, std::move(login));
      co_return co_await std::move(p);
    }
    case UsageProbe::Provider: {
      auto p = probe_provider(service, harness, std::move(login));
      co_return co_await std::move(p);
    }
    case UsageProbe::None:
      break;
  }
  co_return ProbeError::no_credentials(NoCredentialsReason::missing);
}

}  // namespace

asio::awaitable<ProbeResult> refresh_usage(AgentAccountsPtr service, HarnessKind harness,
                                           Slot login, bool active) {
  const std::string id = login.id;
  auto probing = choose_probe(service, harness, std::move(login), active);
  ProbeResult result = co_await std::move(probing);
  if (const auto* error = std::get_if<ProbeError>(&result);
      error && error->kind != ProbeError::Kind::no_credentials) {
    std::string status = "none";
    if (error->kind == ProbeError::Kind::unauthorized || error->kind == ProbeError::Kind::http)
      status = std::to_string(error->status);
    if (error->kind == ProbeError::Kind::rate_limited) status = "429";
    spdlog::warn(
        "agent usage unavailable provider={} slot={} active={} class={} status={} "
        "backoff_s={}",
        harness.wire_name(), id, active, probe_error_class(*error), status, backoff_secs(*error));
  }
  co_return result;
}

}  // namespace rovedizi::agent_accounts::usage

namespace rovedizi::agent_accounts::oauth {

namespace asio = boost::asio;
namespace json = boost::json;

asio::awaitable<std::variant<std::optional<std::string>, usage::ProbeError>> refresh_claude_token(
    AgentAccountsPtr service, Slot login) {
  using usage::ProbeError;
  if (!service->begin_refresh(login.id)) co_return std::optional<std::string>();
  usage::RefreshGuard guard{service, login.id};
  const json::value* state = login.credentials.is_object()
                                 ? login.credentials.get_object().if_contains("claudeAiOauth")
                                 : nullptr;
  auto refresh = state ? json_string_field(*state, "refreshToken") : std::nullopt;
  if (!refresh) co_return ProbeError::no_credentials(usage::NoCredentialsReason::missing);
  json::object body;
  body["grant_type"] = "refresh_token";
  body["refresh_token"] = *refresh;
  body["client_id"] = usage::kClaudeClientId;
  auto request = service->request("POST", service->endpoints().claude_refresh_url);
  request.headers = {{"Content-Type", "application/json"}};
  request.body = util::json_compact(body);
  auto asking = usage::probe_json(service, std::move(request), "claude-code", "refresh");
  auto answer = co_await std::move(asking);
  if (auto* error = std::get_if<ProbeError>(&answer)) {
    if (error->kind == ProbeError::Kind::http && error->status == 400)
      co_return ProbeError::unauthorized(400);
    co_return *error;
  }
  const auto& value = std::get<json::value>(answer);
  auto access = json_string_field(value, "access_token");
  if (!access) co_return ProbeError::schema();
  const auto lifetime_ms = oauth::token_lifetime_secs(value) * 1000;
  const auto now = service->now_ms();
  json::object updated = state && state->is_object() ? state->get_object() : json::object();
  updated["accessToken"] = *access;
  auto next = json_string_field(value, "refresh_token");
  updated["refreshToken"] = next ? *next : *refresh;
  updated["expiresAt"] = now + lifetime_ms;
  if (auto refresh_life = oauth::lifetime_secs(value, "refresh_token_expires_in");
      refresh_life && *refresh_life >= 1) {
    updated["refreshTokenExpiresAt"] = now + *refresh_life * 1000;
  } else if (next) {
    updated.erase("refreshTokenExpiresAt");
  }
  Slot saved = login;
  if (!saved.credentials.is_object()) saved.credentials = json::object();
  saved.credentials.get_object()["claudeAiOauth"] = std::move(updated);
  saved.saved_at = now;
  auto paths = service->paths();
  auto save = [paths, saved] { return stores::save_slot(paths, saved); };
  if (auto written = co_await util::run_blocking(save); !written)
    spdlog::warn("refreshed slot write failed slot={} error={}", login.id,
                 stores::to_string(written.error()));
  co_return std::optional<std::string>(*access);
}

}  // namespace rovedizi::agent_accounts::oauth
