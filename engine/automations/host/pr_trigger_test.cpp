// The pull-request trigger: reading gh's reply, deriving events between two polls, the state
// file, the selection per trigger, the coalesced firing, and the poller against the real gh and
// the fake GitHub (baseline, events, restart from the state file).
#include "engine/automations/host/pr_trigger.h"

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <fstream>
#include <mutex>

#include "engine/automations/host/git_trigger.h"
#include "engine/automations/host/pr_events.h"
#include "engine/automations/host/pr_query.h"
#include "engine/automations/host/preflight.h"
#include "engine/automations/host/runs.h"
#include "engine/automations/host/testing/triggers.h"
#include "engine/automations/host/tick.h"
#include "tests/github_fake/fake_github.h"
#include "util/read_file.h"

namespace rovedizi::automations::triggers {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Both have forty hex digits, the form of a full commit id, so pr_fired_event accepts them as a
// base. The differing digits make a push visible in ids and in the seven-digit labels.
const std::string kSha1 = "1111111111111111111111111111111111111111";
const std::string kSha2 = "2222222222222222222222222222222222222222";

json::object named(std::string_view key, std::string_view value) {
  json::object o;
  o[key] = value;
  return o;
}
// GraphQL lists arrive as an object with a "nodes" array, so each list in the reply is wrapped
// this way.
json::object nodes(json::array list) {
  json::object o;
  o["nodes"] = std::move(list);
  return o;
}
// Serves for comments and for reviews; a review also needs a "state", which the caller adds.
json::object comment_node(std::string id, std::string author, std::string association,
                          std::string body) {
  json::object c;
  c["id"] = std::move(id);
  c["author"] = named("login", author);
  c["authorAssociation"] = std::move(association);
  c["body"] = std::move(body);
  return c;
}
// An empty conclusion leaves the key out, for suites that are queued or still running.
json::object suite(std::int64_t id, std::string status, std::string conclusion, std::string app) {
  json::object s;
  s["databaseId"] = id;
  s["status"] = std::move(status);
  if (!conclusion.empty()) s["conclusion"] = std::move(conclusion);
  s["app"] = named("slug", app);
  return s;
}

// One pull-request node as GitHub's GraphQL answers it.
struct NodeSpec {
  // A JSON value rather than an integer, so a test can also send a number of the wrong type or
  // sign.
  json::value number = 12;
  std::string state = "OPEN";
  bool draft = false;
  std::string head_sha = kSha1;
  std::vector<std::string> labels;
  json::array reviews;
  json::array comments;
  json::array suites;
  json::array review_requests;
};
// Fields outside the spec are fixed: the author is alice, and the address ends in 12 whatever the
// number. Tests that need another shape change the returned object.
json::object pr_node(const NodeSpec& spec) {
  json::object n;
  n["number"] = spec.number;
  n["title"] = "Fix the build";
  n["body"] = "It was red";
  n["url"] = "https://github.com/acme/web/pull/12";
  n["isDraft"] = spec.draft;
  n["merged"] = spec.state == "MERGED";
  n["state"] = spec.state;
  // Null unless the pull request is merged, so both forms of the field get read.
  n["mergeCommit"] = spec.state == "MERGED" ? json::value(named("oid", kSha2)) : json::value();
  n["authorAssociation"] = "MEMBER";
  n["author"] = named("login", "alice");
  n["baseRefName"] = "main";
  n["headRefName"] = "fix-build";
  n["headRefOid"] = spec.head_sha;
  json::array labels;
  for (const auto& l : spec.labels) labels.push_back(named("name", l));
  n["labels"] = nodes(labels);
  n["reviewRequests"] = nodes(spec.review_requests);
  n["reviews"] = nodes(spec.reviews);
  n["comments"] = nodes(spec.comments);
  n["reviewThreads"] = nodes({});
  json::object commit;
  commit["oid"] = spec.head_sha;
  commit["checkSuites"] = nodes(spec.suites);
  json::object commit_node;
  commit_node["commit"] = std::move(commit);
  n["commits"] = nodes({commit_node});
  return n;
}
// Puts the two lists under data.repository, where read_pull_requests looks for them.
json::value reply(json::array open, json::array merged = {}) {
  json::object repository;
  repository["open"] = nodes(std::move(open));
  repository["merged"] = nodes(std::move(merged));
  json::object data;
  data["repository"] = std::move(repository);
  json::object o;
  o["data"] = std::move(data);
  return o;
}

// For replies that hold exactly one usable pull request; any other count fails the expectation.
PullRequest one(const std::string& text) {
  auto read = read_pull_requests(text);
  EXPECT_TRUE(read) << to_string(read.error());
  EXPECT_EQ(read->size(), 1u);
  return read->begin()->second;
}

TEST(PrQuery, RepositoryTextsAndReplyFailures) {
  EXPECT_EQ(split_owner_name("acme/web"), std::make_pair(std::string("acme"), std::string("web")));
  for (auto bad : {"acme", "acme/web/x", "/web", "acme/"}) EXPECT_FALSE(split_owner_name(bad));
  // No fake GitHub is needed here, since a name that cannot be split is refused before gh is run.
  EXPECT_EQ(to_string(fetch_pull_requests("acme").error()), "acme is not owner/name");
  EXPECT_EQ(fetch_pull_requests("acme").error().which, PrQueryError::Case::NotOwnerName);

  EXPECT_EQ(to_string(read_pull_requests(R"({"errors":[{"message":"Bad credentials"}]})").error()),
            "Bad credentials");
  // An error without a message has a case of its own, so the text falls back to a general one
  // instead of being empty.
  EXPECT_EQ(to_string(read_pull_requests(R"({"errors":[{}]})").error()), "GitHub error");
  EXPECT_EQ(read_pull_requests(R"({"errors":[{}]})").error().which,
            PrQueryError::Case::GitHubUnsaid);
  EXPECT_EQ(to_string(read_pull_requests(R"({"data":{"repository":null}})").error()),
            "repository not found");
  // An empty error list does not count as a failure, and a repository without the two lists reads
  // as having no pull requests.
  EXPECT_TRUE(read_pull_requests(R"({"errors":[],"data":{"repository":{}}})"));
  const PrQueryError html = read_pull_requests("<html>").error();
  EXPECT_EQ(html.which, PrQueryError::Case::Unreadable);
  // The reader's error is kept whole and its text follows the prefix.
  EXPECT_FALSE(html.syntax.message.empty());
  EXPECT_EQ(to_string(html), "unreadable gh reply: " + html.syntax.message);

  // A node whose number is text or negative is skipped without failing the reply: of three nodes
  // only 12 remains.
  NodeSpec text_number;
  text_number.number = "7";
  NodeSpec negative;
  negative.number = -3;
  NodeSpec fine;
  auto read = read_pull_requests(
      json::serialize(reply({pr_node(text_number), pr_node(negative), pr_node(fine)})));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->size(), 1u);
  EXPECT_TRUE(read->contains(12));
}

