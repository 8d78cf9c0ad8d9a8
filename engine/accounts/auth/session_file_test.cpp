/*
 * Pins the session's exact stored text, the inputs its reader refuses, and the decoding of token
 * claims with the lifetimes they lead to. Writing is compared byte for byte, while reading is
 * tried with shuffled, null and unknown keys. The token cases go through decode_jwt_claims and
 * then token_lifetime, as a caller would use them.
 */
#include "engine/accounts/auth/session_file.h"

#include <gtest/gtest.h>

#include "util/base64.h"

namespace rovedizi::auth {
namespace {

// Only the middle part is encoded: the decoder reads neither what stands before the first dot nor
// what follows the second, so plain text will do there.
std::string token_with(const std::string& payload) {
  return "h." + util::base64url_encode(payload) + ".sig";
}

TEST(StoredSession, WritesTheStoredOrderAndLeavesAbsentKeysOut) {
  StoredSession full{"rt", AuthUser{"u", "e@x", "Ada"}, "org"};
  EXPECT_EQ(write_stored_session(full),
            R"({"refreshToken":"rt","user":{"id":"u","email":"e@x","name":"Ada"},"orgId":"org"})");
  StoredSession bare{"rt", AuthUser{"u", "e@x", std::nullopt}, std::nullopt};
  EXPECT_EQ(write_stored_session(bare), R"({"refreshToken":"rt","user":{"id":"u","email":"e@x"}})");
}

TEST(StoredSession, ReadsAnyOrderAndRefusesBrokenFiles) {
  auto read = read_stored_session(
      R"({"orgId":null,"x":1,"user":{"name":null,"email":"e","id":"u"},"refreshToken":"rt"})");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->refresh_token, "rt");
  EXPECT_EQ(read->user.id, "u");
  EXPECT_FALSE(read->user.name);
  EXPECT_FALSE(read->org_id);
  // In order: no refresh token, no user, a repeated key, a required field of the wrong type, an
  // optional one of the wrong type, an unclosed object and empty text.
  for (const char* broken : {
           R"({"user":{"id":"u","email":"e"}})",
           R"({"refreshToken":"rt"})",
           R"({"refreshToken":"rt","refreshToken":"rt","user":{"id":"u","email":"e"}})",
           R"({"refreshToken":1,"user":{"id":"u","email":"e"}})",
           R"({"refreshToken":"rt","user":{"id":"u","email":"e"},"orgId":5})",
           R"({"refreshToken":"rt","user":{"id":"u","email":"e"})",
           "",
       }) {
    EXPECT_FALSE(read_stored_session(broken)) << broken;
  }
}

TEST(JwtClaims, DecodesEitherAlphabetAndGivesLifetimes) {
  struct Case {
    std::string token;
    bool decoded;
    std::int64_t lifetime;
  };
  // Tokens that cannot be decoded still have a lifetime, the 240 s default. The "*" belongs to
  // neither base64 alphabet, and "[1]" decodes to JSON that is not an object.
  const std::vector<Case> cases = {
      {token_with(R"({"exp":4600,"iat":1000,"org_id":"o"})"), true, 3600},
      {token_with(R"({"exp":1000,"iat":1000})"), true, 240},
      {token_with(R"({"exp":1000})"), true, 240},
      {"h." + util::base64url_encode(R"({"exp":70,"iat":10})"), true, 60},
      {"no-dot", false, 240},
      {"h.*.s", false, 240},
      {token_with("[1]"), false, 240},
  };
  for (const auto& c : cases) {
    auto claims = decode_jwt_claims(c.token);
    EXPECT_EQ(claims.has_value(), c.decoded) << c.token;
    EXPECT_EQ(token_lifetime(claims).count(), c.lifetime) << c.token;
  }
  // "=" anywhere is skipped; the payload after a single "." is read whole.
  auto payload = util::base64url_encode(R"({"org_id":"o1"})");
  // The padding goes between two groups of four characters, where a strict decoder would stop or
  // refuse.
  auto padded = payload.substr(0, 4) + "==" + payload.substr(4);
  auto claims = decode_jwt_claims("h." + padded);
  ASSERT_TRUE(claims);
  EXPECT_EQ(claims->org_id, "o1");
}

}  // namespace
}  // namespace rovedizi::auth
