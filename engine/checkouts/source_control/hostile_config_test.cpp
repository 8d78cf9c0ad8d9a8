// The pull-request side's git calls, through the system runner, against a repository whose own
// configuration names programs and hooks: none of them runs.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "engine/checkouts/repos/testing/hostile_config.h"
#include "engine/checkouts/source_control/repository.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::source_control {
namespace {

TEST(SourceControlHostileConfig, GitCallsStartNoProgramOfTheRepository) {
  repos::testing::HostileConfigRepo hostile;
  auto runner = system_runner();
  for (std::vector<std::string> args :
       {std::vector<std::string>{"status", "--porcelain"}, {"diff", "--stat"}, {"log", "-1"}}) {
    boost::asio::io_context io;
    auto out = util::testing::run_until_done(io, run_git(*runner, hostile.repo, args));
    EXPECT_TRUE(out) << args.front();
  }
  EXPECT_EQ(hostile.ran(), "");
}

}  // namespace
}  // namespace rovedizi::source_control