// Users are named by login and teams by slug, in sorted order, so zed and alpha come out as alpha,
// zed. The null reviewer is left out.
TEST(PrQuery, FieldsReviewRequestsAndTheCiSummary) {
  NodeSpec spec;
  json::object zed;
  zed["requestedReviewer"] = named("login", "zed");
  json::object team;
  team["requestedReviewer"] = named("slug", "alpha");
  json::object nobody;
  nobody["requestedReviewer"] = nullptr;
  spec.review_requests = {zed, team, nobody};
  // Neither open nor merged, although it sits in the list of open ones: the flag follows the
  // node's own state. The null isDraft set below must read as false.
  spec.state = "CLOSED";
  auto node = pr_node(spec);
  node["isDraft"] = nullptr;
  PullRequest pr = one(json::serialize(reply({node})));
  EXPECT_EQ(pr.reviewRequests, (std::vector<std::string>{"alpha", "zed"}));
  EXPECT_FALSE(pr.open);
  EXPECT_FALSE(pr.draft);
  EXPECT_EQ(pr.author, "alice");
  EXPECT_EQ(pr.headSha, kSha1);

  // The suite id of the summary is that of a failing suite if there is one, even while the state
  // is pending: the first case gives 2 and not 3. TIMED_OUT counts as failing, and the name "b",
  // which fails twice, is listed once. In the passing case the id is 8, from the queued suite.
  struct Case {
    const char* what;
    json::array suites;
    std::optional<Ci> ci;
  } cases[] = {
      {"pending beats failed",
       {suite(1, "COMPLETED", "SUCCESS", "x"), suite(2, "COMPLETED", "FAILURE", "ci"),
        suite(3, "IN_PROGRESS", "", "y")},
       Ci{kSha1, CiState::Pending, "2", {"ci"}}},
      {"failing names sorted, smallest failing id",
       {suite(7, "COMPLETED", "FAILURE", "b"), suite(5, "COMPLETED", "TIMED_OUT", "a"),
        suite(9, "COMPLETED", "FAILURE", "b")},
       Ci{kSha1, CiState::Failed, "5", {"a", "b"}}},
      {"queued never holds a commit pending",
       {suite(3, "COMPLETED", "SUCCESS", "a"), suite(8, "QUEUED", "", "b")},
       Ci{kSha1, CiState::Passed, "8", {}}},
      {"no suites", {}, std::nullopt},
  };
  for (auto& c : cases) {
    NodeSpec s;
    s.suites = c.suites;
    EXPECT_EQ(one(json::serialize(reply({pr_node(s)}))).ci, c.ci) << c.what;
  }
}

