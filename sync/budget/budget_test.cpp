// The sync admission budget on a real io_context: the pools' limits and queues, the dial
// spacing, the descriptor pause, abandoned admissions and the snapshot.

#include "sync/budget/sync_budget.h"

#include <cerrno>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>

namespace rovedizi::sync::budget {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// One admission run as a coroutine of its own: cancellable, its outcome kept.
struct Pending {
  // start() binds the coroutine to this signal's slot, so the signal has to live until the
  // coroutine ends; the completion handler's own shared_ptr sees to that.
  asio::cancellation_signal signal;
  // Empty while the admission runs, after an exception and after drop(); otherwise it holds either
  // the admission or its AdmissionRefused.
  std::optional<Admitted> result;
  bool ended = false;
  bool aborted = false;  // ended by an exception (its wait was cancelled)
  Clock::time_point ended_at;

  // Two layers are tested: the optional says that the coroutine returned, the inner has_value()
  // that it was not refused.
  bool admitted() const { return result && result->has_value(); }
  // Coroutines started by co_spawn react by default to terminal cancellation only, so a weaker
  // type would leave the wait in place.
  void cancel() { signal.emit(asio::cancellation_type::terminal); }
  // Destroying the stored admission is what gives its permits back; `ended` stays true, so
  // TearDown does not cancel it afterwards.
  void drop() { result.reset(); }
};

void drop_all(const std::vector<std::shared_ptr<Pending>>& all) {
  for (const auto& p : all) p->drop();
}

class BudgetTest : public ::testing::Test {
 public:
  // Every admission must end while the budget and the context still exist: cancel() only starts
  // the unwinding, and the context has to run before the completion handlers set `ended`.
  void TearDown() override {
    for (auto& p : pending_) {
      if (!p->ended) p->cancel();
    }
    EXPECT_TRUE(run_until([&] {
      for (auto& p : pending_)
        if (!p->ended) return false;
      return true;
    }));
    pending_.clear();
  }

  // Nothing of the admission runs inside this call; it starts when settle() or run_until() next
  // runs the context. The fixture keeps a second pointer, so TearDown finds the admission even if
  // the test let go of its own.
  std::shared_ptr<Pending> start(asio::awaitable<Admitted> admitting) {
    auto p = std::make_shared<Pending>();
    pending_.push_back(p);
    asio::co_spawn(io_, std::move(admitting),
                   asio::bind_cancellation_slot(p->signal.slot(),
                                                [p](std::exception_ptr error, Admitted result) {
                                                  p->ended = true;
                                                  p->ended_at = Clock::now();
                                                  // With an error, `result` is only a default value,
                                                  // so it is not stored and admitted() stays false.
                                                  if (error) {
                                                    p->aborted = true;
                                                  } else {
                                                    p->result.emplace(std::move(result));
                                                  }
                                                }));
    return p;
  }

  // Runs whatever is ready now, without waiting for any timer.
  void settle() {
    // A context that ran out of work is stopped, and poll() would then return 0 at once without
    // running anything newly started.
    io_.restart();
    while (io_.poll() > 0) {
    }
  }

  // Runs the context until `done` holds; false when `limit` passed first (a safety bound only).
  bool run_until(const std::function<bool()>& done, Clock::duration limit = 20s) {
    // The condition is tested before the time, so one that became true during the last slice still
    // counts as success.
    const auto until = Clock::now() + limit;
    while (!done()) {
      if (Clock::now() > until) return false;
      io_.restart();
      // The short slice brings the loop back to `done` and the limit even when no handler becomes
      // ready, as during a long pause.
      io_.run_one_for(10ms);
    }
    return true;
  }

  // Starts `n` admissions and runs until all have ended (admitted or failed).
  std::vector<std::shared_ptr<Pending>> admit_all(
      int n, const std::function<asio::awaitable<Admitted>()>& admit) {
    std::vector<std::shared_ptr<Pending>> out;
    for (int i = 0; i < n; ++i) out.push_back(start(admit()));
    EXPECT_TRUE(run_until([&] {
      for (auto& p : out)
        if (!p->ended) return false;
      return true;
    }));
    // EXPECT is used because the ASSERT macros return without a value and cannot stand in a
    // function that returns one.
    for (auto& p : out) EXPECT_TRUE(p->admitted());
    return out;
  }

