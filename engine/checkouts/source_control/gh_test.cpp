// The GitHub requests through the real gh against the fake GitHub: the detail with its metadata
// and review threads, diffs, comments, the board search, the lookup cache's rate-limit latch and
// the failure kinds of a missing or signed-out gh.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include <atomic>
#include <cstdlib>

#include "engine/checkouts/source_control/board.h"
#include "engine/checkouts/source_control/detail.h"
#include "engine/checkouts/source_control/review_threads.h"
#include "engine/checkouts/source_control/search.h"
#include "engine/checkouts/source_control/service.h"
#include "store/testing/temp_store.h"
#include "tests/github_fake/fake_github.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::source_control {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using testing::GithubRequest;
using testing::GithubResponse;

// Both have the 40 hex digits of a full commit id and differ from each other, so kBase can also
// stand for a head that has moved.
constexpr const char* kHead = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* kBase = "89abcdef0123456789abcdef0123456789abcdef";

// Throws on malformed JSON, so a broken fixture fails the test at once.
json::value parse(std::string_view text) {
  return json::parse(text);
}

// gh's own view answer (PullRequestByNumber), the fields gh reads for --json.
json::value view_answer(const std::string& head = kHead) {
  // The head goes into three places: the pull request, the review's commit and the last commit.
  // The lists come as connections with nodes, which gh flattens for --json. The single check here
  // is a success, unlike in metadata_answer, so a test can tell which source a result came from.
  return parse(
      R"({"data":{"repository":{"pullRequest":{
    "number":7,"title":"Add widgets","body":"Body","url":"https://github.com/octo/widgets/pull/7",
    "state":"OPEN","isDraft":false,"author":{"login":"octocat"},
    "baseRefName":"main","headRefName":"feature","headRefOid":")" +
      head + R"(",
    "reviewDecision":"APPROVED","mergeable":"MERGEABLE","additions":3,"deletions":1,
    "changedFiles":2,
    "comments":{"nodes":[{"id":"IC_1","author":{"login":"hubot"},"body":"hi","createdAt":"2024-05-01T09:30:00Z","url":"https://github.com/octo/widgets/pull/7#c1","viewerDidAuthor":false,"authorAssociation":"NONE","includesCreatedEdit":false,"isMinimized":false,"minimizedReason":"","reactionGroups":[]}],"totalCount":1},
    "reviews":{"nodes":[{"id":"R_1","author":{"login":"hubot"},"body":"ok","state":"APPROVED","submittedAt":"2024-05-01T10:00:00Z","authorAssociation":"NONE","includesCreatedEdit":false,"reactionGroups":[],"commit":{"oid":")" +
      head + R"("}}],"totalCount":1},
    "files":{"nodes":[{"path":"a.txt","additions":3,"deletions":1}],"totalCount":1},
    "commits":{"nodes":[{"commit":{"oid":")" +
      head +
      R"(","statusCheckRollup":{"contexts":{"nodes":[{"__typename":"CheckRun","name":"build","status":"COMPLETED","conclusion":"SUCCESS","startedAt":"2024-05-01T09:00:00Z","completedAt":"2024-05-01T09:10:00Z","detailsUrl":"https://ci/1"}],"pageInfo":{"hasNextPage":false,"endCursor":""}}}}}]}
  }}}})");
}

// Reports the build as failed and adds a status context, giving two checks against the view's one.
// RR_1 appears both as the viewer's latest review request and in the open requests, which makes
// the viewer a requested reviewer.
json::value metadata_answer(const std::string& head, const std::string& login = "octocat") {
  return parse(R"({"data":{"viewer":{"login":")" + login + R"("},"repository":{"pullRequest":{
    "headRefOid":")" +
               head + R"(","viewerDidAuthor":true,
    "viewerLatestReviewRequest":{"id":"RR_1"},
    "reviewRequests":{"nodes":[{"id":"RR_1"}],"pageInfo":{"hasNextPage":false}},
    "statusCheckRollup":{"commit":{"oid":")" +
               head + R"("},"state":"FAILURE","contexts":{
      "nodes":[{"name":"build","status":"COMPLETED","conclusion":"FAILURE","detailsUrl":"https://ci/2"},
               {"context":"lint","state":"SUCCESS","targetUrl":"https://ci/3"}],
      "totalCount":2,"checkRunCountsByState":[{"state":"FAILURE","count":1}],
      "statusContextCountsByState":[{"state":"SUCCESS","count":1}]}}}}}})");
}

