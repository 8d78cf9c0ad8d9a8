#include "engine/accounts/agent_accounts/oauth/jwt.h"

#include <boost/json/object.hpp>

#include "engine/accounts/agent_accounts/stores/files.h"
#include "proto/usage.h"
#include "util/base64.h"
#include "util/json_read.h"

namespace rovedizi::agent_accounts::oauth {

namespace json = boost::json;

std::optional<json::value> jwt_claims(std::string_view token) {
  auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  auto rest = token.substr(first + 1);
  auto part = rest.substr(0, rest.find('.'));
  auto bytes = util::base64url_decode(part);
  if (!bytes) bytes = util::base64_decode(part);
  if (!bytes) return std::nullopt;
  util::JsonReadOptions options;
  options.reject_duplicate_keys = false;
  auto parsed = util::json_parse(*bytes, options);
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

const json::value* claim_object(const std::optional<json::value>& claims, std::string_view name) {
  if (!claims || !claims->is_object()) return nullptr;
  const auto* member = claims->get_object().if_contains(name);
  return member && member->is_object() ? member : nullptr;
}

std::optional<LiveLogin> chatgpt_account(std::string_view store_key, const json::value& credentials,
                                         std::optional<std::string_view> id_token) {
  std::optional<json::value> access_claims;
  if (auto access = json_string_field(credentials, "access")) access_claims = jwt_claims(*access);
  std::optional<json::value> id_claims;
  if (id_token) id_claims = jwt_claims(*id_token);
  const json::value* auth = claim_object(access_claims, kOpenAiAuthClaim);
  if (!auth) auth = claim_object(id_claims, kOpenAiAuthClaim);
  std::optional<std::string> email;
  if (const auto* profile = claim_object(access_claims, kOpenAiProfileClaim))
    email = json_string_field(*profile, "email");
  if (!email && id_claims) email = json_string_field(*id_claims, "email");
  auto account = json_string_field(credentials, "accountId");
  if (!account && auth) account = json_string_field(*auth, "chatgpt_account_id");
  if (!account) account = email;
  if (!account) return std::nullopt;
  LiveLogin login;
  login.account_key = std::string(store_key) + ":" + *account;
  login.profile.email = email ? *email : "ChatGPT account";
  if (id_claims) login.profile.display_name = json_string_field(*id_claims, "name");
  std::optional<std::string> plan_type;
  if (auth) plan_type = json_string_field(*auth, "chatgpt_plan_type");
  auto plan = proto::chatgpt_plan_label(plan_type);
  login.profile.plan = plan ? *plan : "ChatGPT";
  login.store_key = std::string(store_key);
  login.credentials = credentials;
  return login;
}

}  // namespace rovedizi::agent_accounts::oauth
