// The checkout change-request watch on a scripted source and a clock the tests advance: items
// only on a changed answer, one GitHub lookup per due refresh shared by every watch of a key,
// the back-off after failures, branch overrides and switches, entries released with their
// last watch, and shutdown ending every watch.
#include "engine/checkouts/change_requests/watch.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <deque>

#include "util/testing/run_until_done.h"

namespace rovedizi::change_requests {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using source_control::BranchLookup;
using source_control::GithubErrorKind;

// The fields other than number and title are fixed and url follows from the number, so two calls
// with the same arguments compare equal. The tests use pull_request(7) both as the scripted answer
// and as the expected value.
PullRequestSummary pull_request(std::uint64_t number, std::string title = "Widgets") {
  PullRequestSummary pr;
  pr.provider = "github";
  pr.number = number;
  pr.title = std::move(title);
  pr.url = "https://github.com/octo/widgets/pull/" + std::to_string(number);
  pr.base_ref = "main";
  pr.head_ref = "feature";
  return pr;
}

// Each name is derived from the branch the way a clone of octo/widgets would give it: "feature"
// has the upstream "origin/feature" and the head candidates "octo:feature" and "feature". The
// branch override test relies on this upstream being set, since it checks that the override clears
// it.
CheckoutRemote remote_on(std::string branch) {
  CheckoutRemote remote;
  remote.toplevel = "/work/widgets";
  remote.branch = branch;
  remote.headBranch = branch;
  remote.headCandidates = {"octo:" + branch, branch};
  remote.upstream = "origin/" + branch;
  remote.remote = "origin";
  remote.url = "https://github.com/octo/widgets.git";
  remote.host = "github.com";
  remote.owner = "octo";
  remote.repo = "widgets";
  return remote;
}

// Answers from the test: the checkout's record, and lookups from a queue (the last answer
// repeats); every lookup is recorded with the fake time it ran at.
class ScriptedSource final : public ChangeRequestSource {
 public:
  explicit ScriptedSource(Clock::time_point* now) : now_(now) {}
  asio::awaitable<std::optional<CheckoutRemote>> inspect(std::filesystem::path) override {
    ++inspections;
    co_return checkout;
  }
  asio::awaitable<BranchLookup> lookup(CheckoutRemote remote) override {
    // The request is recorded before the answer is picked, so a failing answer still counts as a
    // lookup.
    lookups.push_back(remote);
    lookup_times.push_back(*now_);
    // The queue must hold at least one answer, because front() on an empty deque is undefined.
    // With the answers A and B the lookups return A, B, B and so on.
    BranchLookup answer = answers.front();
    if (answers.size() > 1) answers.pop_front();
    co_return answer;
  }

  std::optional<CheckoutRemote> checkout = remote_on("feature");
  // The default is a successful lookup that found no pull request, which is different from the
  // std::unexpected answers the failure tests queue.
  std::deque<BranchLookup> answers{BranchLookup(std::optional<PullRequestSummary>())};
  std::vector<CheckoutRemote> lookups;
  std::vector<Clock::time_point> lookup_times;
  int inspections = 0;

 private:
  // Borrowed from the fixture, which advances the same time point in its sleep function, so the
  // stamps follow the fake clock.
  Clock::time_point* now_;
};

class WatchTest : public ::testing::Test {
 protected:
  WatchTest() {
    source_ = std::make_shared<ScriptedSource>(&now_);
    WatchClock clock;
    clock.now = [this] { return now_; };
    // This instant is 2024-05-01T10:00:00Z, the updatedAt text the first test expects. It is
    // separate from now_ and does not move when the fake clock does.
    clock.wall_now = [] { return std::chrono::system_clock::time_point(1714557600s); };
    // Every wait passes at once on the fake clock.
    clock.sleep = [this](Clock::duration d) -> asio::awaitable<void> {
      now_ += d;
      slept_ += d;
      // The post gives control back to the io_context after each wait. Without a suspension here a
      // loop that keeps sleeping could run on inside one handler, and step_for would not get to
      // compare now_ with its deadline.
      co_await asio::post(asio::use_awaitable);
    };
    watcher_ = std::make_shared<ChangeRequestWatcher>(io_.get_executor(), "device-1", source_,
                                                      std::move(clock));
  }

  // Every watch made here has the same checkout id and path, so two calls with the same branch
  // share one entry in the watcher.
  std::unique_ptr<CheckoutWatch> watch(std::optional<std::string> branch = std::nullopt) {
    return std::make_unique<CheckoutWatch>(watcher_, std::string(64, 'a'), "/work/widgets",
                                           std::move(branch));
  }

  // Runs until the watch gives an item or ends, where nullopt means it ended. Use it where an item
  // is due or the watcher is stopped: on an unchanged answer the loop goes on waiting, and
  // step_for is the call that bounds the fake time.
  std::optional<CheckoutChangeRequest> step(CheckoutWatch& w) {
    auto stepped = util::testing::run_until_complete(io_, w.run_refresh_loop());
    return stepped;
  }