// One thread page of the given threads, with a next page announced under `cursor` when given.
json::value threads_answer(json::array nodes, const std::optional<std::string>& cursor) {
  // The cursor decides both members: without one, hasNextPage is false and endCursor is null.
  json::object page_info{{"hasNextPage", cursor.has_value()},
                         {"endCursor", cursor ? json::value(*cursor) : nullptr}};
  return json::object{
      {"data",
       json::object{
           {"repository",
            json::object{{"pullRequest",
                          json::object{{"reviewThreads", json::object{{"pageInfo", page_info},
                                                                      {"nodes", nodes}}}}}}}}}};
}

// Makes threads T<first> up to T<first+count-1>, each with one comment, so thread_page(100, 1,
// ...) holds just T100. The null line and null author exercise the reading of missing values. The
// comment connections announce no further page, so no comment query follows. The cursor is ignored
// unless more is true.
json::value thread_page(int first, int count, bool more, const std::string& cursor) {
  json::array nodes;
  for (int i = first; i < first + count; ++i) {
    nodes.push_back(json::object{
        {"id", "T" + std::to_string(i)},
        {"isResolved", false},
        {"isOutdated", false},
        {"path", "a.txt"},
        {"line", nullptr},
        {"startLine", nullptr},
        {"originalLine", 3},
        {"originalStartLine", nullptr},
        {"diffSide", "RIGHT"},
        {"startDiffSide", nullptr},
        {"comments",
         json::object{{"pageInfo", json::object{{"hasNextPage", false}, {"endCursor", nullptr}}},
                      {"nodes", json::array{json::object{{"id", "C" + std::to_string(i)},
                                                         {"url", "u"},
                                                         {"body", "b"},
                                                         {"createdAt", "2024-05-01T09:30:00Z"},
                                                         {"author", nullptr},
                                                         {"viewerDidAuthor", true},
                                                         {"replyTo", nullptr}}}}}}});
  }
  return threads_answer(std::move(nodes), more ? std::optional(cursor) : std::nullopt);
}

// Runs the real service and the real gh program, with a fake in GitHub's place and a clock that
// the tests move by hand.
class GhAgainstFake : public ::testing::Test {
 protected:
  void SetUp() override {
    github_ = std::make_unique<testing::FakeGithub>(dir_.path() / "github");
    github_->sign_in("octocat");
    github_->apply_env();
    ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
    SourceControlConfig config;
    config.runner = system_runner();
    // Reads now_ on each call, so a test that changes now_ moves the service's time without
    // waiting.
    config.now = [this] { return Clock::time_point(now_); };
    service_ = std::make_unique<SourceControl>(io_.get_executor(), std::move(config));
  }
  void TearDown() override {
    // The service has to finish stopping on the io_context before it is destroyed, and the fake
    // goes last because the service's requests are aimed at it.
    util::testing::run_until_done(io_, service_->stop());
    service_.reset();
    github_.reset();
  }
  template <class T>
  T run(asio::awaitable<T> task) {
    return util::testing::run_until_done(io_, std::move(task));
  }
  // Picks the recorded GraphQL requests matching needle, so tests can count one kind of query and
  // look at its variables.
  std::vector<GithubRequest> graphql(std::string_view needle) {
    std::vector<GithubRequest> out;
    for (auto& r : github_->requests())
      if (r.is_graphql(needle)) out.push_back(r);
    return out;
  }
  // The detail handler for one pull request: gh's view, the metadata query and the threads.
  void serve_detail(const std::string& view_head, const std::string& metadata_head,
                    std::function<GithubResponse(const GithubRequest&)> threads = {}) {
    // The handler outlives this call, so it holds copies of the heads and of the thread callback.
    github_->set_handler([=](const GithubRequest& r) {
      if (r.is_graphql("PullRequestByNumber")) return GithubResponse::json(view_answer(view_head));
      if (r.is_graphql("viewerLatestReviewRequest"))
        return GithubResponse::json(metadata_answer(metadata_head));
      if (r.is_graphql("reviewThreads(first:100")) {
        // A test that cares about paging supplies its own thread answers; the others get one
        // thread on a single page.
        if (threads) return threads(r);
        return GithubResponse::json(thread_page(0, 1, false, ""));
      }
      // A request that no branch expects gets a not-found answer instead of passing unnoticed.
      return GithubResponse::not_found();
    });
  }

