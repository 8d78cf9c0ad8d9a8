#include "process/updater_runner.h"

#include <string>

#include <gtest/gtest.h>

#include "util/testing/log_capture.h"

namespace rovedizi::process {
namespace {

using namespace std::chrono_literals;

UpdaterCommand shell(std::string script, std::chrono::milliseconds limit = 20s) {
  return UpdaterCommand{"/bin/sh", {"-c", std::move(script)}, {}, limit, {}};
}

// What a run answers: the output for a clean exit (the last 1 MiB of a long one, read to its
// end), else the fixed message with the first meaningful line of the failure.
TEST(UpdaterRunner, OutcomesAndTheirTexts) {
  struct Case {
    const char* name;
    UpdaterCommand command;
    std::expected<std::string, std::string> expected;  // the output, or the error's text
    UpdaterError::Kind kind = UpdaterError::Kind::Exited;
  };
  const std::string line_500(500, 'x');
  const Case cases[] = {
      {"a long output keeps its last MiB",
       shell("head -c 4194304 /dev/zero | tr '\\0' a; head -c 1048576 /dev/zero | tr '\\0' b"),
       std::string(1048576, 'b')},
      {"nothing printed", shell("exit 0"), std::string()},
      {"standard error when standard output is empty", shell("echo ok >&2"), std::string("ok\n")},
      {"the failure's first line", shell("echo 'error: permission denied' >&2; exit 1"),
       std::unexpected(
           std::string("/bin/sh exited with exit status: 1: error: permission denied"))},
      {"a blank line is passed over", shell("printf '\\nfatal: x\\n'; exit 2"),
       std::unexpected(std::string("/bin/sh exited with exit status: 2: fatal: x"))},
      {"a line without a letter or digit is passed over",
       shell("printf '\\342\\224\\200\\342\\224\\200 !!\\n\\303\\251t\\303\\251\\n' >&2; exit 1"),
       std::unexpected(std::string("/bin/sh exited with exit status: 1: \u00e9t\u00e9"))},
      {"a long line is cut", shell("echo " + line_500 + " >&2; exit 1"),
       std::unexpected("/bin/sh exited with exit status: 1: " + std::string(300, 'x') + "…")},
      {"a program that is not there",
       UpdaterCommand{"/nonexistent/agent", {"--version"}, {}, 20s, {}},
       std::unexpected(std::string("could not run /nonexistent/agent: No such file or directory")),
       UpdaterError::Kind::NotRun},
      {"a background process holding the pipes", shell("sleep 100 & exit 0", 300ms),
       std::unexpected(std::string("/bin/sh timed out")), UpdaterError::Kind::TimedOut},
  };
  for (const auto& c : cases) {
    auto got = run_updater_blocking(c.command);
    ASSERT_EQ(got.has_value(), c.expected.has_value()) << c.name;
    if (got) {
      EXPECT_TRUE(*got == *c.expected) << c.name << ": " << got->size() << " bytes";
    } else {
      EXPECT_EQ(got.error().kind, c.kind) << c.name;
      EXPECT_EQ(to_string(got.error()), c.expected.error()) << c.name;
    }
  }
}

// A failed run is logged with its program, its exit status and the last 4,000 characters of
// what it printed, counted as characters: a character is never cut in two.
TEST(UpdaterRunner, AFailureIsLoggedWithTheTailOfItsOutput) {
  util::testing::LogCapture log;
  auto got = run_updater_blocking(
      shell("i=0; while [ $i -lt 4001 ]; do printf '\\303\\251'; i=$((i+1)); done >&2; exit 1"));
  ASSERT_FALSE(got);
  std::string kept;
  for (int i = 0; i < 4000; ++i) kept += "\u00e9";
  EXPECT_EQ(log.count("agent CLI command failed executable=/bin/sh status=exit status: 1 output=" +
                      kept + "\n"),
            1u)
      << log.text().substr(0, 200);
}

// A cancelled token ends the run like the time limit, with its own case.
TEST(UpdaterRunner, ACancelledTokenEndsTheRun) {
  UpdaterCommand command = shell("sleep 100");
  command.cancel.cancel();
  auto got = run_updater_blocking(command);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind, UpdaterError::Kind::Cancelled);
  EXPECT_EQ(to_string(got.error()), "update cancelled");
}

}  // namespace
}  // namespace rovedizi::process