  // Steps `w` until the fake clock has passed `span` more, then stops the watcher; the item
  // the step produced meanwhile, if any.
  std::optional<CheckoutChangeRequest> step_for(CheckoutWatch& w, Clock::duration span) {
    const auto until = now_ + span;
    // The outer optional tells whether the coroutine has finished, the inner one whether it
    // produced an item. A single optional could not tell "still running" from "ended with
    // nothing".
    std::optional<std::optional<CheckoutChangeRequest>> out;
    asio::co_spawn(io_, w.run_refresh_loop(),
                   [&](std::exception_ptr, std::optional<CheckoutChangeRequest> item) {
                     out = std::move(item);
                   });
    while (!out && now_ < until) io_.run_one();
    // The stop ends the pending loop, and the handler writes to the local `out`, so the io_context
    // has to run until that write has happened before this function returns. The watcher stays
    // stopped, so a later step on it gives no item.
    watcher_->stop();
    while (!out) io_.run_one();
    return *out;
  }

  // Declared first and so destroyed last, after the watcher that was built on its executor. In the
  // same way now_ outlives source_, which points at it.
  asio::io_context io_;
  Clock::time_point now_{1000h};
  Clock::duration slept_{};
  std::shared_ptr<ScriptedSource> source_;
  std::shared_ptr<ChangeRequestWatcher> watcher_;
};

TEST_F(WatchTest, TheFirstItemComesAfterTheFirstRefreshAndARepeatedAnswerYieldsNothing) {
  source_->answers = {BranchLookup(pull_request(7))};
  auto w = watch();
  auto first = step(*w);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->checkoutId, std::string(64, 'a'));
  EXPECT_EQ(first->deviceId, "device-1");
  EXPECT_EQ(first->cwd, "/work/widgets");
  EXPECT_EQ(first->branch, "feature");
  EXPECT_EQ(first->changeRequest, pull_request(7));
  EXPECT_EQ(first->updatedAt, "2024-05-01T10:00:00Z");
  EXPECT_EQ(source_->lookups.size(), 1u);

  // The same answer at every later refresh (120 s apart with a pull request) yields nothing.
  EXPECT_FALSE(step_for(*w, 500s));
  // One lookup from the first step and four at 120, 240, 360 and 480 s. The next would come at 600
  // s, past the 500 s span.
  ASSERT_EQ(source_->lookups.size(), 5u);
  for (std::size_t i = 1; i < source_->lookup_times.size(); ++i)
    EXPECT_EQ(source_->lookup_times[i] - source_->lookup_times[i - 1], 120s);
}

TEST_F(WatchTest, TheWireItemHasItsSixKeysInOrder) {
  CheckoutChangeRequest item;
  item.checkoutId = "id";
  item.deviceId = "d";
  item.cwd = "/w";
  item.branch = "b";
  item.updatedAt = "2024-05-01T10:00:00Z";
  auto object = change_requests::serialize_checkout_change_request(item);
  std::vector<std::string> keys;
  for (const auto& member : object) keys.emplace_back(member.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"checkoutId", "deviceId", "cwd", "branch",
                                            "changeRequest", "updatedAt"}));
  // A missing pull request is written as an explicit null, so the key is present in both cases.
  EXPECT_TRUE(object.at("changeRequest").is_null());
  item.changeRequest = pull_request(3);
  EXPECT_EQ(change_requests::serialize_checkout_change_request(item).at("changeRequest"),
            pull_request(3).serialize());
}

TEST_F(WatchTest, ASecondWatchOfTheKeyGetsTheAnswerWithoutALookup) {
  source_->answers = {BranchLookup(pull_request(7))};
  auto first = watch();
  ASSERT_TRUE(step(*first));
  auto second = watch();
  auto item = step(*second);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->changeRequest, pull_request(7));
  // The fake clock has not reached the next refresh, so the second watch is served from the shared
  // entry and the count stays at one.
  EXPECT_EQ(source_->lookups.size(), 1u);
  EXPECT_EQ(watcher_->entry_count(), 1u);
}

// The scripted checkout is on "feature" while the watch names "other". The head names are rebuilt
// for the override, and the upstream is dropped because "origin/feature" belongs to the
// checked-out branch; the repository's url stays.
TEST_F(WatchTest, ANamedBranchIsLookedUpWithItsOwnHeadNamesAndNoUpstream) {
  auto w = watch("other");
  auto item = step(*w);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->branch, "other");
  EXPECT_EQ(item->changeRequest, std::nullopt);
  ASSERT_EQ(source_->lookups.size(), 1u);
  const auto& asked = source_->lookups[0];
  EXPECT_EQ(asked.headBranch, "other");
  EXPECT_EQ(asked.headCandidates, (std::vector<std::string>{"octo:other", "other"}));
  EXPECT_EQ(asked.upstream, std::nullopt);
  EXPECT_EQ(asked.url, "https://github.com/octo/widgets.git");
}

