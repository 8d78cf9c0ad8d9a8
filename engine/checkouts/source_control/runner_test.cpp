// The system runner with real children: output past the cap is read and dropped, so a child
// that writes more than the cap still runs to its own end and its exit status decides.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "engine/checkouts/source_control/runner.h"
#include "util/testing/run_until_done.h"
#include "util/utf8.h"

namespace rovedizi::source_control {
namespace {

struct CapCase {
  const char* name;
  const char* script;
  bool success;
  bool truncated;
  std::size_t stdout_size;
  std::size_t stderr_size;
};

class RunnerCaps : public ::testing::TestWithParam<CapCase> {};

TEST_P(RunnerCaps, KeepTheCapAndTheChildsOwnVerdict) {
  const auto& c = GetParam();
  CommandSpec spec;
  spec.program = "sh";
  spec.args = arg_list("-c", c.script);
  spec.max_output = 1000;
  boost::asio::io_context io;
  auto runner = system_runner();
  auto ran = util::testing::run_until_done(io, runner->run(spec));
  ASSERT_TRUE(ran);
  EXPECT_EQ(ran->success, c.success);
  EXPECT_EQ(ran->truncated, c.truncated);
  EXPECT_EQ(ran->stdout_bytes.size(), c.stdout_size);
  EXPECT_EQ(ran->stderr_bytes.size(), c.stderr_size);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RunnerCaps,
    ::testing::Values(CapCase{"ExactlyTheCap", "head -c 1000 /dev/zero", true, false, 1000, 0},
                      CapCase{"PastTheCapThenSuccess", "head -c 200000 /dev/zero; echo done", true,
                              true, 1000, 0},
                      CapCase{"PastTheCapThenFailure", "head -c 200000 /dev/zero; exit 3", false,
                              true, 1000, 0},
                      CapCase{"LongStandardErrorThenSuccess",
                              "head -c 200000 /dev/zero >&2; echo ok", true, false, 3, 1000}),
    [](const auto& info) { return std::string(info.param.name); });

// Input far beyond a pipe's buffer to a child that never reads it: the run still ends at its
// time limit, with the child killed.
TEST(RunnerInput, UnreadInputEndsAtTheTimeLimit) {
  CommandSpec spec;
  spec.program = "sh";
  spec.args = arg_list("-c", "sleep 600");
  spec.stdin_bytes = std::string(1 << 20, 'x');
  spec.timeout = std::chrono::seconds(1);
  boost::asio::io_context io;
  auto runner = system_runner();
  auto ran = util::testing::run_until_done(io, runner->run(spec));
  ASSERT_FALSE(ran);
  EXPECT_EQ(ran.error(), CommandRunError::TimedOut);
}

// Input the child reads whole reaches it, and its answer comes back.
TEST(RunnerInput, ReadInputReachesTheChild) {
  CommandSpec spec;
  spec.program = "sh";
  spec.args = arg_list("-c", "wc -c");
  spec.stdin_bytes = std::string(1 << 20, 'x');
  boost::asio::io_context io;
  auto runner = system_runner();
  auto ran = util::testing::run_until_done(io, runner->run(spec));
  ASSERT_TRUE(ran);
  EXPECT_TRUE(ran->success);
  EXPECT_EQ(std::string(util::trim(ran->stdout_bytes)), "1048576");
}

}  // namespace
}  // namespace rovedizi::source_control