  // Declared first and so destroyed last, because the fake keeps its files below this directory.
  store::testing::TempDir dir_;
  asio::io_context io_;
  std::unique_ptr<testing::FakeGithub> github_;
  std::unique_ptr<SourceControl> service_;
  Clock::duration now_{std::chrono::hours(1000)};
};

TEST_F(GhAgainstFake, DetailTakesChecksAndViewerFromTheMetadataAndWritesItsMembersInOrder) {
  // Equal heads let the metadata replace the checks of the view.
  serve_detail(kHead, kHead);
  // The trailing slash also shows that the URL is put into canonical form before use.
  auto answer = run(
      fetch_pr_detail("https://github.com/octo/widgets/pull/7/", false, service_->runner_ptr()));
  ASSERT_TRUE(answer) << github_error_text(answer.error());
  const auto& d = answer->as_object();
  std::vector<std::string> keys;
  for (const auto& m : d) keys.emplace_back(m.key());
  // Compares the keys as a list, so a changed order fails just like a missing member.
  EXPECT_EQ(keys, (std::vector<std::string>{"title",
                                            "body",
                                            "url",
                                            "number",
                                            "author",
                                            "baseRefName",
                                            "baseRefOid",
                                            "headRefName",
                                            "headRefOid",
                                            "ci",
                                            "viewerDidAuthor",
                                            "viewerReviewRequested",
                                            "state",
                                            "isDraft",
                                            "reviewDecision",
                                            "mergeable",
                                            "additions",
                                            "deletions",
                                            "changedFiles",
                                            "comments",
                                            "reviews",
                                            "reviewThreads",
                                            "files",
                                            "statusCheckRollup",
                                            "viewerLogin"}));
  // gh 2.23 refuses baseRefOid: the view ran once more without it and the member keeps "".
  EXPECT_EQ(d.at("baseRefOid"), "");
  // The view alone would give one successful check. The failed state and the count of 2 can come
  // only from the metadata.
  EXPECT_EQ(d.at("ci"), parse(R"({"state":"failed","totalCount":2})"));
  EXPECT_EQ(d.at("viewerDidAuthor"), true);
  EXPECT_EQ(d.at("viewerReviewRequested"), true);
  EXPECT_EQ(d.at("viewerLogin"), "octocat");
  ASSERT_EQ(d.at("statusCheckRollup").as_array().size(), 2u);
  // A status context fills context, state and targetUrl; the members that belong to check runs are
  // written as "".
  EXPECT_EQ(
      d.at("statusCheckRollup").as_array()[1],
      parse(
          R"({"name":"","context":"lint","status":"","conclusion":"","state":"SUCCESS","detailsUrl":"","targetUrl":"https://ci/3"})"));
  // Members that gh adds, such as authorAssociation, are gone, and those it does not give are
  // filled with null or "".
  EXPECT_EQ(
      d.at("comments").as_array()[0],
      parse(
          R"({"id":"IC_1","url":"https://github.com/octo/widgets/pull/7#c1","replyTo":null,"viewerDidAuthor":false,"author":{"login":"hubot"},"body":"hi","state":"","createdAt":"2024-05-01T09:30:00Z","submittedAt":""})"));
  EXPECT_EQ(d.at("reviews").as_array()[0].at("state"), "APPROVED");
  EXPECT_EQ(d.at("reviewThreads").as_array()[0].at("line"), nullptr);
  // A null author, as for a deleted account, reads as an empty login.
  EXPECT_EQ(d.at("reviewThreads").as_array()[0].at("comments").as_array()[0].at("author"),
            parse(R"({"login":""})"));
  auto meta = graphql("viewerLatestReviewRequest");
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta[0].variables().at("owner"), "octo");
  // Compared with a number, not "7": the variable must arrive as an integer.
  EXPECT_EQ(meta[0].variables().at("number"), 7);
}

TEST_F(GhAgainstFake, AMovedPullRequestOrAShortHeadIdLeavesTheMetadataOut) {
  // The view sees kHead and the metadata sees kBase, as if a push had landed between the two
  // requests.
  serve_detail(kHead, kBase);
  auto moved =
      run(fetch_pr_detail("https://github.com/octo/widgets/pull/7", false, service_->runner_ptr()));
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->at("ci"), parse(R"({"state":"unknown","totalCount":0})"));
  // The view did list a check, but it belongs to the earlier head and must not be shown.
  EXPECT_TRUE(moved->at("statusCheckRollup").as_array().empty());
  EXPECT_EQ(moved->at("viewerDidAuthor"), nullptr);
  // The login holds for any head, so it survives the mismatch.
  EXPECT_EQ(moved->at("viewerLogin"), "octocat");

  github_->clear_requests();
  // With 39 digits the head is one short of a full commit id. The metadata handler would still
  // answer, so the missing query below is the client's own choice.
  serve_detail(std::string(kHead).substr(0, 39), kHead);
  auto short_head =
      run(fetch_pr_detail("https://github.com/octo/widgets/pull/7", false, service_->runner_ptr()));
  ASSERT_TRUE(short_head);
  EXPECT_TRUE(graphql("viewerLatestReviewRequest").empty());
  EXPECT_EQ(short_head->at("viewerReviewRequested"), nullptr);
  // The login is left out of the object altogether, whereas the flag above is present as null.
  EXPECT_FALSE(short_head->as_object().contains("viewerLogin"));
}

TEST_F(GhAgainstFake, ReviewThreadsArePagedAndABadCursorDropsThemAll) {
  serve_detail(kHead, kHead, [](const GithubRequest& r) {
    // A null cursor marks the first request. The first page holds T0 to T99 and the second T100,
    // which gives the 101 threads expected below.
    if (r.variables().at("after").is_null())
      return GithubResponse::json(thread_page(0, 100, true, "Y3Vyc29yOnYyOpHOAA=="));
    return GithubResponse::json(thread_page(100, 1, false, ""));
  });
  auto paged =
      run(fetch_pr_detail("https://github.com/octo/widgets/pull/7", false, service_->runner_ptr()));
  ASSERT_TRUE(paged);
  EXPECT_EQ(paged->at("reviewThreads").as_array().size(), 101u);
  auto pages = graphql("reviewThreads(first:100");
  ASSERT_EQ(pages.size(), 2u);
  // The cursor has to come back exactly as it was given, including its padding signs.
  EXPECT_EQ(pages[1].variables().at("after"), "Y3Vyc29yOnYyOpHOAA==");

  // An empty cursor, one with a space and one of 257 characters are each refused. The two threads
  // that came with it are dropped as well, so the client never sees an incomplete list as if it
  // were whole.
  for (const std::string& cursor :
       std::vector<std::string>{"", "has space", std::string(257, 'a')}) {
    serve_detail(kHead, kHead, [cursor](const GithubRequest&) {
      return GithubResponse::json(thread_page(0, 2, true, cursor));
    });
    auto bad = run(
        fetch_pr_detail("https://github.com/octo/widgets/pull/7", false, service_->runner_ptr()));
    ASSERT_TRUE(bad);
    EXPECT_EQ(bad->at("reviewThreads"), nullptr) << cursor;
    // The rest of the detail is still answered when the threads fail.
    EXPECT_EQ(bad->at("title"), "Add widgets");
  }
  // The same cursor twice in one sequence ends the fetch.
  serve_detail(kHead, kHead, [](const GithubRequest&) {
    // Each page names "same" as the next one. The second answer repeats a cursor already used, and
    // without that check the fetch would never end.
    return GithubResponse::json(thread_page(0, 1, true, "same"));
  });
  auto repeated =
      run(fetch_pr_detail("https://github.com/octo/widgets/pull/7", false, service_->runner_ptr()));
  ASSERT_TRUE(repeated);
  EXPECT_EQ(repeated->at("reviewThreads"), nullptr);
  // An "errors" member, even an empty one, fails the thread request.
  serve_detail(kHead, kHead, [](const GithubRequest&) {
    auto page = thread_page(0, 1, false, "");
    // Stricter than the metadata step, which accepts an empty errors list.
    page.as_object()["errors"] = json::array();
    return GithubResponse::json(page);
  });
  auto errors =
      run(fetch_pr_detail("https://github.com/octo/widgets/pull/7", false, service_->runner_ptr()));
  ASSERT_TRUE(errors);
  EXPECT_EQ(errors->at("reviewThreads"), nullptr);
}

// Builds a comment page whose bodies equal their ids. The other members are left out, so these
// tests also rely on missing members reading as defaults.
json::object comment_connection(std::vector<std::string> ids,
                                const std::optional<std::string>& cursor) {
  json::array nodes;
  for (auto& id : ids) nodes.push_back(json::object{{"id", id}, {"body", id}});
  return json::object{
      {"pageInfo", json::object{{"hasNextPage", cursor.has_value()},
                                {"endCursor", cursor ? json::value(*cursor) : nullptr}}},
      {"nodes", std::move(nodes)}};
}

TEST_F(GhAgainstFake, ACommentPageFollowsItsThreadAndTheBudgetSpansTheFetch) {
  // The thread's further comments come from the comment query, appended in order; the same
  // cursor text serves the thread sequence and a thread's comment sequence once each.
  github_->set_handler([](const GithubRequest& r) {
    auto vars = r.variables();
    if (r.is_graphql("node(id:$id)")) {
      // Answers just the one comment query that is expected: thread T0, continued at "same". A
      // query for another thread or with another cursor fails.
      if (vars.at("id") != "T0" || vars.at("after") != "same") return GithubResponse::not_found();
      return GithubResponse::json(json::object{
          {"data",
           json::object{{"node", json::object{{"comments", comment_connection({"C2", "C3"},
                                                                              std::nullopt)}}}}}});
    }
    // The first thread page uses "same" twice, for the next threads and for the next comments of
    // T0. Cursors must therefore be remembered per sequence; one shared record would take the
    // second use for a repeat.
    if (vars.at("after").is_null())
      return GithubResponse::json(threads_answer(
          json::array{json::object{{"id", "T0"}, {"comments", comment_connection({"C1"}, "same")}}},
          "same"));
    return GithubResponse::json(threads_answer(
        json::array{json::object{{"id", "T1"}, {"comments", comment_connection({}, std::nullopt)}}},
        std::nullopt));
  });
  auto threads =
      run(fetch_review_threads("https://github.com/octo/widgets/pull/7", service_->runner()));
  ASSERT_TRUE(threads);
  ASSERT_EQ(threads->size(), 2u);
  std::vector<std::string> ids;
  for (auto& c : (*threads)[0].comments) ids.push_back(c.id);
  // C1 comes from the thread page, C2 and C3 from the comment query, in that order.
  EXPECT_EQ(ids, (std::vector<std::string>{"C1", "C2", "C3"}));
  EXPECT_EQ((*threads)[1].id, "T1");
  // T1 announces no further comments, so T0 causes the single query.
  EXPECT_EQ(graphql("node(id:$id)").size(), 1u);

  // Answers well below gh's cap each, but past 8 MiB together, end the fetch.
  github_->clear_requests();
  github_->set_handler([](const GithubRequest& r) {
    auto after = r.variables().at("after");
    // The page number is read back from the cursor: null is page 0, and "p3" without its first
    // letter is page 3.
    int page = after.is_null() ? 0 : std::stoi(std::string(after.as_string()).substr(1));
    // Nine pages carry 8100000 bytes of padding, still below the 8388608 bytes of 8 MiB. The tenth
    // brings it to 9000000 and goes over.
    json::object node{{"id", "T" + std::to_string(page)},
                      {"padding", std::string(900000, 'x')},
                      {"comments", comment_connection({}, std::nullopt)}};
    std::optional<std::string> next;
    // Fourteen pages are on offer, 0 to 13, so the fetch ends because of the budget and not for
    // lack of pages.
    if (page < 13) next = "p" + std::to_string(page + 1);
    return GithubResponse::json(threads_answer(json::array{node}, next));
  });
  auto over =
      run(fetch_review_threads("https://github.com/octo/widgets/pull/7", service_->runner()));
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), GithubErrorKind::InvalidResponse);
  // The tenth answer breaks the budget, and no request follows it.
  EXPECT_EQ(graphql("reviewThreads(first:100").size(), 10u);
}