TEST_F(WatchTest, ABranchSwitchYieldsAnItemForTheNewBranchAndMovesTheEntry) {
  source_->answers = {BranchLookup(pull_request(7))};
  auto w = watch();
  ASSERT_TRUE(step(*w));
  source_->checkout = remote_on("next");
  source_->answers = {BranchLookup(std::optional<PullRequestSummary>())};
  auto item = step(*w);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->branch, "next");
  EXPECT_EQ(item->changeRequest, std::nullopt);
  // The watch now belongs to the entry for "next", and a count of one shows that the entry for
  // "feature" went when its last watch left it.
  EXPECT_EQ(watcher_->entry_count(), 1u);
}

TEST_F(WatchTest, FailuresBackOffFromTwentySecondsToFifteenMinutesAndKeepTheLastAnswer) {
  source_->answers = {BranchLookup(pull_request(7))};
  // One success and nine failures make ten lookups, which give the nine gaps compared below.
  for (int i = 0; i < 9; ++i)
    source_->answers.push_back(std::unexpected(GithubErrorKind::TimedOut));
  auto w = watch();
  ASSERT_TRUE(step(*w));
  // The refreshes after the success: 120 s, then the back-off of each failure in a row.
  EXPECT_FALSE(step_for(*w, 120s + 20s + 40s + 80s + 160s + 320s + 640s + 900s + 900s + 1s));
  std::vector<Clock::duration> gaps;
  for (std::size_t i = 1; i < source_->lookup_times.size(); ++i)
    gaps.push_back(source_->lookup_times[i] - source_->lookup_times[i - 1]);
  // The seventh failure in a row would double 640 s to 1280 s and is held at 900 s.
  EXPECT_EQ(gaps,
            (std::vector<Clock::duration>{120s, 20s, 40s, 80s, 160s, 320s, 640s, 900s, 900s}));
}

TEST_F(WatchTest, AFailedRefreshKeepsTheLastAnswerForNewWatches) {
  source_->answers = {BranchLookup(pull_request(7)),
                      BranchLookup(std::unexpected(GithubErrorKind::RateLimited))};
  auto first = watch();
  ASSERT_TRUE(step(*first));
  // Moves the clock to the moment the next refresh is due, so the second watch's step makes a
  // lookup of its own. That lookup fails, and the watch still receives pull request 7 from the
  // entry.
  now_ += 120s;
  auto second = watch();
  auto item = step(*second);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->changeRequest, pull_request(7));
  EXPECT_EQ(source_->lookups.size(), 2u);
}

TEST(WatchBackoff, DoublesFromTwentySecondsUpToFifteenMinutes) {
  // Six failures give 20 s doubled five times, 640 s, and the seventh reaches the cap. The large
  // counts would overflow a plain doubling and must still give 900 s instead of a short or zero
  // wait.
  const std::vector<std::pair<std::uint32_t, Clock::duration>> cases{
      {1, 20s}, {2, 40s}, {6, 640s}, {7, 900s}, {32, 900s}, {33, 900s}, {UINT32_MAX, 900s}};
  for (const auto& [failures, wait] : cases) EXPECT_EQ(backoff_after(failures), wait) << failures;
}

TEST_F(WatchTest, ADetachedHeadYieldsNothingAndShutdownEndsTheWatch) {
  source_->checkout.reset();
  auto w = watch();
  EXPECT_FALSE(step_for(*w, 60s));
  EXPECT_TRUE(source_->lookups.empty());
  // The checkout is inspected again and again while no branch is known, at least four times in 60
  // s, so a later checkout of a branch can be noticed. No lookup is made without a branch.
  EXPECT_GE(source_->inspections, 4);
  // After the stop, a step ends at once.
  EXPECT_FALSE(step(*w));
}

TEST_F(WatchTest, TheLastWatchOfAKeyRemovesItsEntryAndANewWatchRefreshesAtOnce) {
  source_->answers = {BranchLookup(pull_request(7))};
  {
    auto first = watch();
    auto second = watch();
    ASSERT_TRUE(step(*first));
    ASSERT_TRUE(step(*second));
    EXPECT_EQ(watcher_->entry_count(), 1u);
    // The entry has to survive this reset because `second` still uses it; it goes when the block
    // ends.
    first.reset();
    EXPECT_EQ(watcher_->entry_count(), 1u);
  }
  EXPECT_EQ(watcher_->entry_count(), 0u);
  auto again = watch();
  ASSERT_TRUE(step(*again));
  // A second lookup, although the earlier answer was still current, shows that the answer went
  // away together with the entry.
  EXPECT_EQ(source_->lookups.size(), 2u);
}

}  // namespace
}  // namespace rovedizi::change_requests
