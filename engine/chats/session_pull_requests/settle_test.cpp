// The settle loop on a real registry replica with a scripted gh: when a linked pull request is
// due, summaries stored in the link rows, and which chats a merge archives (pins, snoozes, the
// settle preference, a second open pull request, a busy session, a link made after the merge,
// dismissed links, a restart).
#include "engine/chats/session_pull_requests/settle.h"

#include <gtest/gtest.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

#include <map>
#include <mutex>

#include "registry/chats.h"
#include "registry/create_chat.h"
#include "registry/mutate.h"
#include "registry/sessions.h"
#include "util/testing/log_capture.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::session_pull_requests {
namespace {

namespace asio = boost::asio;
namespace json = boost::json;
using namespace std::chrono_literals;
using registry::pull_requests::ChangeRequestState;
using registry::pull_requests::ChangeRequestSummary;
using source_control::CommandOutput;
using source_control::CommandSpec;
using source_control::RunResult;

std::string pr_url(int number) {
  return "https://github.com/octo/widgets/pull/" + std::to_string(number);
}

// gh's pull-request view: the state of each URL as the test sets it; every view is counted.
class ScriptedGh final : public source_control::CommandRunner {
 public:
  asio::awaitable<RunResult> run(CommandSpec spec) override {
    // The third argument is the address the view was asked for.
    const std::string url = spec.args.size() > 2 ? spec.args[2] : "";
    // Counted before the answer is chosen, so a view that fails counts too.
    ++views[url];
    if (on_run) {
      // gh runs elsewhere: every view of the pass has started before the first one answers.
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
      on_run();
    }
    auto state = states.find(url);
    CommandOutput out;
    // A URL without a scripted state gets an error text and no success, which the loop takes as a
    // failed read. Erasing a state is how a test makes gh fail.
    if (state == states.end()) {
      out.stderr_bytes = "no pull requests found";
      co_return out;
    }
    auto slash = url.rfind('/');
    out.success = true;
    // The number is read from the end of the URL, so .../pull/7 answers 7. The update time is one
    // minute before the fixture's fixed wall clock, which makes every scripted pull request active
    // and puts its refresh interval at 60 seconds.
    out.stdout_bytes =
        json::serialize(json::object{{"number", std::stoi(url.substr(slash + 1))},
                                     {"title", "Widgets"},
                                     {"url", url},
                                     {"state", state->second},
                                     {"baseRefName", "main"},
                                     {"headRefName", "feature"},
                                     {"updatedAt", "2024-05-01T09:59:00Z"},
                                     {"isCrossRepository", false},
                                     {"headRepositoryOwner", json::object{{"login", "octo"}}}});
    co_return out;
  }

  std::map<std::string, std::string> states;
  std::map<std::string, int> views;
  // Runs inside each view, as if it happened while gh ran.
  std::function<void()> on_run;
};

class SettleLoop : public ::testing::Test {
 protected:
  // Builds a new replica each time. The shutdown test calls it again by hand for a second
  // registry; the loop state and the test clock are not reset here.
  void SetUp() override {
    shared_ = std::make_shared<registry::SharedRegistry>();
    shared_->replica = registry::Registry("here");
    context_.registry.shared = shared_;
    context_.device_id = "here";
    context_.runner = gh_;
    // The steady clock moves only when a test changes now_, and the wall clock stands still.
    // However far a test moves on, the pull requests never age from active to quiet.
    context_.now = [this] { return now_; };
    context_.wall_now = [] { return std::chrono::sys_days{std::chrono::year{2024} / 5 / 1} + 10h; };
  }

  void chat(const std::string& id, const std::string& device = "here") {
    registry::CreateChatInput in;
    in.chat_id = id;
    in.device_id = device;
    // Held for this helper alone, as in the others below: a pass locks the same mutex.
    std::lock_guard lock(shared_->mutex);
    ASSERT_TRUE(registry::create_chat(shared_->replica, in).has_value());
  }
  void mutate(const registry::mutate::MutateParams& params) {
    std::lock_guard lock(shared_->mutex);
    ASSERT_TRUE(registry::apply_mutation(shared_->replica, {}, params).has_value());
  }
  void link(const std::string& chat_id, int number) {
    mutate(registry::mutate::LinkChatPullRequest{chat_id, pr_url(number), false});
  }
  void session(const std::string& chat_id, registry::SessionStatus status) {
    registry::Session s;
    s.chat_id = chat_id;
    s.device_id = "here";
    s.status = status;
    s.updated_at = context_.wall_now();
    std::lock_guard lock(shared_->mutex);
    // An upsert, so a second call for the same chat replaces its status. One test uses this to
    // turn a working session idle.
    registry::write_field(shared_->replica, "sessions", chat_id, registry::OpKind::Upsert,
                          registry::session_row_fields(s));
  }
  void pass() { util::testing::run_until_done(io_, settle_merged_sessions(context_, state_)); }
  bool archived(const std::string& id) {
    std::lock_guard lock(shared_->mutex);
    auto c = registry::get_chat(shared_->replica, id);
    return c && c->archived;
  }
  // Empty both when the link is missing and when it has no summary yet.
  std::optional<ChangeRequestState> stored(const std::string& chat_id, int number) {
    std::lock_guard lock(shared_->mutex);
    for (const auto& l : registry::pull_requests::list_links(shared_->replica)) {
      if (l.session_id == chat_id && l.url == pr_url(number) && l.summary) return l.summary->state;
    }
    return std::nullopt;
  }
  // A pass once the URL's next refresh is due.
  void later_pass() {
    // Just over the 60 seconds of an active pull request and far below the 300 of a failed read.
    now_ += 61s;
    pass();
  }

