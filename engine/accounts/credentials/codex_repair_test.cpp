// The Codex install check of a Cloud runner against stand-ins of an npm install: a `codex`
// whose native part is missing until npm has run, an npm that may be refused for want of
// rights, and a sudo that runs what it is given with those rights.
#include "engine/accounts/credentials/codex_repair.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/asio/io_context.hpp>

#include <fstream>

#include "harness/testing/temp_dir.h"
#include "util/read_file.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::credentials {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

void write_script(const fs::path& path, const std::string& body) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
}

// prefix/bin/codex links to the package's own program, as npm's global installs do.
class CodexRepairTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const fs::path package = prefix_ / "lib/node_modules/@openai/codex";
    fs::create_directories(package / "bin");
    std::ofstream(package / "package.json") << R"({"name":"@openai/codex","version":"0.99.1"})";
    write_script(
        package / "bin/codex",
        "[ -f '" + mark_.string() +
            "' ] && { echo 'codex-cli 0.99.1'; exit 0; }\n"
            "echo 'Error: Missing optional dependency @openai/codex-linux-x64' >&2\nexit 1\n");
    fs::create_directories(prefix_ / "bin");
    fs::create_symlink("../lib/node_modules/@openai/codex/bin/codex", prefix_ / "bin/codex");
    // npm records its arguments; refused while the mode file says so, else it installs.
    write_script(
        npm_,
        "echo \"$*\" >> '" + (dir_.path() / "npm-args").string() +
            "'\n"
            "mode=$(cat '" +
            mode_.string() +
            "' 2>/dev/null)\n"
            "if [ \"$mode\" = eacces ]; then echo 'npm ERR! code EACCES' >&2; exit 243; fi\n"
            "if [ \"$mode\" = fail ]; then echo 'npm ERR! network unreachable' >&2; exit 1; fi\n"
            "touch '" +
            mark_.string() + "'\n");
    // sudo -n true answers; anything else runs with the rights npm lacked.
    write_script(sudo_,
                 "[ \"$1\" = -n ] || exit 2\nshift\n[ \"$1\" = true ] && exit 0\n"
                 "echo \"$*\" >> '" +
                     (dir_.path() / "sudo-args").string() +
                     "'\n"
                     "rm -f '" +
                     mode_.string() + "'\nexec \"$@\"\n");
  }

  CodexRepairPrograms programs(bool with_sudo) {
    CodexRepairPrograms out;
    out.codex = [this] { return std::optional<fs::path>(prefix_ / "bin/codex"); };
    out.npm = [this] { return std::optional<fs::path>(npm_); };
    out.sudo = [this, with_sudo] {
      return with_sudo ? std::optional<fs::path>(sudo_) : std::nullopt;
    };
    return out;
  }
  void check(CodexRepair& repair, CodexRepair::Clock::time_point at) {
    util::testing::run_until_done(io_, repair.check(at));
  }
  std::string npm_args() { return util::read_file(dir_.path() / "npm-args").value_or(""); }
  void set_mode(const std::string& mode) { std::ofstream(mode_) << mode; }

  harness::testing::TempDir dir_;
  boost::asio::io_context io_;
  fs::path prefix_ = dir_.path() / "prefix";
  fs::path mark_ = dir_.path() / "native-installed";
  fs::path mode_ = dir_.path() / "npm-mode";
  fs::path npm_ = dir_.path() / "tools/npm";
  fs::path sudo_ = dir_.path() / "tools/sudo";
};

TEST_F(CodexRepairTest, AMissingNativeProgramIsReinstalledThroughSudoWhenNpmLacksTheRights) {
  set_mode("eacces");
  CodexRepair repair(io_.get_executor(), programs(true));
  const auto now = CodexRepair::Clock::now();
  check(repair, now);
  EXPECT_EQ(repair.state(), CodexRepair::State::Done);
  const std::string install = "install -g --prefix " + fs::canonical(prefix_).string() +
                              " --include=optional --no-audit --no-fund @openai/codex@0.99.1\n";
  EXPECT_EQ(npm_args(), install + install);  // refused, then through sudo
  EXPECT_EQ(util::read_file(dir_.path() / "sudo-args").value_or(""), npm_.string() + " " + install);
  ASSERT_TRUE(fs::exists(mark_));
  // Once repaired it is not checked again for the engine's life.
  fs::remove(mark_);
  check(repair, now + 1h);
  EXPECT_EQ(npm_args(), install + install);
}

TEST_F(CodexRepairTest, AFailedRepairIsTriedAgainOnlyTenMinutesLater) {
  set_mode("fail");
  CodexRepair repair(io_.get_executor(), programs(false));
  const auto now = CodexRepair::Clock::now();
  check(repair, now);
  EXPECT_EQ(repair.state(), CodexRepair::State::FailedAt);
  auto runs = [&] {
    const std::string args = npm_args();
    return std::count(args.begin(), args.end(), '\n');
  };
  EXPECT_EQ(runs(), 1);
  check(repair, now + 599s);
  EXPECT_EQ(runs(), 1);
  set_mode("install");
  check(repair, now + 600s);
  EXPECT_EQ(runs(), 2);
  EXPECT_EQ(repair.state(), CodexRepair::State::Done);
}

TEST_F(CodexRepairTest, AHealthyOrMissingProgramNeedsNoNpm) {
  std::ofstream(mark_).flush();
  CodexRepair healthy(io_.get_executor(), programs(true));
  check(healthy, CodexRepair::Clock::now());
  EXPECT_EQ(healthy.state(), CodexRepair::State::Done);
  CodexRepairPrograms none = programs(true);
  none.codex = [] { return std::optional<fs::path>(); };
  fs::remove(mark_);
  CodexRepair missing(io_.get_executor(), none);
  check(missing, CodexRepair::Clock::now());
  EXPECT_EQ(missing.state(), CodexRepair::State::Done);
  EXPECT_EQ(npm_args(), "");
}

// Each way a reinstall can fail keeps what failed and writes the warning's words from it.
TEST(ReinstallFailureText, EachCaseWritesItsWords) {
  namespace npm_repair = harness::install::npm_repair;
  using Case = ReinstallFailure::Case;
  const std::string package = "@openai/codex@0.99.1";
  const npm_repair::RunFailure timed_out{npm_repair::RunFailure::Kind::TimedOut, "/usr/bin/npm"};
  const npm_repair::probe::Failed hung{npm_repair::probe::Failed::Kind::TimedOut, {}};
  const struct {
    ReinstallFailure failure;
    std::string text;
  } rows[] = {
      {{Case::InstallFailed, package, npm_repair::RunOutput{243, "", "npm ERR! code EACCES\n"}},
       "reinstalling @openai/codex@0.99.1 failed: npm ERR! code EACCES"},
      {{Case::InstallFailed, package, npm_repair::RunOutput{1, "added 0 packages\n", ""}},
       "reinstalling @openai/codex@0.99.1 failed: added 0 packages"},
      {{Case::InstallFailed, package, npm_repair::RunOutput{1, "", ""}},
       "reinstalling @openai/codex@0.99.1 failed: npm exited with status 1"},
      {{Case::InstallFailed, package, timed_out},
       "reinstalling @openai/codex@0.99.1 failed: /usr/bin/npm timed out"},
      {{Case::StillNoNative, package}, "@openai/codex@0.99.1 still has no native binary"},
      {{Case::StillCannotStart, package, {}, hung},
       "Codex still can't start: `codex --version` timed out"},
  };
  for (const auto& row : rows) EXPECT_EQ(to_string(row.failure), row.text);
}

}  // namespace
}  // namespace rovedizi::credentials
