#include "harness/harness_error.h"

#include <gtest/gtest.h>

namespace rovedizi::harness {
namespace {

using Kind = DiscoveryFailureKind;

TEST(HarnessError, DisplayTexts) {
  EXPECT_EQ(HarnessError::binary_not_found("x").to_string(), "harness binary not found: x");
  EXPECT_EQ(HarnessError::protocol("x").to_string(), "harness protocol error: x");
  EXPECT_EQ(HarnessError::adapter_install("x").to_string(), "adapter install failed: x");
  EXPECT_EQ(HarnessError::model_discovery(Kind::AuthRequired, "please sign in").to_string(),
            "model discovery auth_required: please sign in");
  EXPECT_EQ(HarnessError::io(std::make_error_code(std::errc::permission_denied)).to_string(),
            "io: Permission denied");
  EXPECT_EQ(HarnessError::other("").to_string(), "");
  // An install the system refused keeps the system's error itself.
  const auto refused =
      HarnessError::adapter_install(std::make_error_code(std::errc::no_such_file_or_directory));
  EXPECT_EQ(refused.to_string(), "adapter install failed: No such file or directory");
  ASSERT_NE(refused.as<HarnessError::AdapterInstall>(), nullptr);
  EXPECT_EQ(refused.as<HarnessError::AdapterInstall>()->error,
            std::errc::no_such_file_or_directory);
}

TEST(HarnessError, ClassifyDiscoveryError) {
  struct Case {
    HarnessError error;
    Kind kind;
  } cases[] = {
      {HarnessError::binary_not_found("status 401"), Kind::MissingExecutable},
      {HarnessError::model_discovery(Kind::Timeout, "x"), Kind::Timeout},
      {HarnessError::io(std::make_error_code(std::errc::no_such_file_or_directory)),
       Kind::MissingExecutable},
      {HarnessError::io(std::make_error_code(std::errc::timed_out)), Kind::Timeout},
      {HarnessError::io(std::make_error_code(std::errc::permission_denied)), Kind::Failed},
      {HarnessError::protocol("status 401 Unauthorized"), Kind::AuthRequired},
      {HarnessError::protocol("status=403."), Kind::AuthRequired},
      {HarnessError::protocol("code 4010"), Kind::Failed},
      {HarnessError::protocol("a401b"), Kind::Failed},
      {HarnessError::protocol("4031"), Kind::Failed},
      {HarnessError::protocol("Request Timed Out"), Kind::Timeout},
      {HarnessError::protocol("spawn ENOENT and 401"), Kind::MissingExecutable},
      // A finder's failure passed on inside another error's text.
      {HarnessError::other("Harness binary not found: codex (HTTP 401)"), Kind::MissingExecutable},
      {HarnessError::other("Missing API key"), Kind::AuthRequired},
      {HarnessError::other("deadline has elapsed"), Kind::Timeout},
      {HarnessError::other(""), Kind::Failed},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_discovery_error(c.error), c.kind) << c.error.to_string();
  }
}

}  // namespace
}  // namespace rovedizi::harness