  asio::io_context io_;
  std::shared_ptr<ScriptedGh> gh_ = std::make_shared<ScriptedGh>();
  std::shared_ptr<registry::SharedRegistry> shared_;
  SettleContext context_;
  SettleLoopState state_;
  Clock::time_point now_{1000h};
};

TEST_F(SettleLoop, WithoutLinksAPassRunsNothing) {
  chat("c1");
  pass();
  EXPECT_TRUE(gh_->views.empty());
  // A pass without links returns before it marks itself as the first, so the first-pass rule is
  // still there for a later pass that finds some.
  EXPECT_FALSE(state_.first_pass_done);
}

TEST_F(SettleLoop, AMergeSeenAfterOpenArchivesAnIdleChatAndTheUrlIsNeverAskedAgain) {
  chat("c1");
  link("c1", 7);
  gh_->states[pr_url(7)] = "OPEN";
  // Stores the open summary. Without it the merge below would not be news to the chat and would
  // not queue it.
  pass();
  EXPECT_EQ(stored("c1", 7), ChangeRequestState::Open);
  EXPECT_FALSE(archived("c1"));
  gh_->states[pr_url(7)] = "MERGED";
  {
    // A settled chat is no news for the log; only a failure is.
    util::testing::LogCapture log;
    // One pass does it all here: it reads the merge, stores it, queues the chat and archives it,
    // since the chat has no session and no other pull request.
    later_pass();
    EXPECT_EQ(log.text(), "");
  }
  EXPECT_EQ(stored("c1", 7), ChangeRequestState::Merged);
  EXPECT_TRUE(archived("c1"));
  // One view while open and one that saw the merge.
  EXPECT_EQ(gh_->views[pr_url(7)], 2);
}

TEST_F(SettleLoop, ARegistryChangeAddsAPassWithoutMovingTheNextBeat) {
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::chrono::steady_clock::time_point> deadlines;
  // Every wait ends as if the registry had changed; the third ends the loop.
  NextChange changed =
      [&deadlines](std::chrono::steady_clock::time_point deadline) -> asio::awaitable<bool> {
    // Recorded before the comparison, so the first two waits answer true and the third answers
    // false.
    deadlines.push_back(deadline);
    co_return deadlines.size() < 3;
  };
  // The registry is empty, so each pass returns at once and all three waits come well within the
  // first minute.
  util::testing::run_until_done(io_, run_settle_loop(context_, changed));
  ASSERT_EQ(deadlines.size(), 3u);
  // The loop reads its starting time somewhere between start and now, and the first deadline is 60
  // seconds after that reading. These two checks bracket it.
  EXPECT_GE(deadlines[0], start + 60s);
  EXPECT_LE(deadlines[0], std::chrono::steady_clock::now() + 60s);
  EXPECT_EQ(deadlines[1], deadlines[0]);
  EXPECT_EQ(deadlines[2], deadlines[0]);
}

TEST_F(SettleLoop, AShutdownDuringAViewAbandonsThePassWithNothingOfTheViewApplied) {
  // The shutdown comes while gh runs. One pull request, then two on a fresh registry, so that a
  // view runs alone and side by side with another.
  for (int links : {1, 2}) {
    // Called by hand because both rounds share one fixture: the second needs a registry in which
    // c1 does not exist yet.
    SetUp();
    gh_->views.clear();
    chat("c1");
    for (int n = 1; n <= links; ++n) {
      link("c1", n);
      gh_->states[pr_url(n)] = "MERGED";
    }
    asio::cancellation_signal shutdown;
    // Fires while the view is still running. With two links both views have started by then, and
    // each of them emits the signal.
    gh_->on_run = [&] { shutdown.emit(asio::cancellation_type::terminal); };
    int waits = 0;
    NextChange never = [&waits](std::chrono::steady_clock::time_point) -> asio::awaitable<bool> {
      // Should the loop get this far, false ends it, so a wrong result shows as a failed check and
      // not as a test that hangs.
      ++waits;
      co_return false;
    };
    bool ended = false;
    // The slot is bound to the completion handler, which is how the signal reaches the coroutine
    // and whatever it is awaiting.
    asio::co_spawn(io_, run_settle_loop(context_, never),
                   asio::bind_cancellation_slot(shutdown.slot(),
                                                [&ended](std::exception_ptr) { ended = true; }));
    // A context that has run out of work stays stopped, and run would return at once in the second
    // round without this.
    io_.restart();
    io_.run();
    EXPECT_TRUE(ended) << links;
    // The loop ended at its own check after the pass, before asking for the next change.
    EXPECT_EQ(waits, 0) << links;
    // gh did answer that the pull requests had merged, so an empty result shows that the answer
    // was thrown away.
    for (int n = 1; n <= links; ++n) EXPECT_FALSE(stored("c1", n)) << links << " " << n;
    // The callback refers to this round's signal, which is about to go out of scope.
    gh_->on_run = nullptr;
  }
}

TEST_F(SettleLoop, ChatsThatMayNotSettleLeaveTheWaitingSet) {
  // All four chats link the same pull request, so one merge concerns them all and only their own
  // settings can tell them apart.
  for (const char* id : {"pinned", "snoozed", "kept", "plain"}) {
    chat(id);
    link(id, 7);
  }
  registry::SidebarPinChange pin;
  pin.session_id = "pinned";
  mutate(registry::mutate::ChangeSidebarPin{pin});
  // The snooze ends a day after the fixed wall clock, so it is in force in both passes.
  mutate(registry::mutate::SetChatSnooze{"snoozed",
                                         registry::millis_from_time(context_.wall_now() + 24h)});
  mutate(registry::mutate::SetChatSettleOnMerge{"kept", false});
  gh_->states[pr_url(7)] = "OPEN";
  pass();
  gh_->states[pr_url(7)] = "MERGED";
  later_pass();
  EXPECT_FALSE(archived("pinned"));
  EXPECT_FALSE(archived("snoozed"));
  EXPECT_FALSE(archived("kept"));
  EXPECT_TRUE(archived("plain"));
  // Empty for two reasons: three chats were dropped because they may not settle, and the fourth
  // was archived.
  EXPECT_TRUE(state_.waiting.empty());
  // One view per pass for the four chats of one pull request.
  EXPECT_EQ(gh_->views[pr_url(7)], 2);
}

TEST_F(SettleLoop, AnOpenSecondPullRequestOrABusySessionKeepsTheChatWaiting) {
  chat("c1");
  link("c1", 7);
  link("c1", 8);
  // c1 is held back by its second pull request and c2 by its working session, so each reason is
  // tested on its own.
  chat("c2");
  link("c2", 9);
  session("c2", registry::SessionStatus::Working);
  gh_->states[pr_url(7)] = "OPEN";
  gh_->states[pr_url(8)] = "OPEN";
  gh_->states[pr_url(9)] = "OPEN";
  pass();
  gh_->states[pr_url(7)] = "MERGED";
  gh_->states[pr_url(9)] = "MERGED";
  later_pass();
  EXPECT_FALSE(archived("c1"));
  EXPECT_FALSE(archived("c2"));
  // Both merges were noticed and both chats are kept for a later pass, not dropped.
  EXPECT_EQ(state_.waiting, (std::set<std::string>{"c1", "c2"}));

  // A closed pull request no longer holds the chat back, as long as another one has merged.
  gh_->states[pr_url(8)] = "CLOSED";
  session("c2", registry::SessionStatus::Idle);
  // Pull requests 7 and 9 are not asked again. The chats are archived from the waiting set and the
  // merged summaries stored earlier.
  later_pass();
  EXPECT_TRUE(archived("c1"));
  EXPECT_TRUE(archived("c2"));
}

TEST_F(SettleLoop, ALinkMadeAfterTheMergeDoesNotSettleButARestartSeesAMergeMeanwhile) {
  chat("late");
  link("late", 7);
  gh_->states[pr_url(7)] = "MERGED";
  // This is a first pass, yet the link has no stored summary to compare with, so the chat is not
  // queued.
  pass();
  later_pass();
  EXPECT_EQ(stored("late", 7), ChangeRequestState::Merged);
  EXPECT_FALSE(archived("late"));
  // The second pass skipped the URL, because a stored merge is never due.
  EXPECT_EQ(gh_->views[pr_url(7)], 1);

  // A summary stored as open, and the pull request merged while the engine was stopped: the
  // first pass of the next run queues the chat.
  chat("restarted");
  link("restarted", 8);
  gh_->states[pr_url(8)] = "OPEN";
  later_pass();
  EXPECT_EQ(stored("restarted", 8), ChangeRequestState::Open);
  // Stands for a restart: poll states, waiting chats and the first-pass mark are lost, while the
  // registry keeps its summaries.
  state_ = SettleLoopState{};
  gh_->states[pr_url(8)] = "MERGED";
  // The clock need not move, since a URL without a poll state is due at once unless it is stored
  // as merged.
  pass();
  EXPECT_TRUE(archived("restarted"));
}

TEST_F(SettleLoop, DismissedLinksAndOtherDevicesChatsAreNeverAsked) {
  chat("c1");
  link("c1", 7);
  mutate(registry::mutate::UnlinkChatPullRequest{"c1", pr_url(7)});
  chat("remote", "elsewhere");
  // This link keeps the list from being empty, so the pass gets past its early return and has to
  // sort out both links itself.
  link("remote", 8);
  pass();
  EXPECT_TRUE(gh_->views.empty());
}

TEST_F(SettleLoop, AFailedReadWaitsFiveMinutesAndKeepsTheStoredSummary) {
  chat("c1");
  link("c1", 7);
  gh_->states[pr_url(7)] = "OPEN";
  pass();
  gh_->states.erase(pr_url(7));
  // The view of the open pull request is 61 seconds old, so gh is asked again and now fails.
  later_pass();
  EXPECT_TRUE(state_.polls.at(pr_url(7)).failed);
  EXPECT_EQ(stored("c1", 7), ChangeRequestState::Open);
  // Only 61 seconds after the failure: 61 + 5 is below 300, so gh is not asked and the count stays
  // at two.
  later_pass();
  EXPECT_EQ(gh_->views[pr_url(7)], 2);
  // Together with the 61 seconds before, this makes 361 since the failure, which is past the wait.
  now_ += 300s;
  pass();
  EXPECT_EQ(gh_->views[pr_url(7)], 3);
}

TEST(SettleIsDue, IntervalsByStateAndAge) {
  const Clock::time_point t0{1000h};
  const WallTime wall = std::chrono::sys_days{std::chrono::year{2024} / 5 / 1};
  auto summary = [](ChangeRequestState state) {
    ChangeRequestSummary s;
    s.provider = "github";
    s.number = 7;
    s.url = pr_url(7);
    s.state = state;
    return s;
  };
  SessionPullRequest with_open;
  with_open.summary = summary(ChangeRequestState::Open);
  SessionPullRequest with_closed;
  with_closed.summary = summary(ChangeRequestState::Closed);
  SessionPullRequest with_merged;
  with_merged.summary = summary(ChangeRequestState::Merged);
  // A link whose summary has not been read yet.
  SessionPullRequest without;
  auto poll = [&](std::optional<WallTime> updated, bool failed) {
    return PullRequestPollState{t0, updated, failed};
  };
  // The line between active and quiet is 1800 seconds: 60 seconds falls on the active side, 3600
  // on the quiet one.
  const auto recent = std::optional<WallTime>(wall - 60s);
  const auto quiet = std::optional<WallTime>(wall - 3600s);
  struct Case {
    const char* name;
    std::vector<const SessionPullRequest*> links;
    std::optional<PullRequestPollState> state;
    std::chrono::seconds after;
    bool due;
  };
  // Due times lie five seconds below the nominal intervals: 55 + 5 reaches 60 and 895 + 5 reaches
  // 900, while 290 + 5 stays below 300. The failed cases use a recent update, to show that a
  // failure waits 300 seconds even for an active pull request.
  const std::vector<Case> cases{
      {"never asked", {&without}, std::nullopt, 0s, true},
      {"never asked, stored merged", {&with_merged}, std::nullopt, 0s, false},
      {"active: 55 s", {&with_open}, poll(recent, false), 55s, true},
      {"active: 54 s", {&with_open}, poll(recent, false), 54s, false},
      {"quiet: 295 s", {&with_open}, poll(quiet, false), 295s, true},
      {"quiet: 290 s", {&with_open}, poll(quiet, false), 290s, false},
      {"a new link without summary", {&with_open, &without}, poll(recent, false), 0s, true},
      {"closed: 894 s", {&with_closed}, poll(quiet, false), 894s, false},
      {"closed: 895 s", {&with_closed}, poll(quiet, false), 895s, true},
      {"merged", {&with_merged}, poll(quiet, false), 100000s, false},
      {"failed: 294 s", {&with_open}, poll(recent, true), 294s, false},
      {"failed: 295 s", {&with_open}, poll(recent, true), 295s, true},
  };
  // Only the steady clock advances; the wall time is the same in every case, so the age of the
  // update does not change with the wait.
  for (const auto& c : cases)
    EXPECT_EQ(is_due(c.links, c.state, t0 + c.after, wall), c.due) << c.name;
}

}  // namespace
}  // namespace rovedizi::session_pull_requests
