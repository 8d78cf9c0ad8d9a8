// The pull-request methods over the engine's RPC service on a real core, with the real gh
// against the fake GitHub: the board with its cache and rate-limit latch, the detail refusals,
// comments, the repository of a known checkout and the workspace git-status stream.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>

#include <cstdlib>

#include "engine/checkouts/diffs/service.h"
#include "engine/checkouts/repos/checkout.h"
#include "engine/checkouts/repos/testing/git_fixture.h"
#include "engine/dispatch/testing/core_rpc.h"
#include "engine/registry_replica/registry_replica.h"
#include "process/login_env.h"
#include "registry/chats.h"
#include "store/testing/temp_store.h"
#include "tests/github_fake/fake_github.h"
#include "util/json_write.h"
#include "util/testing/run_until_done.h"
#include "util/time.h"

namespace rovedizi::dispatch {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using rovedizi::testing::GithubRequest;
using rovedizi::testing::GithubResponse;

json::object search_node(int number, const std::string& updated, json::value author) {
  return json::object{
      {"author", std::move(author)},
      {"headRefOid", "0123456789abcdef0123456789abcdef01234567"},
      {"viewerDidAuthor", false},
      {"viewerLatestReviewRequest", json::object{{"id", "RR_1"}}},
      {"reviewRequests", json::object{{"nodes", json::array{json::object{{"id", "RR_1"}}}},
                                      {"pageInfo", json::object{{"hasNextPage", false}}}}},
      {"statusCheckRollup", nullptr},
      {"number", number},
      {"title", "  Fix\t the   widgets "},
      {"url", "https://github.com/octo/widgets/pull/" + std::to_string(number)},
      {"state", "OPEN"},
      {"isDraft", false},
      {"mergeable", "MERGEABLE"},
      {"reviewDecision", "CHANGES_REQUESTED"},
      {"createdAt", "2024-05-01T11:30:00+02:00"},
      {"updatedAt", updated},
      {"additions", 5},
      {"deletions", 2},
      {"repository", json::object{{"nameWithOwner", "octo/widgets"}}}};
}

json::value search_answer() {
  json::array nodes{search_node(1, "2024-05-02T10:00:00Z", json::object{{"login", "octocat"}}),
                    nullptr, search_node(2, "2024-05-03T10:00:00Z", nullptr)};
  return json::object{
      {"data", json::object{{"repository", json::object{{"nameWithOwner", "octo/widgets"}}},
                            {"search",
                             json::object{{"issueCount", 72},
                                          {"pageInfo", json::object{{"hasNextPage", true},
                                                                    {"endCursor", "Y3Vyc29yOjUw"}}},
                                          {"nodes", std::move(nodes)}}}}}};
}

class PullRequestsRpc : public testing::CoreRpc {
 protected:
  void SetUp() override {
    repos::testing::isolate_git_env();
    ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
    github_ = std::make_unique<rovedizi::testing::FakeGithub>(dir_.path() / "github");
    github_->sign_in("octocat");
    github_->apply_env();
    start_core();
  }
  void TearDown() override {
    stop_core();
    github_.reset();
  }
  void start_core() {
    CoreRpc::start_core([token = gh_token_](const std::string& name) -> std::optional<std::string> {
      if (name == "GH_TOKEN" && !token.empty()) return token;
      return std::nullopt;
    });
  }
  std::size_t searches() {
    std::size_t n = 0;
    for (const auto& r : github_->requests()) n += r.is_graphql("search(query: $search") ? 1 : 0;
    return n;
  }
  std::unique_ptr<rovedizi::testing::FakeGithub> github_;
  std::string gh_token_;
};

TEST_F(PullRequestsRpc, BoardRefusalsRunNothing) {
  for (const auto& [params, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"repository":"octo"})", "error: bad params: repository must be owner/repo"},
           {R"({"repository":"octo/widgets/extra"})",
            "error: bad params: repository must be owner/repo"},
           {R"({"repository":"octo/.."})", "error: bad params: repository must be owner/repo"},
           {R"({"repository":"octo/widgets","after":""})",
            "error: bad params: invalid page cursor"},
           {R"({"repository":"octo/widgets","after":"a b"})",
            "error: bad params: invalid page cursor"},
           {R"({"repository":"octo/widgets","after":")" + std::string(257, 'a') + "\"}",
            "error: bad params: invalid page cursor"}}) {
    EXPECT_EQ(call("ListChangeRequestPage", params), json::value(error)) << params;
  }
  EXPECT_EQ(github_->request_count(), 0u);
}

