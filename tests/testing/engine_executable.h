#pragma once

// The engine executable the end-to-end tests run: a hard link, in the tests' work folder beside
// the build's output, to the engine the build made. The linker replaces its output by removing
// it first and writing the new file under another name, so the build's path is missing while
// another build links the engine: a spawn then fails, and a running engine's look at its own
// executable (which stops an engine whose application is gone) finds it gone. The link is
// replaced by renaming a new link over it, so its path is never missing; each test process
// points it at the engine built last, and an engine keeps running the file it started from.

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>

#include "util/testing/eventually.h"

namespace rovedizi::tests {

// Points `link` at `built`, unless it already is: a new link beside it renamed over it. Waits
// while `built` is missing (another build is linking it). Returns `link`.
inline std::filesystem::path linked_executable(const std::filesystem::path& built,
                                               const std::filesystem::path& link) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(link.parent_path(), ec);
  const fs::path next = link.string() + "." + std::to_string(::getpid());
  const bool linked = util::testing::eventually(
      [&] {
        if (fs::equivalent(built, link, ec)) return true;
        fs::remove(next, ec);
        fs::create_hard_link(built, next, ec);
        if (!ec) fs::rename(next, link, ec);
        // A rename onto a link of the same file (another test process linked it meanwhile)
        // leaves both names.
        std::error_code left;
        fs::remove(next, left);
        // Only a missing engine is waited for; any other failure is the answer.
        return ec != std::errc::no_such_file_or_directory;
      },
      std::chrono::seconds(300));
  if (!linked || ec)
    throw std::runtime_error("cannot link " + link.string() + " to " + built.string() + ": " +
                             ec.message());
  return link;
}

// The engine this test process runs, linked once at its first use; ROVEDIZI_TEST_ENGINE names
// another engine to run as it is (a driver that runs a Release build, say).
inline const std::string& engine_executable() {
  static const std::string path = [] {
    if (const char* given = std::getenv("ROVEDIZI_TEST_ENGINE"); given && *given)
      return std::string(given);
    const std::filesystem::path built = ROVEDIZI_ENGINE_BUILT;
    return linked_executable(
               built, std::filesystem::path(ROVEDIZI_E2E_WORK_DIR) / "engine" / built.filename())
        .string();
  }();
  return path;
}

}  // namespace rovedizi::tests
