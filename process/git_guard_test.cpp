// What a repository's own configuration is overridden with, read from git's listing of the
// keys that name programs.

#include "process/git_guard.h"

#include <gtest/gtest.h>

namespace rovedizi::process {
namespace {

struct Line {
  const char* scope;
  const char* key;
  const char* value;  // null: a key written without "= value"
};

std::string listing(const std::vector<Line>& lines) {
  std::string out;
  for (const auto& line : lines) {
    out += line.scope;
    out += '\0';
    out += line.key;
    if (line.value) {
      out += '\n';
      out += line.value;
    }
    out += '\0';
  }
  return out;
}

struct Case {
  const char* what;
  std::vector<Line> lines;
  std::vector<GitSetting> want;
  bool upload_pack = false;
  bool receive_pack = false;
};

TEST(RepositoryOverrides, PutTheRepositorysProgramsBackToTheUsersOwn) {
  const std::vector<Case> cases = {
      {"the user's own settings only",
       {{"global", "filter.lfs.clean", "git-lfs clean"},
        {"system", "credential.helper", "cache"},
        {"global", "core.sshcommand", "ssh -i key"}},
       {}},
      {"a driver of the repository's",
       {{"local", "filter.evil.clean", "x"}, {"local", "filter.evil.required", nullptr}},
       {{"filter.evil.clean", ""},
        {"filter.evil.smudge", ""},
        {"filter.evil.process", ""},
        {"filter.evil.required", "false"}}},
      {"a driver the user also has",
       {{"global", "filter.lfs.clean", "git-lfs clean -- %f"},
        {"global", "filter.lfs.required", nullptr},
        {"local", "filter.lfs.clean", "x"},
        {"worktree", "filter.lfs.process", "y"}},
       {{"filter.lfs.clean", "git-lfs clean -- %f"},
        {"filter.lfs.smudge", ""},
        {"filter.lfs.process", ""},
        {"filter.lfs.required", "true"}}},
      {"a driver named with dots and \"=\"",
       {{"local", "filter.a.b=c.smudge", "x"}},
       {{"filter.a.b=c.clean", ""},
        {"filter.a.b=c.smudge", ""},
        {"filter.a.b=c.process", ""},
        {"filter.a.b=c.required", "false"}}},
      {"remote programs",
       {{"global", "core.sshcommand", "ssh -i key"},
        {"local", "core.sshcommand", "x"},
        {"local", "remote.origin.uploadpack", "x"},
        {"local", "remote.Up.Stream.receivepack", "x"}},
       {{"core.sshcommand", "ssh -i key"}},
       true,
       true},
      {"an ssh command of the repository's only",
       {{"local", "core.sshcommand", "x"}},
       {{"core.sshcommand", "ssh"}}},
      {"credential helpers",
       {{"system", "credential.https://example.com.helper", "store"},
        {"local", "credential.helper", "x"},
        {"global", "credential.helper", "cache"},
        {"local", "credential.https://example.com.helper", "y"}},
       {{"credential.helper", ""},
        {"credential.https://example.com.helper", "store"},
        {"credential.helper", "cache"}}},
  };
  for (const auto& c : cases) {
    const RepositoryOverrides overrides = repository_overrides(listing(c.lines));
    EXPECT_EQ(overrides.settings, c.want) << c.what;
    EXPECT_EQ(overrides.upload_pack, c.upload_pack) << c.what;
    EXPECT_EQ(overrides.receive_pack, c.receive_pack) << c.what;
  }
}

TEST(RepositoryOverrides, AnEmptyListingOverridesNothing) {
  const RepositoryOverrides overrides = repository_overrides("");
  EXPECT_TRUE(overrides.settings.empty());
  EXPECT_FALSE(overrides.upload_pack || overrides.receive_pack);
}

}  // namespace
}  // namespace rovedizi::process