// Writes one record with labels, a review and CI, expects an equal snapshot back, then damages one
// thing at a time in the JSON to see which records are refused.
TEST(PrQuery, TheStateFileRoundTripsAndRefusesARecordWithoutMerged) {
  NodeSpec spec;
  spec.labels = {"docs"};
  spec.reviews = {comment_node("R1", "bob", "NONE", "ok")};
  spec.reviews[0].as_object()["state"] = "APPROVED";
  spec.suites = {suite(4, "COMPLETED", "FAILURE", "ci")};
  PrSnapshot snapshot{{12, one(json::serialize(reply({pr_node(spec)})))}};
  const std::string text = snapshot_text(snapshot);
  // Pins the compact form and the order of the first keys, which a comparison after reading back
  // would not notice.
  EXPECT_TRUE(text.starts_with(R"({"12":{"number":12,"title":)")) << text;
  EXPECT_EQ(read_snapshot(text), snapshot);

  auto value = json::parse(text);
  // CI is optional in the file: a record without the key loads with no CI, unlike the required
  // "merged" at the end of this test.
  value.as_object()["12"].as_object().erase("ci");
  auto without_ci = read_snapshot(json::serialize(value));
  ASSERT_TRUE(without_ci);
  EXPECT_FALSE(without_ci->at(12).ci);
  // A key that is no pull-request number makes the file unusable.
  for (const char* key : {"x", "", "-1", "12a", "99999999999999999999"}) {
    // The record itself stays valid and only its key changes, so the key alone causes the refusal.
    // The last key has twenty nines, too large for 64 bits.
    auto renamed = json::parse(text);
    renamed.as_object()[key] = renamed.as_object()["12"];
    renamed.as_object().erase("12");
    EXPECT_FALSE(read_snapshot(json::serialize(renamed))) << key;
  }
  // A list or a flag written as null is no value of its type: the file is unusable.
  for (const char* key : {"labels", "open", "reviewRequests", "reviews", "comments"}) {
    auto nulled = json::parse(text);
    nulled.as_object()["12"].as_object()[key] = nullptr;
    EXPECT_FALSE(read_snapshot(json::serialize(nulled))) << key;
  }
  auto failing_null = json::parse(text);
  failing_null.as_object()["12"].as_object()["ci"].as_object()["failing"] = nullptr;
  EXPECT_FALSE(read_snapshot(json::serialize(failing_null)));
  // This value lost "ci" earlier and still loaded, so the refusal now comes from the missing
  // "merged".
  value.as_object()["12"].as_object().erase("merged");
  EXPECT_FALSE(read_snapshot(json::serialize(value)));
}

// An open pull request with no labels, comments or CI, so any event in a test stems from what that
// test sets.
PullRequest base_pr() {
  PullRequest pr;
  pr.number = 12;
  pr.open = true;
  pr.headSha = kSha1;
  pr.author = "alice";
  return pr;
}

// No entry gives an empty list, so a missing event shows up as a plain list difference instead of
// an access to an empty optional.
std::vector<std::string> ids(const std::optional<PrEntry>& entry) {
  std::vector<std::string> out;
  if (entry)
    for (const auto& e : entry->events) out.push_back(e.id);
  return out;
}
std::vector<std::string> labels(const std::optional<PrEntry>& entry) {
  std::vector<std::string> out;
  if (entry)
    for (const auto& e : entry->events) out.push_back(e.label);
  return out;
}

// An empty snapshot stands for a pull request never seen before. Its label "docs" gives no event
// of its own, only the opening does, and a draft gives nothing.
TEST(PrEvents, FirstSightOnlyOpensOrMerges) {
  PullRequest open = base_pr();
  open.labels = {"docs"};
  EXPECT_EQ(ids(derive_pr_events(open, {}, std::nullopt)),
            (std::vector<std::string>{"pr:12:opened:opened"}));
  PullRequest draft = open;
  draft.draft = true;
  EXPECT_FALSE(derive_pr_events(draft, {}, std::nullopt));
  PullRequest merged = base_pr();
  merged.open = false;
  merged.merged = true;
  EXPECT_EQ(ids(derive_pr_events(merged, {}, std::nullopt)),
            (std::vector<std::string>{"pr:12:merged:"}));
}