TEST_F(GhAgainstFake, DiffsComeFromTheCompareRouteWithBothIdsElseFromPrDiffAndAreCapped) {
  github_->set_handler([](const GithubRequest& r) {
    if (r.path().find("/compare/") != std::string::npos)
      return GithubResponse::text("compare diff\n", "application/vnd.github.diff");
    // The same path serves two kinds of request, told apart by the Accept header. The diff is
    // 1048577 bytes, one more than 1 MiB.
    if (r.path() == "/repos/octo/widgets/pulls/7")
      return GithubResponse::text(r.header("accept").find("diff") != std::string::npos
                                      ? std::string(1048577, 'x')
                                      : std::string("{}"),
                                  "text/plain");
    return GithubResponse::not_found();
  });
  // The pair is given as head, then base.
  auto compared = run(download_pr_diff("https://github.com/octo/widgets/pull/7", true,
                                       std::pair<std::string, std::string>(kHead, kBase),
                                       service_->runner_ptr()));
  ASSERT_TRUE(compared) << github_error_text(compared.error());
  EXPECT_EQ(*compared, "compare diff\n");
  auto requests = github_->requests();
  ASSERT_FALSE(requests.empty());
  // The path has them the other way round, base before head, which is how the compare route reads
  // them.
  EXPECT_EQ(requests.back().path(),
            std::string("/repos/octo/widgets/compare/") + kBase + "..." + kHead);
  EXPECT_EQ(requests.back().header("accept"), "application/vnd.github.diff");

  // Without commits the diff comes from gh's own pr diff command.
  auto big = run(download_pr_diff("https://github.com/octo/widgets/pull/7", true, std::nullopt,
                                  service_->runner_ptr()));
  ASSERT_FALSE(big);
  // An oversized diff is refused as a whole; a cut one is not passed on as if it were complete.
  EXPECT_EQ(big.error(), GithubErrorKind::InvalidResponse);
}

