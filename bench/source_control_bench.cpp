// The pull-request board through the real gh against the fake GitHub, each beside its anchor in
// the same run: a 50-item page through the engine beside `gh api graphql` of the same query run
// directly; 500 pull requests as ten pages beside one `gh pr list --limit 500`; a repeated
// page (the lookup cache) beside one `gh pr list --limit 50`; and the resident memory of the
// lookup cache holding 24 large answers against their JSON size.

#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/json/serialize.hpp>

#include "engine/checkouts/repos/testing/git_fixture.h"
#include "engine/checkouts/source_control/board.h"
#include "engine/checkouts/source_control/search.h"
#include "engine/checkouts/source_control/service.h"
#include "tests/github_fake/fake_github.h"
#include "util/testing/run_until_done.h"

namespace {

using namespace rovedizi;
namespace json = boost::json;
using testing::GithubRequest;
using testing::GithubResponse;

constexpr int kBoardPullRequests = 500;

// Nodes differ only in number, title and url, so every page costs about the same to produce and
// parse.
json::object search_node(int number) {
  return json::object{
      {"author", json::object{{"login", "octocat"}}},
      {"headRefOid", "0123456789abcdef0123456789abcdef01234567"},
      {"viewerDidAuthor", false},
      {"viewerLatestReviewRequest", nullptr},
      {"reviewRequests",
       json::object{{"nodes", json::array{}}, {"pageInfo", json::object{{"hasNextPage", false}}}}},
      {"statusCheckRollup", nullptr},
      {"number", number},
      {"title", "Make the widgets faster, number " + std::to_string(number)},
      {"url", "https://github.com/octo/widgets/pull/" + std::to_string(number)},
      {"state", "OPEN"},
      {"isDraft", false},
      {"mergeable", "MERGEABLE"},
      {"reviewDecision", "REVIEW_REQUIRED"},
      {"createdAt", "2024-05-01T11:30:00Z"},
      {"updatedAt", "2024-05-02T10:00:00Z"},
      {"additions", 50},
      {"deletions", 20},
      {"repository", json::object{{"nameWithOwner", "octo/widgets"}}}};
}

// A page of `count` nodes from `first` down, with the cursor of the next one.
json::object node_page(const std::string& member, int first, int count, json::array nodes) {
  // With first 500 and count 50 the nodes are 500 to 451, the cursor is "450" and more is true.
  // With first 50 the cursor becomes "0" and more is false, which ends the paging.
  const bool more = first - count > 0;
  // Both issueCount and totalCount are filled in, so one builder serves the search answer and the
  // pull request list alike.
  return json::object{
      {member,
       json::object{{"issueCount", kBoardPullRequests},
                    {"totalCount", kBoardPullRequests},
                    {"pageInfo", json::object{{"hasNextPage", more},
                                              {"endCursor", std::to_string(first - count)}}},
                    {"nodes", std::move(nodes)}}}};
}

// The two queries name their cursor variable differently, so both names are tried. A missing or
// null cursor means the first page and starts at 500. Text that is not a number becomes 0 through
// atoi, which yields an empty last page.
int cursor_start(const json::object& variables) {
  auto* after = variables.if_contains("after");
  if (after && after->is_string()) return std::atoi(after->as_string().c_str());
  auto* end = variables.if_contains("endCursor");
  if (end && end->is_string()) return std::atoi(end->as_string().c_str());
  return kBoardPullRequests;
}

// Tells the queries apart by a piece of their text, so a change to the wording of the search query
// must be carried over here. Any other request gets a not-found answer, which surfaces as a failed
// benchmark.
GithubResponse answer(const GithubRequest& r) {
  auto variables = r.variables();
  const int first = cursor_start(variables);
  if (r.is_graphql("search(query: $search")) {
    // The page size of 50 is fixed here, whatever the query asks for; the cases below count on it
    // for their checks of 50 and 500 items.
    const int count = std::min(50, first);
    json::array nodes;
    for (int n = first; n > first - count; --n) nodes.push_back(search_node(n));
    auto search = node_page("search", first, count, std::move(nodes));
    search["repository"] = json::object{{"nameWithOwner", "octo/widgets"}};
    return GithubResponse::json(json::object{{"data", std::move(search)}});
  }
  if (r.is_graphql("PullRequestList")) {
    int limit = 30;
    if (auto* l = variables.if_contains("limit"); l && l->is_int64())
      limit = static_cast<int>(l->as_int64());
    // The requested limit is a page size, not the total: a query for 100 from cursor 400 gets 400
    // to 301 and the cursor "300".
    const int count = std::min(limit, first);
    json::array nodes;
    for (int n = first; n > first - count; --n)
      nodes.push_back(testing::pull_request_list_node(n, "OPEN", "feature", "octo"));
    return GithubResponse::json(json::object{
        {"data",
         json::object{{"repository", node_page("pullRequests", first, count, std::move(nodes))}}}});
  }
  return GithubResponse::not_found();
}

// The fake, gh signed in to it, and a repository whose origin is on GitHub (for gh pr list).
struct Fixture {
  Fixture() {
    // Comes before the git calls below, so that they run in the isolated environment.
    repos::testing::isolate_git_env();
    ::setenv("ROVEDIZI_NO_LOGIN_SHELL", "1", 1);
    github = std::make_unique<testing::FakeGithub>(dir.path() / "github");
    github->sign_in("octocat");
    // The environment belongs to the whole process, so gh processes started later by any case
    // inherit it.
    github->apply_env();
    github->set_handler(answer);
    repo = dir.path() / "repo";
    repos::testing::init_repo(repo);
    repos::testing::commit(repo, "first");
    repos::testing::git(repo, {"remote", "add", "origin", "https://github.com/octo/widgets.git"});
  }
  // Declared first because the fake's directory and the repository both lie inside it.
  repos::testing::TempDir dir;
  std::unique_ptr<testing::FakeGithub> github;
  std::filesystem::path repo;
};

// Cases call this before their timed loop, so the setup is not measured. The memory case does not
// call it.
Fixture& fixture() {
  static auto* f = new Fixture();  // kept until the process exits
  return *f;
}

template <class T>
T run(boost::asio::io_context& io, boost::asio::awaitable<T> task) {
  return util::testing::run_until_done(io, std::move(task));
}

// The service works on the caller's io_context and starts real processes through the system
// runner. Each caller runs stop() on that same context before the service is destroyed.
std::unique_ptr<source_control::SourceControl> service(boost::asio::io_context& io) {
  source_control::SourceControlConfig config;
  config.runner = source_control::system_runner();
  return std::make_unique<source_control::SourceControl>(io.get_executor(), std::move(config));
}

// Without a cursor, after stays unset and the first page is requested. Cases that measure a fetch
// pass refresh as true; the repeated page passes false.
rpc_types::ListChangeRequestPageParams board_params(std::optional<std::string> after,
                                                    bool refresh) {
  rpc_types::ListChangeRequestPageParams params;
  params.repository = "octo/widgets";
  params.filter = rpc_types::ChangeRequestFilter::all;
  params.state = rpc_types::ChangeRequestStateFilter::open;
  if (after) params.after = *after;
  params.refresh = refresh;
  return params;
}

// A new service for every page, so that no answer comes from the lookup cache.
void BM_BoardPageThroughTheEngine(benchmark::State& state) {
  fixture();
  boost::asio::io_context io;
  for (auto _ : state) {
    auto sc = service(io);
    auto page = run(io, source_control::list_change_request_page(*sc, board_params({}, true)));
    // SkipWithError does not leave the loop body, so stop() below still runs after a failed page.
    // The test of page comes first because at() needs a value.
    if (!page || page->at("items").as_array().size() != 50) state.SkipWithError("no page");
    run(io, sc->stop());
  }
}
// Real time is used because the work happens largely in gh processes, which the benchmark thread's
// own CPU time leaves out.
BENCHMARK(BM_BoardPageThroughTheEngine)
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_AnchorGhApiGraphqlOfTheSameQuery(benchmark::State& state) {
  fixture();
  boost::asio::io_context io;
  auto runner = source_control::system_runner();
  for (auto _ : state) {
    // Built anew in each iteration because run() takes the spec by move. The arguments come from
    // the same function the engine's search uses, with no cursor, so this is the first page; its
    // output is not parsed here.
    auto spec = source_control::gh_command();
    spec.args = source_control::search_args("octo/widgets", std::nullopt,
                                            rpc_types::ChangeRequestFilter::all,
                                            rpc_types::ChangeRequestStateFilter::open);
    auto ran = run(io, runner->run(std::move(spec)));
    if (!ran || !ran->success) state.SkipWithError("gh api graphql failed");
  }
}
BENCHMARK(BM_AnchorGhApiGraphqlOfTheSameQuery)
    ->Iterations(8)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_FiveHundredAsTenBoardPages(benchmark::State& state) {
  fixture();
  boost::asio::io_context io;
  for (auto _ : state) {
    // One service serves all ten pages, so its construction and stop are counted once per 500
    // items.
    auto sc = service(io);
    std::optional<std::string> after;
    std::size_t items = 0;
    for (int page = 0; page < 10; ++page) {
      auto got = run(io, source_control::list_change_request_page(*sc, board_params(after, true)));
      if (!got) break;
      items += got->at("items").as_array().size();
      const auto& next = got->at("nextCursor");
      if (!next.is_string()) break;
      // Copied into an owning string, since got and the text inside it are gone before the next
      // round uses the cursor. The rounds ask for no cursor, then "450", "400" and so on down to
      // "50".
      after = std::string(next.as_string());
    }
    // Also catches the early breaks above: a failure on the third page leaves 100 items.
    if (items != 500) state.SkipWithError("not 500 items");
    run(io, sc->stop());
  }
}
BENCHMARK(BM_FiveHundredAsTenBoardPages)
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void gh_pr_list(benchmark::State& state, int limit) {
  auto& f = fixture();
  boost::asio::io_context io;
  auto runner = source_control::system_runner();
  for (auto _ : state) {
    source_control::CommandSpec spec;
    spec.program = "gh";
    spec.args = source_control::arg_list("pr", "list", "--limit", std::to_string(limit), "--json",
                                         "number,title,url,state,headRefName");
    // No repository is named in the arguments, so gh works it out from the origin remote of this
    // directory.
    spec.cwd = f.repo;
    spec.max_output = 16 << 20;
    auto ran = run(io, runner->run(std::move(spec)));
    if (!ran || !ran->success) state.SkipWithError("gh pr list failed");
  }
}

void BM_AnchorGhPrList500(benchmark::State& state) {
  gh_pr_list(state, 500);
}
BENCHMARK(BM_AnchorGhPrList500)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AnchorGhPrList50(benchmark::State& state) {
  gh_pr_list(state, 50);
}
BENCHMARK(BM_AnchorGhPrList50)->Iterations(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same page again within its freshness window: answered by the lookup cache.
void BM_RepeatedBoardPage(benchmark::State& state) {
  fixture();
  boost::asio::io_context io;
  auto sc = service(io);
  // Fills the cache outside the timed loop. If this fails, SkipWithError keeps the loop from
  // running at all.
  auto first = run(io, source_control::list_change_request_page(*sc, board_params({}, false)));
  if (!first) state.SkipWithError("no first page");
  for (auto _ : state) {
    auto page = run(io, source_control::list_change_request_page(*sc, board_params({}, false)));
    benchmark::DoNotOptimize(page);
  }
  run(io, sc->stop());
}
BENCHMARK(BM_RepeatedBoardPage)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The second field of statm is the resident size in pages, hence the multiplication: 25,600 pages
// of 4,096 bytes are 100 MiB. If the file cannot be read, the result is 0.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
}

// A detail with 2,000 review comments, as the lookup cache holds it.
json::value large_detail(int n) {
  json::array comments;
  for (int i = 0; i < 2000; ++i) {
    comments.push_back(json::object{{"id", "RC_" + std::to_string(n) + "_" + std::to_string(i)},
                                    {"author", "hubot"},
                                    {"body", std::string(180, 'x')},
                                    {"createdAt", "2024-05-01T09:30:00Z"},
                                    {"path", "src/widgets/engine.cpp"},
                                    {"line", i}});
  }
  return json::object{{"number", n}, {"reviewThreads", std::move(comments)}};
}

// Takes the value by copy, so the coroutine frame owns it and does not depend on the lambda that
// made the call.
boost::asio::awaitable<source_control::Answer> answer_of(json::value value) {
  co_return value;
}

// 24 answers: twelve 1 MiB diffs and twelve details with 2,000 review comments. The values are
// made and measured first; the growth is what the cache's own copies hold.
void BM_LookupCacheResidentMemory(benchmark::State& state) {
  for (auto _ : state) {
    boost::asio::io_context io;
    auto sc = service(io);
    auto& cache = sc->cache();
    // Stays alive past the second reading, so its memory is part of both readings and drops out of
    // the difference.
    std::vector<json::value> values;
    std::size_t json_bytes = 0;
    for (int i = 0; i < 24; ++i) {
      // Even indexes give a string of 1,048,576 letters followed by the index, odd ones a detail,
      // so both shapes alternate and no two values are equal.
      values.push_back(i % 2 == 0 ? json::value(std::string(1 << 20, 'd') + std::to_string(i))
                                  : large_detail(i));
      json_bytes += json::serialize(values.back()).size();
    }
    const std::size_t before = resident_bytes();
    for (int i = 0; i < 24; ++i) {
      auto fetch = [value = values[i]] { return answer_of(value); };
      // Each key is used once, so every lookup has to call its fetch and leave an entry of its
      // own.
      auto got = run(io, cache.lookup("key:" + std::to_string(i), false, fetch));
      benchmark::DoNotOptimize(got);
    }
    const std::size_t after = resident_bytes();
    // Read this beside the ratio: the comparison with json_mib only holds if all 24 answers are
    // still in the cache.
    state.counters["cached_answers"] = static_cast<double>(cache.result_count());
    state.counters["json_mib"] = static_cast<double>(json_bytes) / (1 << 20);
    state.counters["rss_growth_mib"] = static_cast<double>(after - before) / (1 << 20);
    // 1.0 means the memory grew by exactly the JSON size; 20 MiB of JSON and 30 MiB of growth give
    // 1.5.
    state.counters["rss_over_json"] =
        static_cast<double>(after - before) / static_cast<double>(json_bytes);
    run(io, sc->stop());
  }
}
// A single pass, because a later one could reuse memory freed by the first and show less growth.
BENCHMARK(BM_LookupCacheResidentMemory)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
