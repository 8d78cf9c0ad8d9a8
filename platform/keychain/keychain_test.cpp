#include "platform/keychain/keychain.h"

#include <gtest/gtest.h>

namespace rovedizi::platform::keychain {
namespace {

TEST(Keychain, AnswersNotAvailableHere) {
  EXPECT_FALSE(available());
  auto run = run_security({"find-generic-password", "-s", "Claude Code-credentials"});
  ASSERT_FALSE(run);
  EXPECT_EQ(run.error(), KeychainError::Unavailable);
  EXPECT_EQ(to_string(run.error()), "not available on this platform");
}

}  // namespace
}  // namespace rovedizi::platform::keychain