TEST_F(GhAgainstFake, APostedCommentAnswersItsRecordAndForgetsTheCachedDetail) {
  std::atomic<int> views{0};
  github_->set_handler([&](const GithubRequest& r) {
    if (r.is_graphql("PullRequestByNumber")) {
      ++views;
      // An empty head is not a commit id, so the metadata query is skipped and this handler needs
      // no branch for it.
      return GithubResponse::json(view_answer(""));
    }
    if (r.is_graphql("reviewThreads(first:100"))
      return GithubResponse::json(thread_page(0, 0, false, ""));
    if (r.method == "POST" && r.path() == "/repos/octo/widgets/issues/7/comments") {
      // The body is echoed from the request, so the length checked later proves that the text
      // reached the fake through gh's stdin.
      return GithubResponse::json(
          json::object{{"node_id", "IC_9"},
                       {"html_url", "https://github.com/octo/widgets/pull/7#issuecomment-9"},
                       {"user", json::object{{"login", "octocat"}}},
                       {"body", r.json.at("body")},
                       {"created_at", "2024-05-01T11:00:00Z"}},
          201);
    }
    return GithubResponse::not_found();
  });
  rpc_types::ChangeRequestLookupParams lookup;
  lookup.url = "https://github.com/octo/widgets/pull/7";
  ASSERT_TRUE(run(get_change_request(*service_, lookup, false)));
  // The same lookup again must be answered from the cache.
  ASSERT_TRUE(run(get_change_request(*service_, lookup, false)));
  // gh 2.23 refuses the field list before asking GitHub; the retry makes the one request.
  EXPECT_EQ(views.load(), 1);

  rpc_types::ChangeRequestCommentParams comment;
  comment.url = "https://github.com/octo/widgets/pull/7";
  // Exactly the longest body allowed.
  comment.body = std::string(60000, 'c');
  auto posted = run(post_issue_comment(*service_, comment));
  ASSERT_TRUE(posted) << github_error_text(posted.error());
  auto keys = std::vector<std::string>();
  for (const auto& m : posted->as_object()) keys.emplace_back(m.key());
  // The record has all nine members even though the fake's answer supplies just five values.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "url", "replyTo", "viewerDidAuthor", "author",
                                            "body", "state", "createdAt", "submittedAt"}));
  EXPECT_EQ(posted->at("id"), "IC_9");
  EXPECT_EQ(posted->at("viewerDidAuthor"), true);
  EXPECT_EQ(posted->at("body").as_string().size(), 60000u);
  // The post has dropped the cached detail, so this lookup asks the fake again and the count rises
  // to 2.
  ASSERT_TRUE(run(get_change_request(*service_, lookup, false)));
  EXPECT_EQ(views.load(), 2);
}