  // The declaration order matters: members are destroyed in reverse, so the pending admissions go
  // first, then the context, then the budget their permits point into.
  SyncBudget budget_;  // outlives the context and every admission
  asio::io_context io_;
  std::vector<std::shared_ptr<Pending>> pending_;
};

std::string json_of(const BudgetSnapshot& s) {
  return boost::json::serialize(s.to_json());
}

TEST_F(BudgetTest, IdleBudgetReportsItsLimitsAndNothingInUse) {
  EXPECT_EQ(json_of(budget_.snapshot()),
            R"({"sockets":0,"socketLimit":32,"dials":0,"dialLimit":4,"http":0,"httpLimit":8,)"
            R"("waiting":0,"socketWaiting":0,"resourcePaused":false})");
  // The shared instance is only compared by address. The tests admit through budgets of their own,
  // so no permit or pause carries over from one test to another.
  EXPECT_EQ(&SyncBudget::global(), &SyncBudget::global());
}

// Each pool admits up to its limit at once; the next admission waits until one is dropped.
TEST_F(BudgetTest, EachPoolAdmitsItsLimitAndQueuesTheNext) {
  struct Case {
    const char* name;
    int limit;
    std::function<asio::awaitable<Admitted>(SyncBudget&)> admit;
    std::function<std::uint64_t(const BudgetSnapshot&)> in_use;
  };
  // Bulk transfers are counted in the http pool too, hence the shared `http` reading. Their limit
  // of 6 is below the pool's 8, so the seventh bulk admission waits although two http permits are
  // free.
  const Case cases[] = {
      {"sockets", 32, [](SyncBudget& b) { return b.admit_socket(); },
       [](const BudgetSnapshot& s) { return s.sockets; }},
      {"dials", 4, [](SyncBudget& b) { return b.admit_dial(); },
       [](const BudgetSnapshot& s) { return s.dials; }},
      {"http", 8, [](SyncBudget& b) { return b.admit_http(false); },
       [](const BudgetSnapshot& s) { return s.http; }},
      {"bulk http", 6, [](SyncBudget& b) { return b.admit_http(true); },
       [](const BudgetSnapshot& s) { return s.http; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // admit_all() rather than settle() is needed here, since dials are spaced in time and four of
    // them do not all start at once.
    auto held = admit_all(c.limit, [&] { return c.admit(budget_); });
    EXPECT_EQ(c.in_use(budget_.snapshot()), static_cast<std::uint64_t>(c.limit));
    auto next = start(c.admit(budget_));
    settle();
    EXPECT_FALSE(next->ended);
    EXPECT_EQ(budget_.snapshot().waiting, 1u);

    held.front()->drop();
    ASSERT_TRUE(run_until([&] { return next->ended; }));
    EXPECT_TRUE(next->admitted());
    EXPECT_EQ(budget_.snapshot().waiting, 0u);
    // The dropped permit went straight to the waiter, so the pool is as full as before: for dials,
    // 4 in use, one dropped, one admitted, 4 again.
    EXPECT_EQ(c.in_use(budget_.snapshot()), static_cast<std::uint64_t>(c.limit));
    drop_all(held);
    next->drop();
    // The cases share one budget, so each must leave its pool empty for the next; the bulk case
    // would otherwise start with http permits already taken.
    EXPECT_EQ(c.in_use(budget_.snapshot()), 0u);
  }
}

TEST_F(BudgetTest, WaitingSocketIsCountedUntilASocketIsDropped) {
  auto held = admit_all(32, [&] { return budget_.admit_socket(); });
  EXPECT_EQ(budget_.snapshot().socket_waiting, 0u);
  auto extra = start(budget_.admit_socket());
  settle();
  // `s` is a copy of the counts at this moment and has to be read again after the drop below.
  auto s = budget_.snapshot();
  EXPECT_FALSE(extra->ended);
  EXPECT_EQ(s.sockets, 32u);
  EXPECT_EQ(s.socket_waiting, 1u);
  EXPECT_EQ(s.waiting, 1u);

  held.back()->drop();
  ASSERT_TRUE(run_until([&] { return extra->ended; }));
  EXPECT_TRUE(extra->admitted());
  s = budget_.snapshot();
  EXPECT_EQ(s.socket_waiting, 0u);
  EXPECT_EQ(s.waiting, 0u);
  EXPECT_EQ(s.sockets, 32u);
}

TEST_F(BudgetTest, QueueOfWaitersIsBoundedAndTheNextFailsAtOnce) {
  auto held = admit_all(8, [&] { return budget_.admit_http(false); });
  std::vector<std::shared_ptr<Pending>> waiters;
  for (int i = 0; i < 128; ++i) waiters.push_back(start(budget_.admit_http(false)));
  settle();
  EXPECT_EQ(budget_.snapshot().waiting, 128u);

  // No socket is in use here, yet this admission is refused: the 128 waiting places are shared by
  // the pools, and the http waiters have filled them.
  auto refused = start(budget_.admit_socket());
  settle();
  ASSERT_TRUE(refused->ended);
  // A refusal is an ordinary return value, not an exception, so `result` is set and carries the
  // error.
  ASSERT_TRUE(refused->result && !refused->result->has_value());
  EXPECT_EQ(refused->result->error().which, AdmissionRefused::Case::QueueFull);
  EXPECT_EQ(to_string(refused->result->error()), "sync admission queue full");
  EXPECT_EQ(budget_.snapshot().socket_waiting, 0u);
  for (auto& w : waiters) EXPECT_FALSE(w->ended);
  EXPECT_EQ(budget_.snapshot().waiting, 128u);

  // The queue's first waiters go first as permits come back.
  held[0]->drop();
  held[1]->drop();
  ASSERT_TRUE(run_until([&] { return waiters[0]->ended && waiters[1]->ended; }));
  EXPECT_TRUE(waiters[0]->admitted());
  EXPECT_TRUE(waiters[1]->admitted());
  EXPECT_FALSE(waiters[2]->ended);
  EXPECT_EQ(budget_.snapshot().waiting, 126u);
}

TEST_F(BudgetTest, DialsStartAtLeastFiftyMillisecondsApart) {
  // Read before the first dial starts, so dial i can be held to at least i spacings from here.
  // Only lower bounds are checked, which a slow machine cannot break.
  const auto began = Clock::now();
  std::vector<std::shared_ptr<Pending>> dials;
  for (int i = 0; i < 5; ++i) dials.push_back(start(budget_.admit_dial()));
  // Only the first four are awaited: they take all four dial permits, and the fifth cannot end
  // until one is dropped.
  ASSERT_TRUE(run_until([&] {
    for (int i = 0; i < 4; ++i)
      if (!dials[i]->ended) return false;
    return true;
  }));
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(dials[i]->admitted());
    EXPECT_GE(dials[i]->ended_at - began, i * kDialSpacing) << i;
  }
  // The fifth waits for a permit, not for its slot.
  settle();
  EXPECT_FALSE(dials[4]->ended);
  EXPECT_EQ(budget_.snapshot().dials, 4u);
  EXPECT_EQ(budget_.snapshot().waiting, 1u);

  dials[0]->drop();
  ASSERT_TRUE(run_until([&] { return dials[4]->ended; }));
  EXPECT_TRUE(dials[4]->admitted());
  // The late permit does not excuse the fifth dial from the spacing: it still comes at least four
  // spacings after the start.
  EXPECT_GE(dials[4]->ended_at - began, 4 * kDialSpacing);
  EXPECT_GE(dials[4]->ended_at, dials[3]->ended_at);
}

TEST_F(BudgetTest, BulkTransfersWaitForBulkPermitsWhileOthersPass) {
  auto bulk = admit_all(6, [&] { return budget_.admit_http(true); });
  EXPECT_EQ(budget_.snapshot().http, 6u);
  auto seventh = start(budget_.admit_http(true));
  settle();
  EXPECT_FALSE(seventh->ended);
  EXPECT_EQ(budget_.snapshot().http, 6u);  // it waits before taking an http permit

  // Six bulk transfers leave two of the eight http permits, so a plain request passes the waiting
  // bulk one and brings the count to 7.
  auto plain = start(budget_.admit_http(false));
  settle();
  ASSERT_TRUE(plain->ended);
  EXPECT_TRUE(plain->admitted());
  EXPECT_EQ(budget_.snapshot().http, 7u);

  bulk.front()->drop();
  ASSERT_TRUE(run_until([&] { return seventh->ended; }));
  EXPECT_TRUE(seventh->admitted());
  // One bulk permit changed hands and the plain request still holds its own: 6 - 1 + 1 + 1 = 7.
  EXPECT_EQ(budget_.snapshot().http, 7u);
}

TEST_F(BudgetTest, DescriptorExhaustionPausesAdmissionsAndASecondPauseExtendsIt) {
  // Each time is read before the call, so that it is no later than the pause's own start.
  const auto first_pause = Clock::now();
  budget_.pause_on_fd_exhaustion(EMFILE);
  EXPECT_TRUE(budget_.snapshot().resource_paused);
  // Every pool is empty at this point, so the pause alone can be what holds this admission back.
  auto held_back = start(budget_.admit_http(false));
  settle();
  EXPECT_FALSE(held_back->ended);
  EXPECT_EQ(budget_.snapshot().waiting, 1u);

  // A while into the pause, another exhaustion renews it.
  asio::steady_timer later(io_, 300ms);
  bool renewed = false;
  later.async_wait([&](boost::system::error_code) { renewed = true; });
  ASSERT_TRUE(run_until([&] { return renewed; }));
  // The 300 ms have to stay shorter than kDescriptorPause, or the first pause would be over before
  // the second call could extend it.
  EXPECT_FALSE(held_back->ended);
  const auto second_pause = Clock::now();
  budget_.pause_on_fd_exhaustion(std::error_code(ENFILE, std::generic_category()));

  ASSERT_TRUE(run_until([&] { return held_back->ended; }));
  EXPECT_TRUE(held_back->admitted());
  EXPECT_GE(held_back->ended_at - first_pause, kDescriptorPause);
  // This bound proves the extension: had the second call changed nothing, the admission could have
  // gone through about 300 ms too early for it.
  EXPECT_GE(held_back->ended_at - second_pause, kDescriptorPause);
  EXPECT_FALSE(budget_.snapshot().resource_paused);
  EXPECT_EQ(budget_.snapshot().waiting, 0u);
}

TEST(BudgetPause, OnlyDescriptorExhaustionPauses) {
  struct Case {
    const char* name;
    std::function<void(SyncBudget&)> fail;
    bool pauses;
  };
  const Case cases[] = {
      {"EMFILE", [](SyncBudget& b) { b.pause_on_fd_exhaustion(EMFILE); }, true},
      {"ENFILE", [](SyncBudget& b) { b.pause_on_fd_exhaustion(ENFILE); }, true},
      {"EMFILE code",
       [](SyncBudget& b) {
         b.pause_on_fd_exhaustion(std::error_code(EMFILE, std::system_category()));
       },
       true},
      {"EINVAL", [](SyncBudget& b) { b.pause_on_fd_exhaustion(EINVAL); }, false},
      {"no OS error", [](SyncBudget& b) { b.pause_on_fd_exhaustion(0); }, false},
      {"EINVAL code",
       [](SyncBudget& b) {
         b.pause_on_fd_exhaustion(std::error_code(EINVAL, std::generic_category()));
       },
       false},
      {"no code", [](SyncBudget& b) { b.pause_on_fd_exhaustion(std::error_code()); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh budget, because a pause set by one case would still be in force when
    // the next is checked. No context is needed, as nothing is admitted.
    SyncBudget budget;
    c.fail(budget);
    EXPECT_EQ(budget.snapshot().resource_paused, c.pauses);
  }
}

// An admission abandoned at any of its waits gives back all it took: the wait queue, the bulk
// permit, the pool permit, and the socket waiting count.
TEST_F(BudgetTest, AbandonedAdmissionsGiveBackEverythingTheyTook) {
  struct Case {
    const char* name;
    // Fills what the abandoned admission will wait on; answers what must be dropped after.
    std::function<std::vector<std::shared_ptr<Pending>>(BudgetTest&)> block;
    std::function<asio::awaitable<Admitted>(SyncBudget&)> admit;
  };
  // The third case is the one that waits halfway: eight plain requests hold the http permits while
  // the bulk permits are free, so the abandoned admission already owns a bulk permit when it is
  // cancelled.
  const Case cases[] = {
      {"socket waiting for a permit",
       [](BudgetTest& t) { return t.admit_all(32, [&] { return t.budget_.admit_socket(); }); },
       [](SyncBudget& b) { return b.admit_socket(); }},
      {"bulk waiting for a bulk permit",
       [](BudgetTest& t) { return t.admit_all(6, [&] { return t.budget_.admit_http(true); }); },
       [](SyncBudget& b) { return b.admit_http(true); }},
      {"bulk waiting for an http permit",
       [](BudgetTest& t) { return t.admit_all(8, [&] { return t.budget_.admit_http(false); }); },
       [](SyncBudget& b) { return b.admit_http(true); }},
      {"socket held back by a pause",
       [](BudgetTest& t) {
         // Nothing is held in this case, so there is nothing to drop; the pause ends by itself
         // with time.
         t.budget_.pause_on_fd_exhaustion(EMFILE);
         return std::vector<std::shared_ptr<Pending>>{};
       },
       [](SyncBudget& b) { return b.admit_socket(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto blocking = c.block(*this);
    // Taken after the blockers are in place, so that comparing the two texts shows only what the
    // abandoned admission left behind.
    const auto before = budget_.snapshot();
    auto abandoned = start(c.admit(budget_));
    settle();
    ASSERT_FALSE(abandoned->ended);
    EXPECT_EQ(budget_.snapshot().waiting, 1u);

    abandoned->cancel();
    ASSERT_TRUE(run_until([&] { return abandoned->ended; }));
    EXPECT_TRUE(abandoned->aborted);
    EXPECT_EQ(json_of(budget_.snapshot()), json_of(before));

    // Nothing of it is left behind: once the blockers go, every pool is whole again.
    drop_all(blocking);
    ASSERT_TRUE(run_until([&] { return !budget_.snapshot().resource_paused; }));
    // A default BudgetSnapshot stands for an idle budget, so its default limits must equal the
    // limits the budget reports.
    EXPECT_EQ(json_of(budget_.snapshot()), json_of(BudgetSnapshot{}));
    // The snapshot has no count of bulk permits, so a lost one would not show above. Admitting six
    // proves they are all back; with five left, the sixth would wait until run_until() gives up.
    drop_all(admit_all(6, [&] { return budget_.admit_http(true); }));
  }
}

// The usual way an admission is abandoned: a deadline raced against it.
TEST_F(BudgetTest, DeadlineRacedAgainstADialReleasesItsPermit) {
  using namespace asio::experimental::awaitable_operators;
  auto held = admit_all(4, [&] { return budget_.admit_dial(); });
  bool timed_out = false;
  // The budget and the flag are passed as parameters, which are copied into the coroutine's frame;
  // captures would live in the lambda object and depend on its lifetime.
  auto race = [](SyncBudget* budget, bool* timed_out) -> asio::awaitable<void> {
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer deadline(executor, 20ms);
    auto admitting = budget->admit_dial();
    auto raced = std::move(admitting) || deadline.async_wait(asio::use_awaitable);
    // The operator cancels the loser and waits for it to end before giving its result, so the dial
    // has already unwound here. Index 1 is the deadline.
    auto first = co_await std::move(raced);
    *timed_out = first.index() == 1;
  };
  bool done = false;
  asio::co_spawn(io_, race(&budget_, &timed_out), [&](std::exception_ptr) { done = true; });
  ASSERT_TRUE(run_until([&] { return done; }));
  EXPECT_TRUE(timed_out);
  EXPECT_EQ(budget_.snapshot().waiting, 0u);
  held.front()->drop();
  // Had the abandoned dial stayed in the queue, the dropped permit would have passed to it and the
  // count would still be 4 instead of 3.
  EXPECT_EQ(budget_.snapshot().dials, 3u);
}

}  // namespace
}  // namespace rovedizi::sync::budget
