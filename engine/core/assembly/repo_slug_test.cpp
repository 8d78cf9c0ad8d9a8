#include "engine/core/assembly/repo_slug.h"

#include <gtest/gtest.h>

namespace rovedizi::engine {
namespace {

TEST(RepoSlug, GithubRemoteForms) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {" https://github.com/Owner/Name.git/ ", "Owner/Name"},
      // Copied addresses may carry Unicode spaces (no-break, ideographic) around them.
      {"\u00a0git@github.com:o/n\u3000", "o/n"},
      {"http://github.com/o/n", "o/n"},
      {"git@github.com:MyOrg/My.Repo.git", "MyOrg/My.Repo"},
      {"ssh://git@github.com/o/n", "o/n"},
      {"https://github.com/o/n/extra", std::nullopt},
      {"https://gitlab.com/o/n", std::nullopt},
      {"https://github.com/o n/x", std::nullopt},
      {"https://github.com/o/", std::nullopt},
      {"HTTPS://github.com/o/n", std::nullopt},
      // The owner may hold "." and a leading "/" leaves it empty, unlike the avatar reader's rule.
      {"https://github.com/my.org/n", "my.org/n"},
      {"https://github.com//o/n", std::nullopt},
  };
  for (const auto& [text, slug] : cases) EXPECT_EQ(repo_slug(text), slug) << text;
}

}  // namespace
}  // namespace rovedizi::engine
