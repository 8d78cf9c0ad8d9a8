#include "engine/checkouts/repos/names.h"

#include <gtest/gtest.h>

#include "engine/checkouts/repos/remote_address.h"

namespace rovedizi::repos {
namespace {

TEST(TitleBranchNameTest, Table) {
  struct Case {
    std::string title;
    std::string branch;
  };
  const Case cases[] = {
      {"Add dark mode!", "rovedizi/add-dark-mode"},
      {"Don't panic", "rovedizi/dont-panic"},
      {"  \"Quoted\" `code` ", "rovedizi/quoted-code"},
      {"!!! ???", "rovedizi/update"},
      {"\xC3\xA9t\xC3\xA9", "rovedizi/t"},
      {"\xE6\x97\xA5\xE6\x9C\xAC", "rovedizi/update"},
      {"", "rovedizi/update"},
      // 47 letters, then a space: the cut at 48 bytes leaves a hyphen that is removed.
      {std::string(47, 'a') + " bcd", "rovedizi/" + std::string(47, 'a')},
      {std::string(60, 'x'), "rovedizi/" + std::string(48, 'x')},
      {"-- Fix: 2 bugs --", "rovedizi/fix-2-bugs"},
  };
  for (const auto& c : cases) EXPECT_EQ(title_branch_name(c.title), c.branch) << c.title;
}

TEST(AbsolutePathTest, AbsoluteUnchangedRelativeJoined) {
  EXPECT_EQ(absolute_path("/a/b"), std::filesystem::path("/a/b"));
  EXPECT_EQ(absolute_path("x/y"), std::filesystem::current_path() / "x/y");
}

TEST(LastComponentTest, Table) {
  EXPECT_EQ(last_component_or("/a/repo", "repo"), "repo");
  EXPECT_EQ(last_component_or("/a/proj/", "repo"), "proj");
  EXPECT_EQ(last_component_or("/a/proj/.", "repo"), "proj");
  EXPECT_EQ(last_component_or("/", "repo"), "repo");
  EXPECT_EQ(last_component_or("/a/..", "repo"), "repo");
  EXPECT_EQ(last_component_or("", "repo"), "repo");
}

TEST(ParseGithubRemoteTest, Table) {
  struct Case {
    std::string address;
    std::optional<RemoteRef> expected;
  };
  const Case cases[] = {
      {"git@GitHub.COM:Owner/Repo.git", RemoteRef{"github.com", "Owner", "Repo"}},
      {"  https://github.com/o/r  ", RemoteRef{"github.com", "o", "r"}},
      {"ssh://git@host.example:2222/o/r.git", RemoteRef{"host.example", "o", "r"}},
      {"https://user:pw@Host:8443/o/r/", RemoteRef{"host", "o", "r"}},
      {"HTTP://h/o/.git.git", RemoteRef{"h", "o", ".git"}},
      {"h:o/.git", RemoteRef{"h", "o", ".git"}},
      {"file:///tmp/o/r", std::nullopt},
      {"https://h/a/b/c", std::nullopt},
      {"h:/o/r", std::nullopt},
      {"https://h/o r", std::nullopt},
      {"https://h", std::nullopt},
      {"a/b:o/r", std::nullopt},
      {"@:o/r", std::nullopt},
      {"/local/path", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_github_remote(c.address), c.expected) << c.address;
}

TEST(GithubOwnerRepoTest, Table) {
  struct Case {
    std::string address;
    std::optional<OwnerRepo> expected;
  };
  const Case cases[] = {
      {"https://github.com/octo/hello.world.git", OwnerRepo{"octo", "hello.world"}},
      {"git@github.com:my_org/my-repo", OwnerRepo{"my_org", "my-repo"}},
      {"ssh://git@github.com/o/r/", OwnerRepo{"o", "r"}},
      {"http://github.com/o/r", OwnerRepo{"o", "r"}},
      {"https://github.com/o.x/r", std::nullopt},
      {"https://GitHub.com/o/r", std::nullopt},
      {"https://gitlab.com/o/r", std::nullopt},
      {"git@gitlab.com:o/r.git", std::nullopt},
      {"https://github.com/o", std::nullopt},
      {"https://github.com/o/r/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(github_owner_repo(c.address), c.expected) << c.address;
}

TEST(RemoteIdentityTest, SameRepositoryByAnyForm) {
  const std::string base = remote_identity("https://github.com/Octo/Hello");
  EXPECT_EQ(base, "github.com/octo/hello");
  EXPECT_EQ(remote_identity("git@github.com:octo/hello.git"), base);
  EXPECT_EQ(remote_identity("https://github.com/OCTO/hello.git/"), base);
  EXPECT_EQ(remote_identity("file:///srv/Repos/x.git/"), "/srv/repos/x");
  EXPECT_EQ(remote_identity("/srv/repos/x.git"), "/srv/repos/x");
  EXPECT_EQ(remote_identity("ssh://me@host.example/a/b/c"), "host.example/a/b/c");
}

}  // namespace
}  // namespace rovedizi::repos
