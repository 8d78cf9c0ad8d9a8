// A log that another process appends long lines to, read while it writes (as the fake servers'
// request logs are): every line read is whole, and the lines only grow until all are there.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <chrono>
#include <string>

#include "app/testing/child.h"
#include "tests/testing/appended_lines.h"

namespace rovedizi::tests {
namespace {

TEST(AppendedLines, ALineBeingWrittenIsLeftOutUntilItIsWhole) {
  app::testing::TempDir dir;
  const auto log = dir / "requests.jsonl";
  constexpr int kLines = 2000;
  // Lines over several pages, each appended as the fake servers append theirs.
  const std::string writer =
      "import json, sys\n"
      "for i in range(" +
      std::to_string(kLines) +
      "):\n"
      "    with open(sys.argv[1], 'a') as f:\n"
      "        f.write(json.dumps({'i': i, 'body': 'x' * 20000}) + '\\n')\n";
  app::testing::Child child({"/usr/bin/python3", "-c", writer, log.string()},
                            app::testing::environment_with({}), dir.path());
  std::size_t seen = 0;
  const bool all = app::testing::eventually(
      [&] {
        const auto lines = appended_lines(log);
        EXPECT_GE(lines.size(), seen);
        // The lines before `seen` were whole at the last look.
        for (std::size_t i = seen; i < lines.size(); ++i) {
          boost::system::error_code ec;
          boost::json::parse(lines[i], ec);
          if (ec) {
            ADD_FAILURE() << "a line read unfinished: " << lines[i].size() << " bytes";
            return true;
          }
        }
        seen = lines.size();
        return seen == kLines;
      },
      std::chrono::seconds(120));
  EXPECT_TRUE(all) << seen;
  EXPECT_EQ(child.wait(), 0);
}

}  // namespace
}  // namespace rovedizi::tests