TEST_F(GhAgainstFake, ARateLimitedAnswerClosesEveryLookupFor900Seconds) {
  github_->set_handler([](const GithubRequest&) { return GithubResponse::rate_limited(); });
  rpc_types::ChangeRequestLookupParams lookup;
  lookup.url = "https://github.com/octo/widgets/pull/7";
  auto first = run(get_change_request(*service_, lookup, false));
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), GithubErrorKind::RateLimited);
  // The count after the first failure is the mark for what follows: while the latch is closed it
  // must not grow.
  const auto asked = github_->request_count();
  // Another pull request, a forced refresh and the diff instead of the detail: none of them gets
  // past the latch, which covers the whole service and not one cache key.
  lookup.url = "https://github.com/octo/widgets/pull/8";
  lookup.refresh = true;
  // One second before the latch opens.
  now_ += std::chrono::seconds(899);
  auto other = run(get_change_request(*service_, lookup, true));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(), GithubErrorKind::RateLimited);
  EXPECT_EQ(github_->request_count(), asked);
  // Now 900 seconds have passed. The result is ignored because the fake still limits the rate;
  // what counts is that a request goes out again.
  now_ += std::chrono::seconds(1);
  (void)run(get_change_request(*service_, lookup, true));
  EXPECT_GT(github_->request_count(), asked);
}