TEST_F(PullRequestsRpc, BoardPageIsSearchedOnceThenCachedAndDrawnFromDiskAfterARestart) {
  github_->set_handler([](const GithubRequest& r) {
    if (r.is_graphql("search(query: $search")) return GithubResponse::json(search_answer());
    return GithubResponse::not_found();
  });
  const std::string params = R"({"repository":"Octo/Widgets","filter":"all","state":"open"})";
  auto page = call("ListChangeRequestPage", params);
  ASSERT_TRUE(page.is_object()) << page;
  ASSERT_EQ(page.at("items").as_array().size(), 2u) << page;
  auto requests = github_->requests();
  ASSERT_EQ(searches(), 1u);
  auto vars = requests.back().variables();
  ASSERT_TRUE(vars.contains("owner")) << requests.back().body;
  EXPECT_EQ(vars.at("owner"), "octo");
  EXPECT_EQ(vars.at("name"), "widgets");
  EXPECT_EQ(vars.at("search"), "is:pr is:open repo:octo/widgets sort:updated-desc");
  EXPECT_FALSE(vars.contains("after"));

  const auto& items = page.at("items").as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].at("number"), 2);  // the newer update first
  std::vector<std::string> keys;
  for (const auto& m : items[0].as_object()) keys.emplace_back(m.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"provider", "author", "repository", "headRefOid", "ci",
                                      "viewerDidAuthor", "viewerReviewRequested", "number", "title",
                                      "url", "state", "isDraft", "reviewDecision", "additions",
                                      "deletions", "mergeability", "createdAt", "updatedAt"}));
  EXPECT_EQ(items[0].at("title"), "Fix the widgets");
  EXPECT_EQ(items[0].at("reviewDecision"), "changesRequested");
  EXPECT_EQ(items[0].at("viewerReviewRequested"), true);
  EXPECT_EQ(items[0].at("author").at("login"), "");
  EXPECT_EQ(items[1].at("author").at("login"), "octocat");
  EXPECT_EQ(items[0].at("createdAt"), "2024-05-01T09:30:00Z");
  EXPECT_EQ(items[0].at("ci"), json::parse(R"({"state":"noChecks","totalCount":0})"));
  EXPECT_EQ(page.at("nextCursor"), "Y3Vyc29yOjUw");
  EXPECT_EQ(page.at("totalCount"), 72);
  ASSERT_TRUE(page.as_object().contains("fetchedAt"));

  // Within 300 s the same page comes from the lookup cache.
  EXPECT_EQ(call("ListChangeRequestPage", params), page);
  EXPECT_EQ(searches(), 1u);

  // After a restart the stored first page answers at once, with its fetch time.
  stop_core();
  start_core();
  auto cached =
      call("ListChangeRequestPage",
           R"({"repository":"octo/widgets","filter":"all","state":"open","cached":true})");
  EXPECT_EQ(searches(), 1u);
  ASSERT_TRUE(cached.is_object()) << cached;
  ASSERT_TRUE(cached.as_object().contains("fetchedAt")) << cached << " vs " << page;
  // The store keeps the fetch time in milliseconds.
  auto ms = [](const json::value& text) {
    auto time = util::parse_rfc3339(std::string(text.as_string()));
    return std::chrono::floor<std::chrono::milliseconds>(time.value().time_since_epoch());
  };
  EXPECT_EQ(ms(cached.at("fetchedAt")), ms(page.at("fetchedAt")));
  EXPECT_EQ(cached.at("items"), page.at("items"));
}

TEST_F(PullRequestsRpc, WithATokenInTheEnvironmentTheBoardCacheIsNeverUsed) {
  stop_core();
  gh_token_ = "ghp_from_env";
  start_core();
  github_->set_handler([](const GithubRequest& r) {
    if (r.is_graphql("search(query: $search")) return GithubResponse::json(search_answer());
    return GithubResponse::not_found();
  });
  const std::string params = R"({"repository":"octo/widgets","cached":true,"state":"all"})";
  ASSERT_TRUE(call("ListChangeRequestPage", params).is_object());
  stop_core();
  start_core();
  ASSERT_TRUE(call("ListChangeRequestPage", params).is_object());
  EXPECT_EQ(searches(), 2u);
}

