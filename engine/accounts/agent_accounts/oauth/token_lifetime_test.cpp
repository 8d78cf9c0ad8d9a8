#include "engine/accounts/agent_accounts/oauth/token_lifetime.h"

#include <cstdint>
#include <limits>
#include <optional>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

namespace rovedizi::agent_accounts::oauth {
namespace {

constexpr std::int64_t kCentury = 100LL * 365 * 86400;

// A server's lifetime is taken as given within a century either way and held there past it;
// an "expires_in" that is missing or no 64-bit integer reads as an hour.
TEST(TokenLifetime, AServersLifetimeIsHeldToACentury) {
  struct Case {
    const char* answer;
    std::optional<std::int64_t> secs;
    std::int64_t token_secs;
  };
  const Case cases[] = {
      {R"({"expires_in":7200})", 7200, 7200},
      {R"({"expires_in":0})", 0, 0},
      {R"({"expires_in":-60})", -60, -60},
      {R"({"expires_in":3153600000})", kCentury, kCentury},
      {R"({"expires_in":3153600001})", kCentury, kCentury},
      {R"({"expires_in":-3153600001})", -kCentury, -kCentury},
      {R"({"expires_in":9223372036854775807})", kCentury, kCentury},
      {R"({"expires_in":-9223372036854775808})", -kCentury, -kCentury},
      {R"({"expires_in":18446744073709551615})", std::nullopt, 3600},
      {R"({"expires_in":"7200"})", std::nullopt, 3600},
      {R"({"expires_in":7200.5})", std::nullopt, 3600},
      {R"({})", std::nullopt, 3600},
      {R"([7200])", std::nullopt, 3600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    const auto answer = boost::json::parse(c.answer);
    EXPECT_EQ(lifetime_secs(answer, "expires_in"), c.secs);
    EXPECT_EQ(token_lifetime_secs(answer), c.token_secs);
  }
  EXPECT_EQ(lifetime_secs(boost::json::parse(R"({"expires_in":60})"), "refresh_expires_in"),
            std::nullopt);
}

}  // namespace
}  // namespace rovedizi::agent_accounts::oauth