TEST_F(GhAgainstFake, SignedOutAndMissingGhHaveTheirOwnKinds) {
  // Undoes the sign-in from SetUp, while gh itself can still be found.
  github_->sign_out();
  rpc_types::ChangeRequestLookupParams lookup;
  lookup.url = "https://github.com/octo/widgets/pull/7";
  auto signed_out = run(get_change_request(*service_, lookup, false));
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error(), GithubErrorKind::NotAuthenticated);

  // Copied into a string, because the pointer from getenv may no longer be valid once setenv has
  // changed the variable.
  const std::string saved = std::getenv("PATH");
  ::setenv("PATH", (dir_.path() / "empty").c_str(), 1);
  // Built after PATH has changed, so the lookup of gh meets the directory without it.
  auto spec = gh_command();
  spec.args = {"--version"};
  // The result is kept and PATH restored before anything is asserted. A failing ASSERT returns
  // from the test at once and would otherwise leave the broken PATH to the tests after it.
  auto missing = run(service_->runner().run(spec));
  ::setenv("PATH", saved.c_str(), 1);
  ASSERT_FALSE(missing);
  // The program never started, so the kind comes from the runner's error and not from any output
  // of gh.
  EXPECT_EQ(run_error_kind(missing.error()), GithubErrorKind::NotInstalled);
}

}  // namespace
}  // namespace rovedizi::source_control