TEST_F(PullRequestsRpc, GithubFailuresAnswerTheirCodes) {
  github_->set_handler([](const GithubRequest&) { return GithubResponse::rate_limited(); });
  EXPECT_EQ(call("ListChangeRequestPage", R"({"repository":"octo/widgets"})"),
            "error: capability error: pull_requests.rate_limited");
  const auto asked = github_->request_count();
  // Any key, refresh too, for 900 s without gh.
  EXPECT_EQ(call("ListChangeRequestPage", R"({"repository":"octo/other","refresh":true})"),
            "error: capability error: pull_requests.rate_limited");
  EXPECT_EQ(call("GetChangeRequest", R"({"url":"https://github.com/octo/widgets/pull/3"})"),
            "error: capability error: pull_requests.rate_limited");
  EXPECT_EQ(github_->request_count(), asked);

  stop_core();
  start_core();
  github_->sign_out();
  EXPECT_EQ(call("ListChangeRequestPage", R"({"repository":"octo/widgets"})"),
            "error: capability error: pull_requests.authentication");

  // gh is hidden by the PATH alone only when no login shell's PATH was read into this process
  // (a test run earlier in the same process may have read one; the fixture turns it off).
  if (process::login_path()) return;
  stop_core();
  start_core();
  const std::string saved = std::getenv("PATH");
  ::setenv("PATH", (dir_.path() / "no-bin").c_str(), 1);
  auto missing = call("ListChangeRequestPage", R"({"repository":"octo/widgets"})");
  ::setenv("PATH", saved.c_str(), 1);
  EXPECT_EQ(missing, "error: capability error: pull_requests.cli_unavailable");
}

TEST_F(PullRequestsRpc, DetailAndCommentRefusalsRunNothing) {
  EXPECT_EQ(
      call("GetChangeRequest", R"({"url":"https://github.com/octo/widgets/pull/7","headRefOid":")" +
                                   std::string(39, 'a') + "\"}"),
      "error: capability error: pull_requests.decode");
  EXPECT_EQ(
      call("GetChangeRequestDiff", R"({"url":"https://github.com/octo/widgets/pull/7/files"})"),
      "error: capability error: pull_requests.command_failed");
  for (const std::string& body : {std::string("  \n"), std::string(60001, 'x')}) {
    json::object params{{"url", "https://github.com/octo/widgets/pull/7"}, {"body", body}};
    auto reply = raw("PostChangeRequestComment", params);
    ASSERT_TRUE(reply.is_error());
    EXPECT_EQ(std::get<rpc::RpcClientError>(reply.outcome).display(),
              "bad params: Comment must contain 1\u201360000 bytes");
  }
  EXPECT_EQ(github_->request_count(), 0u);
}

TEST_F(PullRequestsRpc, RepositoryOfAKnownCheckout) {
  const fs::path repo = fs::canonical(dir_.path()) / "repo";
  repos::testing::init_repo(repo);
  repos::testing::commit(repo, "first");
  repos::testing::git(repo, {"remote", "add", "origin", "git@github.com:octo/widgets.git"});
  const fs::path plain = fs::canonical(dir_.path()) / "plain";
  repos::testing::init_repo(plain);
  repos::testing::git(plain, {"remote", "add", "origin", "https://gitlab.com/octo/widgets.git"});
  add_chat("c1", repo);
  add_chat("c2", plain);
  const std::string params = util::json_compact(json::object{{"cwd", repo.string()}});
  EXPECT_EQ(call("GetChangeRequestRepository", params), "octo/widgets");
  EXPECT_EQ(call("GetChangeRequestRepository",
                 util::json_compact(
                     json::object{{"cwd", repo.string() + "/"}, {"repository", "OCTO/Widgets"}})),
            "octo/widgets");
  EXPECT_EQ(
      call("GetChangeRequestRepository", util::json_compact(json::object{{"cwd", plain.string()}})),
      nullptr);
  EXPECT_EQ(call("GetChangeRequestRepository",
                 util::json_compact(json::object{{"cwd", (dir_.path() / "elsewhere").string()}})),
            "error: cwd is not a known checkout on this device");
  EXPECT_EQ(github_->request_count(), 0u);
}

TEST_F(PullRequestsRpc, GitStatusStreamSendsNullFirstThenTheStatusAndNothingForARepublish) {
  const fs::path repo = fs::canonical(dir_.path()) / "repo";
  repos::testing::init_repo(repo);
  repos::testing::commit(repo, "first");
  registry::Space space;
  space.id = "s1";
  space.device_id = core_->device_id();
  space.path = repo.string();
  {
    auto& shared = core_->host->registry();
    std::lock_guard lock(shared.mutex);
    registry::write_field(shared.replica, "spaces", space.id, registry::OpKind::Upsert,
                          registry::space_row_fields(space));
  }
  core_->host->notify_changed();
  auto reply = raw("WatchWorkspaceGitStatus", json::parse(R"({"spaceId":"s1"})"));
  ASSERT_TRUE(reply.is_stream());
  streams_.push_back(std::move(std::get<std::unique_ptr<rpc::RpcStream>>(reply.outcome)));
  auto& stream = *streams_.back();
  EXPECT_EQ(next(stream, 5s), json::parse(R"({"status":null})"));

  auto identity = await(repos::resolve_checkout(core_->device_id(), repo));
  ASSERT_TRUE(identity);
  diff_sync::CheckoutGitStatus status;
  status.checkoutId = identity->checkout_id;
  status.deviceId = core_->device_id();
  status.revision = "r1";
  status.entries.push_back({"a.txt", std::nullopt, git_status::GitStatusCode::unchanged,
                            git_status::GitStatusCode::untracked});
  core_->diff_sync->publish_statuses({status});
  auto item = next(stream, 5s);
  ASSERT_TRUE(item);
  EXPECT_EQ((*item).at("status").at("revision"), "r1");
  EXPECT_EQ((*item).at("status").at("files").as_array()[0].at("worktree"), "untracked");
  core_->diff_sync->publish_statuses({status});
  EXPECT_FALSE(next(stream, 300ms));
}

TEST_F(PullRequestsRpc, CheckoutChangeRequestWatchAnswersTheBranchsPullRequestOnceForTwoWatches) {
  const fs::path repo = fs::canonical(dir_.path()) / "repo";
  repos::testing::init_repo(repo);
  repos::testing::commit(repo, "first");
  repos::testing::git(repo, {"checkout", "-q", "-b", "feature"});
  repos::testing::git(repo, {"remote", "add", "origin", "https://github.com/octo/widgets.git"});
  add_chat("c1", repo);
  github_->set_handler([](const GithubRequest& r) {
    if (!r.is_graphql("PullRequestList")) return GithubResponse::not_found();
    json::array nodes;
    if (r.variables().at("headBranch") == "feature")
      nodes.push_back(rovedizi::testing::pull_request_list_node(12, "OPEN", "feature", "octo"));
    return rovedizi::testing::pull_request_list_answer(std::move(nodes));
  });

  EXPECT_EQ(call("WatchCheckoutChangeRequest",
                 util::json_compact(json::object{{"cwd", (dir_.path() / "elsewhere").string()}})),
            "error: cwd is not a known checkout on this device");
  EXPECT_EQ(call("WatchCheckoutChangeRequest", "{}"), "error: bad params: missing field `cwd`");

  const auto params = json::object{{"cwd", repo.string()}};
  auto first_reply = raw("WatchCheckoutChangeRequest", params);
  ASSERT_TRUE(first_reply.is_stream());
  streams_.push_back(std::move(std::get<std::unique_ptr<rpc::RpcStream>>(first_reply.outcome)));
  auto item = next(*streams_.back(), 20s);
  ASSERT_TRUE(item);
  std::vector<std::string> keys;
  for (const auto& member : item->as_object()) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"checkoutId", "deviceId", "cwd", "branch",
                                            "changeRequest", "updatedAt"}));
  // The checkout's identity, as every other checkout method names it.
  auto identity = await(repos::resolve_checkout(core_->device_id(), repo));
  ASSERT_TRUE(identity);
  EXPECT_EQ(item->at("checkoutId").as_string(), identity->checkout_id);
  EXPECT_EQ(item->at("deviceId").as_string(), core_->device_id());
  EXPECT_EQ(item->at("cwd").as_string(), repo.string());
  EXPECT_EQ(item->at("branch"), "feature");
  EXPECT_EQ(item->at("changeRequest").at("number"), 12);
  EXPECT_EQ(item->at("changeRequest").at("state"), "open");
  const auto lists = github_->request_count();

  auto second_reply = raw("WatchCheckoutChangeRequest", params);
  ASSERT_TRUE(second_reply.is_stream());
  streams_.push_back(std::move(std::get<std::unique_ptr<rpc::RpcStream>>(second_reply.outcome)));
  auto again = next(*streams_.back(), 20s);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->at("changeRequest"), item->at("changeRequest"));
  EXPECT_EQ(github_->request_count(), lists);
  // Nothing more while the answer stays; the pending steps end with the shutdown.
  EXPECT_FALSE(next(*streams_.front(), 300ms));
}

}  // namespace
}  // namespace rovedizi::dispatch
