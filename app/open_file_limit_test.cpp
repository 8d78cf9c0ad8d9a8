#include "app/open_file_limit.h"

#include <gtest/gtest.h>

namespace rovedizi::app {
namespace {

TEST(OpenFileLimit, RaisesTheSoftLimitToTheHardOne) {
  auto raised = raise_open_file_limit();
  ASSERT_TRUE(raised) << to_string(raised.error());
  struct rlimit now {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &now), 0);
  EXPECT_EQ(raised->after, now.rlim_max);
  EXPECT_EQ(now.rlim_cur, now.rlim_max);
  // Raised once, it is already at the top.
  auto again = raise_open_file_limit();
  ASSERT_TRUE(again);
  EXPECT_EQ(again->before, again->after);
}

TEST(OpenFileLimit, ErrorTextsNameTheCallAndTheSystemsWords) {
  using Call = OpenFileLimitError::Call;
  const std::error_code denied(EPERM, std::system_category());
  const struct {
    OpenFileLimitError error;
    std::string text;
  } cases[] = {
      {{Call::Read, denied}, "getrlimit: Operation not permitted"},
      {{Call::Raise, denied}, "setrlimit: Operation not permitted"},
  };
  for (const auto& c : cases) EXPECT_EQ(to_string(c.error), c.text);
}

}  // namespace
}  // namespace rovedizi::app
