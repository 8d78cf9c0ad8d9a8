#include "engine/accounts/agent_accounts/oauth/token_lifetime.h"

#include <algorithm>

#include "engine/accounts/agent_accounts/stores/files.h"

namespace rovedizi::agent_accounts::oauth {

namespace {

constexpr std::int64_t kCentury = 100LL * 365 * 86400;
constexpr std::int64_t kHour = 3600;

}  // namespace

std::optional<std::int64_t> lifetime_secs(const boost::json::value& answer, std::string_view key) {
  auto secs = json_int_field(answer, key);
  if (!secs) return std::nullopt;
  return std::clamp(*secs, -kCentury, kCentury);
}

std::int64_t token_lifetime_secs(const boost::json::value& answer) {
  return lifetime_secs(answer, "expires_in").value_or(kHour);
}

}  // namespace rovedizi::agent_accounts::oauth