TEST(PrEvents, ChangesSincePreviousCopy) {
  const PullRequest before = base_pr();
  // Copies the previous state and applies one change, so the events come from that change alone.
  // The previous copy is stored under 12, the number base_pr sets, and the viewer is "me".
  auto with = [&](const std::function<void(PullRequest&)>& change, PullRequest prev = base_pr()) {
    PullRequest now = prev;
    change(now);
    return derive_pr_events(now, PrSnapshot{{12, prev}}, std::string("me"));
  };
  PullRequest draft = before;
  draft.draft = true;
  EXPECT_EQ(labels(with([](PullRequest& p) { p.draft = false; }, draft)),
            (std::vector<std::string>{"marked ready for review"}));
  // A push to a draft is reported although the draft's first sight is not. The id holds the whole
  // commit id, while the label below shows its first seven digits.
  EXPECT_EQ(ids(with([](PullRequest& p) { p.headSha = kSha2; }, draft)),
            (std::vector<std::string>{"pr:12:pushed:" + kSha2}));
  EXPECT_EQ(labels(with([](PullRequest& p) { p.headSha = kSha2; })),
            (std::vector<std::string>{"pushed 2222222"}));
  EXPECT_EQ(ids(with([](PullRequest& p) { p.labels = {"docs"}; })),
            (std::vector<std::string>{"pr:12:label:docs"}));
  EXPECT_EQ(labels(with([](PullRequest& p) { p.reviewRequests = {"zed"}; })),
            (std::vector<std::string>{"review requested from zed"}));

  // CI: a state change on one commit fires, the same state again does not, a new commit does.
  PullRequest failed = before;
  // The baseline for the cases below: CI already failed on the first commit, with suite 5.
  failed.ci = Ci{kSha1, CiState::Failed, "5", {"a", "b"}};
  EXPECT_EQ(labels(with([&](PullRequest& p) { p.ci = failed.ci; })),
            (std::vector<std::string>{"CI failed (a, b)"}));
  // From failed to passed on the same commit. The id joins the seven-digit commit and the suite,
  // here 1111111 and 6, so a later pass from another suite would get a different id.
  EXPECT_EQ(ids(with(
                [](PullRequest& p) {
                  p.ci = Ci{kSha1, CiState::Passed, "6", {}};
                },
                failed)),
            (std::vector<std::string>{"pr:12:ci_passed:1111111:6"}));
  // Another suite id with the same commit and state is no change, and a pending state on a new
  // commit is not reported either.
  EXPECT_FALSE(with([](PullRequest& p) { p.ci->suiteId = "9"; }, failed));
  EXPECT_FALSE(with([](PullRequest& p) { p.ci = Ci{kSha2, CiState::Pending, "9", {}}; }, failed));
  // A merge that arrives together with a CI pass for another commit gives a single event.
  EXPECT_FALSE(with(
                   [](PullRequest& p) {
                     p.open = false;
                     p.merged = true;
                     p.ci = Ci{kSha2, CiState::Passed, "9", {}};
                   },
                   failed)
                   ->events.size() != 1);

  // Reviews and comments: the viewer's own review fires nothing, its comment only the command.
  auto reviews = with([](PullRequest& p) {
    // The viewer is "me" and the second review is by "Me": logins are compared without regard to
    // case, so that review is dropped.
    p.reviews = {Comment{"R1", "alice", "MEMBER", "fix it", "CHANGES_REQUESTED"},
                 Comment{"R2", "Me", "OWNER", "fine", std::nullopt}};
  });
  EXPECT_EQ(labels(reviews), (std::vector<std::string>{"alice reviewed (changes requested)"}));
  auto comments = with([](PullRequest& p) {
    // The viewer's comment gives the command event alone, so an automation's own comments do not
    // come back as review comments. Bob's gives both, and even "hi" counts as a command here,
    // because the prefix belongs to the trigger and is checked later in unseen_pr_events.
    p.comments = {Comment{"C1", "ME", "OWNER", "/rovedizi go", std::nullopt},
                  Comment{"C2", "bob", "NONE", "hi", std::nullopt}};
  });
  EXPECT_EQ(ids(comments),
            (std::vector<std::string>{"pr:12:command:C1", "pr:12:command:C2", "pr:12:comment:C2"}));
  EXPECT_EQ(comments->events[0].body, "/rovedizi go");
  PullRequest commented = before;
  // The id C9 was already known among the review comments, so finding it among the plain comments
  // is nothing new.
  commented.reviewComments = {Comment{"C9", "bob", "NONE", "x", std::nullopt}};
  EXPECT_FALSE(with(
      [](PullRequest& p) {
        p.comments = {Comment{"C9", "bob", "NONE", "x", {}}};
      },
      commented));
}

