/*
 * Checks that a token passes through unchanged and that a missing one becomes the auth error's
 * text.
 */
#include "sync/edge/edge_token.h"

#include <gtest/gtest.h>

namespace rovedizi::sync::edge {
namespace {

TEST(TokenOrSignedOut, MissingTokenIsTheSignInError) {
  EXPECT_EQ(token_or_signed_out("t").value(), "t");
  auto missing = token_or_signed_out(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().display(), "auth: signed out");
}

}  // namespace
}  // namespace rovedizi::sync::edge
