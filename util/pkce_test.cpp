#include "util/pkce.h"

#include <gtest/gtest.h>

namespace rovedizi::util {
namespace {

TEST(PkceChallenge, MatchesThePublishedS256Example) {
  const struct {
    std::string_view verifier, challenge;
  } cases[] = {
      // The example of the PKCE standard's appendix.
      {"dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk",
       "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM"},
      // SHA-256 of nothing, unpadded and URL-safe.
      {"", "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU"},
  };
  for (const auto& c : cases) EXPECT_EQ(pkce_challenge(c.verifier), c.challenge) << c.verifier;
}

}  // namespace
}  // namespace rovedizi::util
