#include "engine/accounts/agent_accounts/stores/profiles.h"

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>

#include "engine/accounts/agent_accounts/oauth/jwt.h"
#include "engine/accounts/agent_accounts/stores/files.h"
#include "util/ascii.h"
#include "util/blocking.h"
#include "util/http/client.h"
#include "util/json_read.h"
#include "util/utf8.h"

namespace rovedizi::agent_accounts::stores {

namespace asio = boost::asio;
namespace json = boost::json;

std::optional<std::string> claude_plan_label(const std::optional<std::string>& type,
                                             const std::optional<std::string>& tier) {
  if (!type) return std::nullopt;
  std::string label;
  if (*type == "claude_max") {
    label = "Max";
  } else if (*type == "claude_pro") {
    label = "Pro";
  } else if (*type == "claude_team") {
    label = "Team";
  } else if (*type == "claude_enterprise") {
    label = "Enterprise";
  } else {
    return std::nullopt;
  }
  if (tier && tier->ends_with('x')) {
    std::size_t end = tier->size() - 1;
    std::size_t start = end;
    while (start > 0 && std::isdigit(static_cast<unsigned char>((*tier)[start - 1]))) --start;
    if (start < end && start > 0 && (*tier)[start - 1] == '_')
      label += " " + tier->substr(start, end - start) + "\u00d7";
  }
  return label;
}

std::optional<std::string> provider_token(const json::value& credentials) {
  if (auto refresh = json_string_field(credentials, "refresh")) return refresh;
  return json_string_field(credentials, "access");
}

std::string token_fingerprint(std::string_view token) {
  return sha256_hex(token).substr(0, 12);
}

namespace {

asio::awaitable<std::optional<json::value>> get_json(AgentAccountsPtr service,
                                                     util::http::Request request) {
  util::http::Options options;
  options.total_timeout = service->settings().request_limit;
  auto sending = util::http::send(std::move(request), options);
  auto reply = co_await std::move(sending);
  if (!reply || reply->status < 200 || reply->status > 299) co_return std::nullopt;
  util::JsonReadOptions read;
  read.reject_duplicate_keys = false;
  auto parsed = util::json_parse(reply->body, read);
  if (!parsed) co_return std::nullopt;
  co_return std::move(*parsed);
}

asio::awaitable<std::optional<std::pair<std::string, SlotProfile>>> anthropic_profile(
    AgentAccountsPtr service, std::string provider, json::value credentials) {
  auto access = json_string_field(credentials, "access");
  if (!access) co_return std::nullopt;
  auto request = service->request("GET", service->endpoints().claude_profile_url);
  request.headers = {{"Authorization", "Bearer " + *access},
                     {"anthropic-beta", "oauth-2025-04-20"}};
  auto asking = get_json(service, std::move(request));
  auto answer = co_await std::move(asking);
  if (!answer || !answer->is_object()) co_return std::nullopt;
  const auto* account = answer->get_object().if_contains("account");
  if (!account || !account->is_object()) co_return std::nullopt;
  auto email = json_string_field(*account, "email_address");
  if (!email) co_return std::nullopt;
  auto id = json_string_field(*account, "uuid");
  SlotProfile profile;
  profile.email = *email;
  profile.display_name = json_string_field(*account, "display_name");
  if (!profile.display_name) profile.display_name = json_string_field(*account, "full_name");
  std::optional<std::string> plan;
  if (const auto* org = answer->get_object().if_contains("organization")) {
    profile.organization = json_string_field(*org, "name");
    plan = claude_plan_label(json_string_field(*org, "organization_type"),
                             json_string_field(*org, "rate_limit_tier"));
  }
  profile.plan = plan ? "Claude " + *plan : "Claude";
  co_return std::pair{provider + ":" + (id ? *id : *email), profile};
}

}  // namespace

asio::awaitable<std::optional<std::pair<std::string, SlotProfile>>> github_user(
    AgentAccountsPtr service, std::string provider, std::string token, json::value credentials) {
  auto base = github_api_base(credentials, service->endpoints().github_api_url,
                              service->settings().allow_loopback_endpoints);
  if (!base) co_return std::nullopt;
  auto request = service->request("GET", *base + "/user");
  request.headers = {{"Authorization", "token " + token},
                     {"Accept", "application/vnd.github+json"},
                     {"User-Agent", "rovedizi"}};
  auto asking = get_json(service, std::move(request));
  auto answer = co_await std::move(asking);
  if (!answer || !answer->is_object()) co_return std::nullopt;
  const auto& o = answer->get_object();
  std::optional<std::string> id;
  if (const auto* v = o.if_contains("id")) {
    if (v->is_int64() && v->get_int64() >= 0) id = std::to_string(v->get_int64());
    if (v->is_uint64()) id = std::to_string(v->get_uint64());
  }
  if (!id) id = json_string_field(*answer, "id");
  auto login = json_string_field(*answer, "login");
  if (!id || !login) co_return std::nullopt;
  SlotProfile profile;
  auto email = json_string_field(*answer, "email");
  profile.email = email ? *email : *login;
  auto name = json_string_field(*answer, "name");
  profile.display_name = name ? *name : *login;
  profile.organization = json_string_field(credentials, "enterpriseUrl");
  profile.plan = "GitHub Copilot";
  co_return std::pair{provider + ":" + *id, profile};
}

asio::awaitable<std::optional<LiveLogin>> fetch_profile(AgentAccountsPtr service,
                                                        std::string provider,
                                                        json::value credentials,
                                                        ProviderFamily family,
                                                        proto::HarnessKind harness) {
  if (family == ProviderFamily::openai) co_return oauth::chatgpt_account(provider, credentials, {});
  auto token = provider_token(credentials);
  if (!token) co_return std::nullopt;
  auto make = [&](std::string key, SlotProfile profile) {
    LiveLogin login;
    login.account_key = std::move(key);
    login.profile = std::move(profile);
    login.store_key = provider;
    login.credentials = credentials;
    return login;
  };
  const auto data_dir = service->paths().data_dir;
  auto list = [data_dir, harness] { return list_slots(data_dir, harness); };
  auto slots = co_await util::run_blocking(list);
  for (const auto& slot : slots) {
    if (slot.store_key == provider && provider_token(slot.credentials) == token)
      co_return make(slot.account_key, slot.profile);
  }
  if (family == ProviderFamily::copilot) {
    if (auto enterprise = json_string_field(credentials, "enterpriseUrl");
        enterprise && !github_api_base(credentials, service->endpoints().github_api_url,
                                       service->settings().allow_loopback_endpoints)) {
      std::string text(util::trim_ascii(*enterprise));
      if (text.find("://") == std::string::npos) text = "https://" + text;
      SlotProfile profile;
      profile.email = "GitHub Enterprise account";
      if (auto parsed = boost::urls::parse_uri(text); parsed && !parsed->host().empty()) {
        std::string host = util::ascii_lower(parsed->host());
        profile.email += " · " + host;
      }
      profile.plan = "GitHub Copilot";
      co_return make(provider + ":enterprise:" + token_fingerprint(*token), profile);
    }
  }
  const std::string cache_key = provider + ":" + token_fingerprint(*token);
  {
    std::lock_guard lock(service->profile_mutex());
    auto& cache = service->profile_cache();
    if (auto it = cache.find(cache_key); it != cache.end()) {
      if (it->second.found) co_return make(it->second.found->first, it->second.found->second);
      if (service->steady_now() - it->second.failed_at < std::chrono::seconds(300))
        co_return std::nullopt;
    }
  }
  std::optional<std::pair<std::string, SlotProfile>> found;
  if (family == ProviderFamily::anthropic) {
    auto asking = anthropic_profile(service, provider, credentials);
    found = co_await std::move(asking);
  } else {
    auto asking = github_user(service, provider, *token, credentials);
    found = co_await std::move(asking);
  }
  {
    std::lock_guard lock(service->profile_mutex());
    service->profile_cache()[cache_key] = ProfileCacheEntry{found, service->steady_now()};
  }
  if (!found) co_return std::nullopt;
  co_return make(found->first, found->second);
}

}  // namespace rovedizi::agent_accounts::stores
