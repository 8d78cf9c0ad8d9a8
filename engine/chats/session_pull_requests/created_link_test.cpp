// The created-pull-request link through the real gh against the fake GitHub: gh's view of the
// branch checked out in a real repository whose origin is on GitHub.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <cstdlib>

#include "engine/chats/session_pull_requests/created_link.h"
#include "engine/checkouts/repos/testing/git_fixture.h"
#include "engine/checkouts/source_control/pr_view.h"
#include "store/testing/temp_store.h"
#include "tests/github_fake/fake_github.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::session_pull_requests {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using testing::GithubRequest;
using testing::GithubResponse;

TEST(PullRequestView, ReadsTheSummaryAndRefusesOddAnswers) {
  // A complete answer that parses. Each case below changes one part of it, so a refusal can come
  // from that part alone.
  const std::string good =
      R"({"number":7,"title":"T","url":"https://github.com/Octo/Repo/pull/7","state":"MERGED",)"
      R"("baseRefName":"main","headRefName":"f","updatedAt":"2024-05-01T09:30:00Z",)"
      R"("isCrossRepository":false,"headRepositoryOwner":null})";
  auto viewed = source_control::read_pr_view(good);
  ASSERT_TRUE(viewed);
  EXPECT_EQ(viewed->summary.url, "https://github.com/Octo/Repo/pull/7");
  EXPECT_EQ(viewed->summary.state, registry::pull_requests::ChangeRequestState::Merged);
  EXPECT_EQ(viewed->summary.provider, "github");
  // Each row is a text to find and its replacement. Refused are number zero, an unknown state, a
  // title of blanks, an empty head branch, an address that is not http or https, a missing
  // isCrossRepository, and an owner object whose login is absent or not a string. A null owner is
  // accepted, as the good answer shows.
  for (const auto& [from, to] : std::vector<std::pair<std::string, std::string>>{
           {R"("number":7)", R"("number":0)"},
           {R"("state":"MERGED")", R"("state":"DRAFT")"},
           {R"("title":"T")", R"("title":"  ")"},
           {R"("headRefName":"f")", R"("headRefName":"")"},
           {R"(https://github.com)", R"(ftp://github.com)"},
           {R"(,"isCrossRepository":false)", ""},
           {R"("headRepositoryOwner":null)", R"("headRepositoryOwner":{})"},
           {R"("headRepositoryOwner":null)", R"("headRepositoryOwner":{"login":7})"}}) {
    std::string bad = good;
    // The text to find must occur in the good answer: for a miss, find returns npos and replace
    // throws.
    bad.replace(bad.find(from), from.size(), to);
    EXPECT_FALSE(source_control::read_pr_view(bad)) << bad;
  }
  // The address is kept as a web browser writes it.
  for (const auto& [given, kept] : std::vector<std::pair<std::string, std::string>>{
           {"HTTPS://GitHub.COM:443/Octo/Repo/pull/7", "https://github.com/Octo/Repo/pull/7"},
           {" http://github.com:80", "http://github.com/"},
           {"https://github.com:8443/a", "https://github.com:8443/a"},
           {"https://github.com/a?b=1#c", "https://github.com/a?b=1#c"}}) {
    std::string text = good;
    const std::string from = "https://github.com/Octo/Repo/pull/7";
    text.replace(text.find(from), from.size(), given);
    auto read = source_control::read_pr_view(text);
    ASSERT_TRUE(read) << given;
    EXPECT_EQ(read->summary.url, kept);
  }
  std::string owned = good;
  // The owner is the only null in the answer, so the first match is the right one. The extra id
  // field must not get in the way of reading the login.
  owned.replace(owned.find("null"), 4, R"({"login":"octo","id":"x"})");
  ASSERT_TRUE(source_control::read_pr_view(owned));
  EXPECT_EQ(source_control::read_pr_view(owned)->head_owner, "octo");
}

TEST(CreatedPullRequestLink, LinksThePullRequestOfTheCheckedOutBranch) {
  store::testing::TempDir dir;
  repos::testing::isolate_git_env();
  ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
  testing::FakeGithub github(dir.path() / "github");
  github.sign_in("octocat");
  github.apply_env();
  // Just the branch query gets an answer and other requests get not found, so a link can come only
  // from looking the branch up.
  github.set_handler([](const GithubRequest& r) {
    if (r.is_graphql("PullRequestForBranch")) {
      json::object node{{"number", 12},
                        {"title", "Widgets"},
                        {"url", "https://github.com/octo/widgets/pull/12"},
                        {"state", "OPEN"},
                        {"baseRefName", "main"},
                        {"headRefName", "feature"},
                        {"updatedAt", "2024-05-01T09:30:00Z"},
                        {"isCrossRepository", false},
                        {"headRepositoryOwner", json::object{{"login", "octo"}}}};
      // The count agrees with the single node, and the node's head branch is the one checked out
      // below.
      return GithubResponse::json(json::object{
          {"data",
           json::object{{"repository",
                         json::object{{"pullRequests", json::object{{"totalCount", 1},
                                                                    {"nodes", json::array{node}}}},
                                      {"defaultBranchRef", json::object{{"name", "main"}}}}}}}});
    }
    return GithubResponse::not_found();
  });
  const fs::path repo = dir.path() / "repo";
  repos::testing::init_repo(repo);
  repos::testing::commit(repo, "first");
  repos::testing::git(repo, {"checkout", "-q", "-b", "feature"});
  // The remote is only named and never fetched from here. Its owner and repository match those in
  // the fake's answer.
  repos::testing::git(repo, {"remote", "add", "origin", "https://github.com/octo/widgets.git"});

  boost::asio::io_context io;
  std::vector<std::pair<std::string, std::string>> linked;
  auto link = [&](const std::string& chat, const proto::PullRequestRef& pr) {
    linked.emplace_back(chat, pr.url);
  };
  util::testing::run_until_done(
      io, link_created_pull_request(source_control::system_runner(), "c1", repo.string(), link));
  // The requests gh made are gathered before the assertion, so that a failure shows what was
  // asked. Each query is cut to 40 characters.
  std::string asked;
  for (const auto& r : github.requests()) asked += r.target + " " + r.query().substr(0, 40) + "\n";
  // A fatal check, because the next one reads the first element.
  ASSERT_EQ(linked.size(), 1u) << asked;
  EXPECT_EQ(linked[0],
            (std::pair<std::string, std::string>{"c1", "https://github.com/octo/widgets/pull/12"}));

  // A branch without a pull request links nothing.
  github.set_handler([](const GithubRequest&) { return GithubResponse::not_found(); });
  util::testing::run_until_done(
      io, link_created_pull_request(source_control::system_runner(), "c2", repo.string(), link));
  // The one entry is still that of c1; the lookup for c2 came back without calling the callback.
  EXPECT_EQ(linked.size(), 1u);
}

}  // namespace
}  // namespace rovedizi::session_pull_requests