TEST(PrTrigger, BackoffDoublesToHalfAnHourAndMergedSnapshotsKeep200) {
  auto backoff = std::chrono::milliseconds(3min);
  // 3 minutes become 6, 12 and 24; the fourth doubling would give 48 and is cut to 30.
  for (int i = 0; i < 3; ++i) backoff = next_backoff(backoff);
  EXPECT_EQ(backoff, 24min);
  EXPECT_EQ(backoff_pause(backoff, 3min), 21min);
  backoff = next_backoff(backoff);
  EXPECT_EQ(backoff, 30min);
  EXPECT_EQ(backoff_pause(backoff, 3min), 27min);

  PrSnapshot old;
  // Exactly at the limit: adding number 500 makes 201 entries, so the lowest, 1, has to go.
  for (std::uint64_t n = 1; n <= 200; ++n) old[n].number = n;
  PrSnapshot fetched{{500, PullRequest{}}};
  auto merged = merge_snapshot(old, fetched);
  EXPECT_EQ(merged.size(), 200u);
  EXPECT_FALSE(merged.contains(1));
  EXPECT_TRUE(merged.contains(500));
  EXPECT_EQ(poll_interval(PrTrigger{}), 3min);
  PrTrigger zero;
  zero.intervalMinutes = 0;
  EXPECT_EQ(poll_interval(zero), 1min);
}

// Builds the batch by hand, so label, ids and context lines can be checked without a host. The
// base pull request has no description and the push event has no body, and neither leaves a line.
TEST(PrTrigger, AFiredBatchCarriesOnlyACommitIdToGit) {
  AutomationHost::PendingPrBatch batch;
  batch.repo = "acme/web";
  batch.pull_request = base_pr();
  batch.pull_request.title = "Fix";
  batch.pull_request.ci = Ci{kSha1, CiState::Failed, "5", {"a", "b"}};
  // The last two events stem from one comment and share a label. The label names them once, while
  // all three ids are kept so that each gets recorded.
  batch.events = {PullRequestEvent{PrEvent::Pushed, "pr:12:pushed:x", "pushed 1111111", {}, {}, {}},
                  PullRequestEvent{PrEvent::CommentCommand, "pr:12:command:C1", "bob commented",
                                   "bob", "MEMBER", "/rovedizi go"},
                  PullRequestEvent{PrEvent::ReviewComment, "pr:12:comment:C1", "bob commented",
                                   "bob", "MEMBER", "/rovedizi go"}};
  FiredEvent event = pr_fired_event(batch, Instant{});
  EXPECT_EQ(event.trigger.label, "PR #12: pushed 1111111, bob commented");
  EXPECT_EQ(event.trigger.eventId, "pr:12:comment:C1");
  EXPECT_EQ(event.extra_event_ids.size(), 3u);
  EXPECT_EQ(event.baseRef, kSha1);
  EXPECT_EQ(event.fetch, "pull/12/head");
  EXPECT_EQ(event.vars.at("repo"), "acme/web");
  EXPECT_EQ(event.lines.back(), (std::pair<std::string, std::string>{"Failing checks", "a\nb"}));
  EXPECT_EQ(event.lines[1].first, "command comment by bob");  // no description line

  // A head that is no commit id (an option, a revision expression) never becomes a base.
  for (const std::string head : {"--upload-pack=touch /tmp/x", "HEAD~1", "abc1234"}) {
    batch.pull_request.headSha = head;
    EXPECT_FALSE(pr_fired_event(batch, Instant{}).baseRef) << head;
  }
}

class PrTriggerHost : public automations::testing::TriggerHost {
 protected:
  // Awaits an operation and throws its answer away, so that finish can run operations that return
  // something.
  template <class T>
  static boost::asio::awaitable<void> drop(Answer<T> op) {
    (void)co_await std::move(op);
  }
};

