#include "process/own_executable.h"

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "util/testing/temp_dir.h"

namespace rovedizi::process {
namespace {

namespace fs = std::filesystem;

// A program copied into a folder of its own and started from there, so that the test can
// replace and remove the file it runs from.
class CopiedProgram {
 public:
  CopiedProgram() {
    fs::copy_file("/bin/sleep", path_);
    fs::permissions(path_, fs::perms::owner_all);
    std::string program = path_.string();
    std::string seconds = "300";
    char* argv[] = {program.data(), seconds.data(), nullptr};
    if (::posix_spawn(&pid_, program.c_str(), nullptr, nullptr, argv, environ) != 0)
      throw std::runtime_error("posix_spawn failed");
  }
  CopiedProgram(const CopiedProgram&) = delete;
  CopiedProgram& operator=(const CopiedProgram&) = delete;
  ~CopiedProgram() { end(); }
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = 0;
  }
  fs::path link() const { return fs::path("/proc") / std::to_string(pid_) / "exe"; }
  const fs::path& path() const { return path_; }
  const fs::path& folder() const { return folder_.path(); }

 private:
  util::testing::TempDir folder_;
  fs::path path_ = folder_ / "waiter";
  pid_t pid_ = 0;
};

TEST(OwnExecutable, NamesWhereTheProgramLiesAlsoOnceItsFileIsReplacedOrRemoved) {
  CopiedProgram program;
  const fs::path link = program.link();
  EXPECT_EQ(executable_behind(link), program.path());

  // An update writes the new program beside it and renames it over the running one.
  fs::copy_file("/bin/sleep", program.folder() / "waiter.new");
  fs::rename(program.folder() / "waiter.new", program.path());
  EXPECT_TRUE(fs::read_symlink(link).string().ends_with(" (deleted)")) << fs::read_symlink(link);
  EXPECT_EQ(executable_behind(link), program.path());

  fs::remove(program.path());
  EXPECT_EQ(executable_behind(link), program.path());

  program.end();
  EXPECT_FALSE(executable_behind(link));
}

TEST(OwnExecutable, ReadsThisProcesssOwnLink) {
  const auto own = own_executable();
  ASSERT_TRUE(own);
  EXPECT_TRUE(own->is_absolute()) << *own;
  EXPECT_FALSE(own->string().ends_with(" (deleted)")) << *own;
}

}  // namespace
}  // namespace rovedizi::process
