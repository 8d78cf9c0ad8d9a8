#pragma once

// Test kit for the repositories layer: temporary folders, real git repositories built with the
// runner under test, and a one-call way to run a coroutine to its end.

#include <stdlib.h>

#include <filesystem>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/checkouts/repos/git_command.h"
#include "harness/testing/temp_dir.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::repos::testing {

// Runs `task` on a fresh io_context until it is done.
template <class T>
T run(boost::asio::awaitable<T> task) {
  boost::asio::io_context io;
  return util::testing::run_until_done(io, std::move(task));
}

// Keeps git away from the user's configuration and gives commits a fixed identity.
inline void isolate_git_env() {
  ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  ::setenv("GIT_AUTHOR_NAME", "Ada Tester", 1);
  ::setenv("GIT_AUTHOR_EMAIL", "ada@example.com", 1);
  ::setenv("GIT_COMMITTER_NAME", "Ada Tester", 1);
  ::setenv("GIT_COMMITTER_EMAIL", "ada@example.com", 1);
  ::setenv("GIT_TERMINAL_PROMPT", "0", 1);
}

// Sets PATH for one test and restores it when it leaves scope.
class PathGuard {
 public:
  explicit PathGuard(const std::string& value) {
    if (const char* old = ::getenv("PATH")) saved_ = old;
    ::setenv("PATH", value.c_str(), 1);
  }
  ~PathGuard() { ::setenv("PATH", saved_.c_str(), 1); }
  PathGuard(const PathGuard&) = delete;
  PathGuard& operator=(const PathGuard&) = delete;

 private:
  std::string saved_;
};

// Temporary folders (with `script` for fake programs) come from the harness kit.
using harness::testing::TempDir;

// Runs git in `dir` and answers its trimmed output; a failure throws with git's text.
inline std::string git(const std::filesystem::path& dir, std::vector<std::string> args) {
  auto out = run(run_git(std::move(args), dir));
  if (!out) throw std::runtime_error(engine::to_string(out.error()));
  return *out;
}

// A new repository on branch main at `dir` (created with its parents).
inline void init_repo(const std::filesystem::path& dir) {
  std::filesystem::create_directories(dir);
  git(dir, {"init", "-q", "-b", "main"});
}

// One commit with `subject` that adds or changes the file `file`.
inline std::string commit(const std::filesystem::path& dir, const std::string& subject,
                          const std::string& file = "file.txt") {
  std::filesystem::path path = dir / file;
  std::filesystem::create_directories(path.parent_path());
  {
    FILE* f = std::fopen(path.c_str(), "a");
    std::fputs((subject + "\n").c_str(), f);
    std::fclose(f);
  }
  git(dir, {"add", "--", file});
  git(dir, {"commit", "-q", "-m", subject});
  return git(dir, {"rev-parse", "HEAD"});
}

// `count` commits on `branch` of the repository at `dir` (created with `git init` when missing),
// made in one `git fast-import` run: commit i changes file.txt and has the subject "commit i",
// one second after the one before. Fast enough for thousands of commits.
inline void fast_import_linear(const std::filesystem::path& dir, int count,
                               const std::string& branch = "main") {
  if (!std::filesystem::exists(dir / ".git")) init_repo(dir);
  std::filesystem::path stream = dir / ".git" / "fast-import-input";
  {
    FILE* f = std::fopen(stream.c_str(), "w");
    for (int i = 1; i <= count; ++i) {
      std::string message = "commit " + std::to_string(i);
      std::string content = "line " + std::to_string(i) + "\n";
      std::fprintf(f, "commit refs/heads/%s\nmark :%d\n", branch.c_str(), i);
      std::fprintf(f, "author Ada Tester <ada@example.com> %d +0200\n", 1700000000 + i);
      std::fprintf(f, "committer Ada Tester <ada@example.com> %d +0200\n", 1700000000 + i);
      std::fprintf(f, "data %zu\n%s\n", message.size(), message.c_str());
      if (i > 1) std::fprintf(f, "from :%d\n", i - 1);
      std::fprintf(f, "M 100644 inline file.txt\ndata %zu\n%s\n", content.size(), content.c_str());
    }
    std::fclose(f);
  }
  // fast-import reads its standard input, which the runner ties to the null device; a shell
  // redirect hands it the stream.
  git(dir, {"-c", "alias.import-stream=!git fast-import --quiet < .git/fast-import-input",
            "import-stream"});
  std::filesystem::remove(stream);
  git(dir, {"checkout", "-q", "-f", branch});
}

}  // namespace rovedizi::repos::testing
