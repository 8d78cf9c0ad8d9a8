#pragma once

// The git commands engine-process tests set repositories up with and read them back by: the
// test's own git, never the engine's.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/testing/child.h"

namespace rovedizi::tests {

// Runs git in `folder` with `args` (shell words) and a fixed identity; a failure fails the test.
inline void git_in(const std::filesystem::path& folder, const std::string& args) {
  const std::string line = "git -C '" + folder.string() + "' -c user.email=a@b -c user.name=a " +
                           args + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(line.c_str()), 0) << line;
}

// What git prints in `folder` for `args`, through a file in `scratch`; "failed: ..." when it
// fails.
inline std::string git_output(const std::filesystem::path& scratch,
                              const std::filesystem::path& folder, const std::string& args) {
  const std::filesystem::path out = scratch / "git.out";
  const std::string line =
      "git -C '" + folder.string() + "' " + args + " > '" + out.string() + "' 2>&1";
  if (std::system(line.c_str()) != 0) return "failed: " + line;
  return app::testing::read_file(out);
}

}  // namespace rovedizi::tests
