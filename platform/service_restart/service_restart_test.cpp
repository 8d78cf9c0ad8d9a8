// The restart through systemd's user manager, against a stand-in `systemctl` first on PATH that
// records its arguments, with the cgroup file and the unit's variables given by each case.
#include "platform/service_restart/service_restart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "util/testing/temp_dir.h"

namespace rovedizi::platform {
namespace {

namespace fs = std::filesystem;

class ServiceRestart : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* path = std::getenv("PATH");
    old_path_ = path ? path : "";
    fs::create_directories(dir_ / "bin");
    ::setenv("PATH", ((dir_ / "bin").string() + ":" + old_path_).c_str(), 1);
    stand_in(0, "");
  }
  void TearDown() override { ::setenv("PATH", old_path_.c_str(), 1); }

  // The stand-in systemctl: writes each argument on a line of its own, then exits with `code`
  // after printing `error` on standard error.
  void stand_in(int code, const std::string& error) {
    // Both the path of the record and the error text go between single quotes in the script, so
    // neither may contain one. The stream is a temporary and closes at the end of its statement,
    // so the script is complete before it is made executable. Each run overwrites the record,
    // which therefore holds the last call only.
    const fs::path program = dir_ / "bin" / "systemctl";
    std::ofstream(program) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << calls().string()
                           << "'\nprintf '%s' '" << error << "' >&2\nexit " << code << "\n";
    ::chmod(program.c_str(), 0755);
  }
  fs::path calls() const { return dir_ / "calls.txt"; }
  // A missing record reads as empty text, so a test that must show systemctl never ran checks for
  // the file itself.
  std::string recorded() const {
    std::ifstream in(calls());
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // Describes a process its unit started directly: an invocation id and this process's own pid. A
  // test then removes or changes the one piece it is about. Every call rewrites the same cgroup
  // file, so an earlier context sees the newest text as well.
  ServiceContext context(const std::string& cgroup) const {
    std::ofstream(dir_ / "cgroup") << cgroup;
    ServiceContext c;
    c.invocation_id = "0123456789abcdef0123456789abcdef";
    c.exec_pid = std::to_string(::getpid());
    c.cgroup_file = dir_ / "cgroup";
    return c;
  }

  // Must be declared before dir_, whose initializer reads its path.
  util::testing::TempDir tmp_;
  fs::path dir_ = tmp_.path();
  std::string old_path_;
};

constexpr const char* kUnit =
    "0::/user.slice/user-1000.slice/user@1000.service/app.slice/rovedizi-engine.service\n";

TEST_F(ServiceRestart, RestartsTheUserUnitThatRunsTheEngine) {
  struct Case {
    const char* name;
    std::string cgroup;
    std::string unit;
  };
  // The sub-cgroup case expects the first service below the manager, not the last component. The
  // hybrid case also holds the line "0::/", which names no unit, so the search has to go on to the
  // "name=systemd" line.
  const Case cases[] = {
      {"unified hierarchy", kUnit, "rovedizi-engine.service"},
      {"a sub-cgroup of the unit",
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/"
       "rovedizi-engine.service/worker\n",
       "rovedizi-engine.service"},
      {"systemd's own hierarchy of a hybrid layout",
       "12:cpu,cpuacct:/user.slice\n1:name=systemd:/user.slice/user-1000.slice/"
       "user@1000.service/rovedizi@main.service\n0::/\n",
       "rovedizi@main.service"},
  };
  for (const auto& c : cases) {
    // Without this, the record of the previous case could satisfy the check when systemctl was not
    // run.
    fs::remove(calls());
    EXPECT_TRUE(restart_app_service("com.rovedizi.app", context(c.cgroup))) << c.name;
    // One argument per line, so the comparison also shows that the service label is not passed on.
    EXPECT_EQ(recorded(), "--user\n--no-block\nrestart\n--\n" + c.unit + "\n") << c.name;
  }
}

TEST_F(ServiceRestart, AnEngineNoUserUnitRunsKeepsTheRefusal) {
  struct Case {
    const char* name;
    std::string cgroup;
    // Both flags default to true, so a case that leaves them out is refused because of its cgroup
    // text alone.
    bool invocation = true;
    bool own_pid = true;
  };
  const Case cases[] = {
      {"no invocation id", kUnit, false},
      {"a descendant of the unit's process", kUnit, true, false},
      {"a system unit", "0::/system.slice/rovedizi-engine.service\n"},
      {"the user manager itself", "0::/user.slice/user-1000.slice/user@1000.service/init.scope\n"},
      {"an application scope",
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/app-term-1.scope\n"},
      {"a unit name that reads as an option",
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/--kill.service\n"},
      {"a unit name with a space",
       "0::/user.slice/user-1000.slice/user@1000.service/app.slice/a b.service\n"},
      {"no cgroup line systemd keeps", "3:memory:/user.slice/user@1000.service/x.service\n"},
  };
  for (const auto& c : cases) {
    fs::remove(calls());
    ServiceContext given = context(c.cgroup);
    if (!c.invocation) given.invocation_id.reset();
    // Stands for a unit whose started process is another one, from which this process merely
    // inherited the variables.
    if (!c.own_pid) given.exec_pid = std::to_string(::getpid() + 1);
    auto restarted = restart_app_service("com.rovedizi.app", given);
    // Stops the test here because error() may not be read from a result that holds a value.
    ASSERT_FALSE(restarted) << c.name;
    EXPECT_EQ(restarted.error().kind, ServiceRestartError::Kind::Unavailable) << c.name;
    EXPECT_EQ(to_string(restarted.error()), kServiceRestartUnavailable) << c.name;
    EXPECT_FALSE(fs::exists(calls())) << c.name << ": systemctl ran";
  }
  // The file named next is never written, so reading it fails, and that ends in the same refusal.
  ServiceContext unreadable = context(kUnit);
  unreadable.cgroup_file = dir_ / "missing";
  EXPECT_EQ(to_string(restart_app_service("com.rovedizi.app", unreadable).error()),
            kServiceRestartUnavailable);
  // Without SYSTEMD_EXEC_PID (systemd before 248) the invocation id and the cgroup decide.
  ServiceContext older = context(kUnit);
  older.exec_pid.reset();
  EXPECT_TRUE(restart_app_service("com.rovedizi.app", older));
}

TEST_F(ServiceRestart, AFailedSystemctlNamesTheCommandItsStatusAndItsErrors) {
  stand_in(1, "Failed to connect to bus: No medium found");
  auto restarted = restart_app_service("com.rovedizi.app", context(kUnit));
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().kind, ServiceRestartError::Kind::Failed);
  EXPECT_EQ(to_string(restarted.error()),
            "systemctl --user --no-block restart -- rovedizi-engine.service failed (exit status: "
            "1): Failed to connect to bus: No medium found");
}

// The letter "é" is two bytes outside ASCII. The view over "a\0.service" gives its length, 1 + 1 +
// 8 = 10, because otherwise it would end at the NUL and test only "a".
TEST(ServiceUnitName, PlainNamesOnly) {
  const std::pair<std::string_view, bool> cases[] = {
      {"rovedizi.service", true}, {"rovedizi@a:b_c\\x2d.service", true},
      {".service", false},        {"rovedizi.scope", false},
      {"-x.service", false},      {".hidden.service", false},
      {"a/b.service", false},     {"a b.service", false},
      {"é.service", false},       {std::string_view("a\0.service", 10), false},
  };
  for (const auto& [unit, plain] : cases) EXPECT_EQ(plain_unit_name(unit), plain) << unit;
  // ".service" is 8 bytes, so 248 + 8 = 256 is one over the limit and 247 + 8 = 255 just fits.
  EXPECT_FALSE(plain_unit_name(std::string(248, 'a') + ".service"));
  EXPECT_TRUE(plain_unit_name(std::string(247, 'a') + ".service"));
}

}  // namespace
}  // namespace rovedizi::platform
