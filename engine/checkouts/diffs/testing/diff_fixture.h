#pragma once

// Test helpers of the diff code: real repositories in temp folders and a way to run one diff
// coroutine to its end.

#include <chrono>
#include <exception>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/checkouts/repos/testing/git_fixture.h"

namespace rovedizi::diff_sync::testing {

inline void write_file(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

inline std::string read_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A repository at `dir` with one commit holding a.txt ("one\ntwo\n") and old.txt.
inline void seed_repo(const std::filesystem::path& dir) {
  repos::testing::init_repo(dir);
  write_file(dir / "a.txt", "one\ntwo\n");
  write_file(dir / "old.txt", "alpha\nbeta\ngamma\n");
  repos::testing::git(dir, {"add", "-A"});
  repos::testing::git(dir, {"commit", "-q", "-m", "seed"});
}

// Runs `io` until `task` ends, however much other work stays on it (the service's own tasks
// keep the context busy for ever); the task's exception is rethrown from the run.
inline void finish(boost::asio::io_context& io, boost::asio::awaitable<void> task) {
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&](std::exception_ptr e) {
    if (e) std::rethrow_exception(e);
    done = true;
  });
  while (!done) {
    if (io.stopped()) io.restart();
    io.run_one_for(std::chrono::milliseconds(10));
  }
}

}  // namespace rovedizi::diff_sync::testing
