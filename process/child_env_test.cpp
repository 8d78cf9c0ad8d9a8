#include "process/child_env.h"

#include <gtest/gtest.h>

#include <map>

#include "process/spawn.h"

namespace rovedizi::process {
namespace {

using Strings = std::vector<std::string>;

TEST(ChildPath, EntriesTable) {
  struct Case {
    Strings dirs;
    std::optional<std::string> engine;
    std::optional<std::string> login;
    Strings expected;
  } cases[] = {
      {{"/opt/tools/bin"},
       "/usr/bin:/bin:/usr/sbin:/sbin",
       "/opt/homebrew/bin:/usr/bin",
       {"/opt/tools/bin", "/opt/homebrew/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}},
      {{"/opt/tools/bin"},
       "/Users/me/bin:/usr/bin",
       "/opt/homebrew/bin:/usr/bin",
       {"/opt/tools/bin", "/Users/me/bin", "/usr/bin", "/opt/homebrew/bin"}},
      {{}, std::nullopt, "/opt/homebrew/bin:/usr/bin", {"/opt/homebrew/bin", "/usr/bin"}},
      {{},
       "/var/run/com.apple.security.cryptexd/x/bin:/usr/bin",
       "/opt/h",
       {"/opt/h", "/var/run/com.apple.security.cryptexd/x/bin", "/usr/bin"}},
      {{},
       "/home/u/bin:/usr/local/bin/",
       "/usr/local/bin::/usr//local/./bin",
       {"/home/u/bin", "/usr/local/bin/"}},
      {{"/opt/homebrew/bin"},
       "/usr/bin:/bin:/usr/sbin:/sbin",
       "/opt/homebrew/bin:/usr/local/bin:/usr/bin",
       {"/opt/homebrew/bin", "/usr/local/bin", "/usr/bin", "/bin", "/usr/sbin", "/sbin"}},
      // A relative entry's leading "." counts: the current folder is an entry, and "./bin" is
      // not "bin"; a "." further in does not count.
      {{},
       "/home/u/bin:.:./bin:bin:./:bin/./:.//bin",
       std::nullopt,
       {"/home/u/bin", ".", "./bin", "bin"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(path_entries(c.dirs, c.engine, c.login), c.expected) << c.engine.value_or("(unset)");
  }
  EXPECT_TRUE(is_system_path(std::nullopt));
  EXPECT_TRUE(is_system_path("/usr/bin/::/bin"));
  EXPECT_FALSE(is_system_path("/usr/bin:/home/u/bin"));
}

TEST(ChildEnv, AdditionsTable) {
  using Vars = std::vector<std::pair<std::string, std::string>>;
  struct Case {
    Vars login;
    std::map<std::string, std::string> engine;
    Vars expected;
  } cases[] = {
      {{}, {{"LANG", "C.UTF-8"}}, {}},
      {{{"LANG", "de_DE.UTF-8"}}, {}, {{"LANG", "de_DE.UTF-8"}}},
      {{}, {}, {{"LC_CTYPE", "en_US.UTF-8"}}},
      {{{"SSH_AUTH_SOCK", "/tmp/agent"}},
       {{"SSH_AUTH_SOCK", ""}, {"LC_ALL", "C"}},
       {{"SSH_AUTH_SOCK", "/tmp/agent"}}},
      {{{"SSH_AUTH_SOCK", "/tmp/agent"}}, {{"SSH_AUTH_SOCK", "/mine"}, {"LANG", "C"}}, {}},
  };
  for (const auto& c : cases) {
    auto lookup = [&](const std::string& name) -> std::optional<std::string> {
      auto it = c.engine.find(name);
      if (it == c.engine.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(child_env_additions(c.login, lookup), c.expected);
  }
}

TEST(ChildEnv, CommandChangesWinAndIsolationRemovesSessionVariables) {
  ::setenv("CLAUDECODE", "1", 1);
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  ChildCommand command("/opt/my:tools/bin/agent");
  command.remove_env("SSH_AUTH_SOCK");
  command.set_env("LC_CTYPE", "C");
  isolate_command(command);
  child_path(command, std::filesystem::path(command.program));
  EXPECT_TRUE(command.new_process_group);
  EXPECT_FALSE(command.has_env_change("PATH"));  // the program's folder holds ":"
  auto env = child_environment(command);
  auto has = [&](const std::string& entry) {
    return std::find(env.begin(), env.end(), entry) != env.end();
  };
  EXPECT_TRUE(has("LC_CTYPE=C"));
  for (const auto& e : env) {
    EXPECT_FALSE(e.starts_with("CLAUDECODE=")) << e;
    EXPECT_FALSE(e.starts_with("SSH_AUTH_SOCK=")) << e;
  }
  ChildCommand plain("/opt/tools/bin/agent");
  child_path(plain, std::filesystem::path(plain.program));
  ASSERT_TRUE(plain.has_env_change("PATH"));
  EXPECT_TRUE((*plain.env_change("PATH"))->starts_with("/opt/tools/bin"));
  set_temp_dirs(plain, "/t");
  EXPECT_EQ(**plain.env_change("TMPDIR"), "/t");
  ::unsetenv("CLAUDECODE");
}

}  // namespace
}  // namespace rovedizi::process