// Calls unseen_pr_events directly, with the prefix "/rovedizi", and narrows one entry step by step
// through filters, a closed pull request and a recorded id.
TEST_F(PrTriggerHost, SelectionByKindPrefixAssociationAndRecordedIds) {
  Automation a = saved(R"([{"kind":"pr","events":["ci_passed","comment_command"]}])");
  auto command = [](std::string body, std::string association) {
    // The body is part of the id, so the expected lists show which comment passed.
    return PullRequestEvent{
        PrEvent::CommentCommand, "pr:12:command:" + body, "x commented", "x", association, body};
  };
  // One event for each reason to keep or drop: leading blanks with a stranger's association, wrong
  // case, a prefix that runs on into a word, a CI pass, and a push the trigger does not ask for.
  PrEntry entry{
      base_pr(),
      {command("  /rovedizi fix it", "NONE"), command("/Rovedizi no", "OWNER"),
       command("/rovediziplease", "member"),
       PullRequestEvent{PrEvent::CiPassed, "pr:12:ci_passed:1:1", "CI passed", {}, {}, {}},
       PullRequestEvent{PrEvent::Pushed, "pr:12:pushed:1", "pushed", {}, {}, {}}}};
  auto selected = [&](const PrTrigger& trigger, const PrEntry& e) {
    std::vector<std::string> out;
    for (const auto& ev : unseen_pr_events(*host, e, trigger, "/rovedizi", a.id))
      out.push_back(ev.id);
    return out;
  };
  PrTrigger trigger = std::get<PrTrigger>(a.triggers[0]);
  // An association filter with "not_one_of" does not turn on the check of the commenter, so the
  // command with NONE is still taken.
  trigger.filters = {
      proto::Filter{"authorAssociation", "not_one_of", std::vector<std::string>{"BOT"}}};
  EXPECT_EQ(selected(trigger, entry),
            (std::vector<std::string>{"pr:12:command:  /rovedizi fix it",
                                      "pr:12:command:/rovediziplease", "pr:12:ci_passed:1:1"}));
  // The default filters do turn it on: NONE is dropped, while "member" passes because the
  // comparison ignores case.
  trigger.filters = proto::default_pr_filters();
  EXPECT_EQ(selected(trigger, entry),
            (std::vector<std::string>{"pr:12:command:/rovediziplease", "pr:12:ci_passed:1:1"}));
  // Closing removes the CI event, whereas the command is still taken.
  PrEntry closed = entry;
  closed.pull_request.open = false;
  EXPECT_EQ(selected(trigger, closed), (std::vector<std::string>{"pr:12:command:/rovediziplease"}));
  // The entry is open again here, so the CI event is missing because its id is recorded for this
  // automation.
  ASSERT_TRUE(host->record_event(a.id, "pr:12:ci_passed:1:1", "run_x", clock->t));
  EXPECT_EQ(selected(trigger, entry), (std::vector<std::string>{"pr:12:command:/rovediziplease"}));
}

// The poller runs the real gh against the fake GitHub: a baseline poll, then one that finds a
// push, a label and a command comment, coalesced into one run; after a restart the state file
// is the baseline, so only what changed meanwhile fires.
TEST_F(PrTriggerHost, PollsThroughGhCoalescesIntoOneRunAndResumesFromItsStateFile) {
  rovedizi::testing::FakeGithub github(root / "github");
  github.sign_in("octocat");
  github.apply_env();
  // The handler reads the spec while the test body changes it, so both take this mutex.
  std::mutex mutex;
  NodeSpec spec;
  std::atomic<int> polls{0};
  github.set_handler([&](const rovedizi::testing::GithubRequest& request) {
    // Answers the poller's question for the viewer's login. Every other request must be the
    // pull-request query, or it gets a not-found reply.
    if (request.path() == "/user")
      return rovedizi::testing::GithubResponse::json(json::parse(R"({"login":"octocat"})"));
    if (!request.is_graphql("merged: pullRequests"))
      return rovedizi::testing::GithubResponse::not_found();
    auto vars = request.variables();
    EXPECT_EQ(vars["owner"], "acme");
    EXPECT_EQ(vars["name"], "web");
    std::lock_guard lock(mutex);
    ++polls;
    return rovedizi::testing::GithubResponse::json(reply({pr_node(spec)}));
  });
  Automation a = saved(
      R"([{"kind":"pr","events":["pushed","label_added","comment_command"],"coalesceSeconds":30}])");
  const auto state = state_file_path(trigger_state_folder(root / "profile"), "pr", "acme/web");
  // Used for the first start and the restart with the same state file; the interval of 100
  // milliseconds keeps the test short.
  auto start = [&] {
    auto id = host->watchers().spawn(poll_pull_requests(host, "acme/web", state, 100ms), "pr");
    ASSERT_NE(id, 0u);
  };
  start();
  // The file is written at the end of a poll, after any report is posted, so once it exists an
  // empty report list proves the baseline was silent.
  ASSERT_TRUE(pump_until([&] { return std::filesystem::exists(state); }));
  EXPECT_TRUE(host->take_pr_reports().empty());  // the baseline fires nothing
  auto saved_state = read_snapshot(*util::read_file(state));
  ASSERT_TRUE(saved_state && saved_state->contains(12));

  {
    // All three changes happen under one lock, so a poll sees either none or all of them and they
    // arrive in one report.
    std::lock_guard lock(mutex);
    spec.head_sha = kSha2;
    spec.labels = {"docs"};
    spec.comments = {comment_node("C1", "octocat", "OWNER", "/rovedizi please fix")};
  }
  std::vector<PrPollReport> reports;
  ASSERT_TRUE(pump_until([&] {
    for (auto& r : host->take_pr_reports()) reports.push_back(std::move(r));
    return !reports.empty();
  }));
  ASSERT_EQ(reports[0].pull_requests.size(), 1u);
  EXPECT_EQ(reports[0].viewer, "octocat");
  // The comment is by octocat, who is also the viewer, so it yields the command event and no
  // comment event.
  EXPECT_EQ(
      ids(reports[0].pull_requests[0]),
      (std::vector<std::string>{"pr:12:pushed:" + kSha2, "pr:12:label:docs", "pr:12:command:C1"}));
  for (auto& r : reports) finish(intake_pull_request_event(host, r));
  // Nothing has fired yet, so no id is recorded and the selection takes the same events again; the
  // batch itself keeps them out by id.
  finish(intake_pull_request_event(host, reports[0]));  // a repeated report adds nothing
  ASSERT_EQ(host->pending_pr_batches().size(), 1u);
  EXPECT_EQ(host->pending_pr_batches().begin()->second.events.size(), 3u);
  // The test clock stands still, so the deadline is its time plus the trigger's 30 seconds. At 29
  // nothing is due; at 30 the batch is, since a deadline equal to now counts.
  finish(fire_due_pr_batches(host, clock->t + 29s));
  EXPECT_TRUE(runs_of(a.id).empty());
  finish(fire_due_pr_batches(host, clock->t + 30s));
  auto runs = runs_of(a.id);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].trigger.label, "PR #12: pushed 2222222, labeled docs, octocat commented");
  EXPECT_TRUE(host->pending_pr_batches().empty());

  // Restart: the new poller compares with the file, not with a fresh baseline.
  host->watchers().cancel();
  // Waits until the old poller is gone before the label is added. Otherwise it could still see the
  // change and save it, and the new poller would find nothing to report.
  ASSERT_TRUE(pump_until([&] { return host->watchers().size() == 0; }));
  {
    std::lock_guard lock(mutex);
    spec.labels = {"docs", "urgent"};
  }
  start();
  reports.clear();
  ASSERT_TRUE(pump_until([&] {
    for (auto& r : host->take_pr_reports()) reports.push_back(std::move(r));
    return !reports.empty();
  }));
  // The push, "docs" and the command are already in the file; without it this first poll would
  // have been a silent baseline.
  EXPECT_EQ(ids(reports[0].pull_requests[0]), (std::vector<std::string>{"pr:12:label:urgent"}));
}

// The setup starts one poller per repository (shortest interval) and replaces it when the
// interval changes.
// The no-open-pull-requests preflight reads the open pull requests through the same query as
// the poller, so a merged one never counts and a bad repository text gets the query's own error.
TEST_F(PrTriggerHost, TheNoOpenPullRequestsPreflightReadsTheSharedQuery) {
  rovedizi::testing::FakeGithub github(root / "github");
  github.sign_in("octocat");
  github.apply_env();
  github.set_handler([&](const rovedizi::testing::GithubRequest& request) {
    if (request.path() == "/user")
      return rovedizi::testing::GithubResponse::json(json::parse(R"({"login":"octocat"})"));
    if (!request.is_graphql("merged: pullRequests"))
      return rovedizi::testing::GithubResponse::not_found();
    // The open one carries "docs" and the merged one "security", so a match on "security" would
    // mean that merged pull requests are counted.
    NodeSpec open;
    open.labels = {"docs"};
    NodeSpec merged;
    merged.number = 13;
    merged.state = "MERGED";
    merged.labels = {"security"};
    return rovedizi::testing::GithubResponse::json(reply({pr_node(open)}, {pr_node(merged)}));
  });
  // Runs the preflight with a single filter and returns kind and reason together, so one
  // comparison covers both.
  auto verdict = [&](std::optional<std::string> repo, proto::Filter filter) {
    preflight::Inputs in;
    in.project_folder = root.string();
    in.github_repo = std::move(repo);
    auto v = preflight::run_preflight(NoOpenPrsMatching{{std::move(filter)}}, in);
    return std::make_pair(v.kind, v.reason());
  };
  using Kind = preflight::Verdict::Kind;
  const proto::Filter docs{"labels", "one_of", std::vector<std::string>{"docs"}};
  const proto::Filter security{"labels", "one_of", std::vector<std::string>{"security"}};
  // "@me" stands for the signed-in octocat, but the author of both nodes is alice, so nothing
  // matches.
  const proto::Filter mine{"author", "equals", std::string("@me")};
  EXPECT_EQ(verdict("acme/web", docs), std::make_pair(Kind::Run, std::string()));
  EXPECT_EQ(verdict("acme/web", security),
            std::make_pair(Kind::Skip, std::string("no open pull requests match")));
  EXPECT_EQ(verdict("acme/web", mine),
            std::make_pair(Kind::Skip, std::string("no open pull requests match")));
  // A malformed name and a missing repository give an error and not a skip, since neither says
  // anything about open pull requests.
  EXPECT_EQ(verdict("acme", docs),
            std::make_pair(Kind::Error, std::string("acme is not owner/name")));
  EXPECT_EQ(verdict(std::nullopt, docs),
            std::make_pair(Kind::Error, std::string("the project has no GitHub repository")));
}

// A project's repository is asked of gh once for the life of the host, a project without one
// included, and testing an automation's preflight reads the same remembered answer.
TEST_F(PrTriggerHost, AProjectsRepositoryIsAskedOfGhOnce) {
  const std::filesystem::path bin = root / "bin";
  std::filesystem::create_directories(bin);
  {
    std::ofstream gh(bin / "gh");
    gh << "#!/bin/sh\ncat \"" << (root / "answer").string() << "\"\n";
  }
  std::filesystem::permissions(bin / "gh", std::filesystem::perms::owner_all);
  // The folder goes in front of PATH so that this gh is found first; the old value is put back at
  // the end for the tests that follow.
  const std::string old_path = ::getenv("PATH") ? ::getenv("PATH") : "";
  ::setenv("PATH", (bin.string() + ":" + old_path).c_str(), 1);
  // Both projects use the same folder and still get different answers, so the answer is remembered
  // per project and not per folder.
  const ProjectInfo without{"p2", "app", (root / "repo").string(), std::nullopt};
  const ProjectInfo later{"p3", "api", (root / "repo").string(), std::nullopt};
  hooks->projects["p2"] = without;
  std::ofstream(root / "answer") << "no GitHub remote\n";
  EXPECT_EQ(host->repo_of(without), std::nullopt);
  // gh would now name a repository, yet p2 keeps its remembered answer of none; p3, not asked
  // before, gets the new one.
  std::ofstream(root / "answer") << "octo/app\n";
  EXPECT_EQ(host->repo_of(without), std::nullopt);
  EXPECT_EQ(host->repo_of(later), "octo/app");
  std::ofstream(root / "answer") << "octo/other\n";
  EXPECT_EQ(host->repo_of(later), "octo/app");

  Automation draft;
  draft.projectId = "p2";
  draft.preflight = NoOpenPrsMatching{};
  // Asking gh again would give octo/other at this point, so the error shows that the preflight
  // used the remembered answer for p2.
  auto tested = run(test_automation_preflight(host, draft));
  ASSERT_TRUE(tested) << to_string(tested.error());
  EXPECT_EQ(tested->at("error"), "the project has no GitHub repository");
  ::setenv("PATH", old_path.c_str(), 1);
}

TEST_F(PrTriggerHost, SetupRunsOnePollerPerRepository) {
  ::setenv("GH_CONFIG_DIR", (root / "gh-signed-out").c_str(), 1);  // the pollers' gh fails fast
  // The first automation asks for the default of 3 minutes and the second for 1, both on acme/web,
  // so they share one poller with the fingerprint "1".
  Automation a = saved(R"([{"kind":"pr","events":["opened"]}])");
  Automation b = saved(R"([{"kind":"pr","events":["opened"],"intervalMinutes":1}])");
  finish(setup_pr_watchers(host));
  ASSERT_EQ(host->pr_watchers().size(), 1u);
  EXPECT_EQ(host->pr_watchers().at("acme/web").fingerprint, "1");
  const auto task = host->pr_watchers().at("acme/web").task;
  // A second setup with nothing changed must keep the same task, or every setup would restart the
  // poller.
  finish(setup_pr_watchers(host));
  EXPECT_EQ(host->pr_watchers().at("acme/web").task, task);
  // The deleted automation was the one with the longer interval, so the shortest stays at 1 minute
  // and the task is kept.
  finish(drop(delete_automation(host, a.id)));
  finish(setup_pr_watchers(host));
  EXPECT_EQ(host->pr_watchers().at("acme/web").task, task);
  // With the last interested automation disabled, the repository is no longer wanted and its
  // watcher is cancelled and removed.
  finish(drop(set_automation_enabled(host, b.id, false)));
  finish(setup_pr_watchers(host));
  EXPECT_TRUE(host->pr_watchers().empty());
}

}  // namespace
}  // namespace rovedizi::automations::triggers
