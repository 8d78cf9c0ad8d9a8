// The view's reads from the run cache against the same queries on the database, after each of
// a sequence of writes: insertions at equal and older times, record rewrites, deletions, a
// retention pass, a batch, a rolled-back transaction and a later bound.
#include "engine/automations/host/run_cache.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "engine/automations/host/testing/triggers.h"

namespace rovedizi::automations {
namespace {

using namespace std::chrono_literals;

// Writes go through the host, and after each one expect_in_step asks for the same rows twice: by
// the view's reads and by a plain query. All times are offsets from the fixture's clock.
class RunCacheTest : public testing::TriggerHost {
 protected:
  // Small enough that a few insertions fill the list, so rows falling off its end are tested too.
  static constexpr std::size_t kLimit = 4;

  Instant base() const { return clock->t; }
  // The event id is made from the label, so two runs given the same label share an event id, as
  // two runs of the batch step do.
  AutomationRun make(const std::string& automation, Instant created, const std::string& label) {
    RunTrigger trigger;
    trigger.label = label;
    trigger.eventId = "event:" + label;
    return new_run(automation, trigger, proto::AutomationRunStatus::Settled, created);
  }
  // A failed ASSERT leaves only this helper; the calling test goes on.
  void insert(const AutomationRun& run) { ASSERT_TRUE(host->insert_run(run)); }

  // The view's reads match the database's answer, run for run.
  void expect_in_step(Instant since, const std::string& step) {
    auto cached = host->view_runs(since, kLimit);
    ASSERT_TRUE(cached) << step;
    // The order and the bound are the ones the cache promises to follow, rowid included, so a
    // wrong order among equal times is caught.
    auto fresh = host->query_runs("created_at >= ?1 ORDER BY created_at DESC, rowid DESC LIMIT ?2",
                                  {unix_ms(since), static_cast<std::int64_t>(kLimit)});
    ASSERT_TRUE(fresh) << step;
    ASSERT_EQ(cached->size(), fresh->size()) << step;
    for (std::size_t i = 0; i < fresh->size(); ++i)
      EXPECT_EQ(*(*cached)[i], (*fresh)[i]) << step << " at " << i;
    // a3 has no run at first and a2 loses its runs midway, so the null answer for an automation
    // without runs is checked as well.
    for (const std::string automation : {"a1", "a2", "a3"}) {
      auto newest = host->newest_run(automation);
      ASSERT_TRUE(newest) << step;
      auto last = host->query_runs(
          "automation_id = ?1 ORDER BY created_at DESC, rowid DESC LIMIT 1", {automation});
      ASSERT_TRUE(last) << step;
      if (last->empty()) {
        EXPECT_EQ(*newest, nullptr) << step << " " << automation;
      } else {
        ASSERT_NE(*newest, nullptr) << step << " " << automation;
        EXPECT_EQ(**newest, last->front()) << step << " " << automation;
      }
    }
  }
};

// The steps build on one another. After "same time twice" five runs lie within the bound: newer,
// tie two, tie one, middle and old. With a limit of 4, old falls off. Deleting a2's runs then
// takes out tie one and middle, and old has to come back, which a cache without that row cannot
// answer by itself.
TEST_F(RunCacheTest, ViewReadsFollowEveryWriteOfTheRunsTable) {
  const Instant t0 = base();
  std::vector<AutomationRun> written;
  // Keeps the runs in the order of their insertion, since a later step picks one by its index.
  auto add = [&](const std::string& automation, std::chrono::minutes age, std::string label) {
    written.push_back(make(automation, t0 - age, std::move(label)));
    insert(written.back());
  };
  add("a1", 10min, "old");
  add("a2", 5min, "middle");
  Instant since = t0 - 60min;
  expect_in_step(since, "loaded");

  struct Step {
    const char* name;
    std::function<void()> write;
  };
  const std::vector<Step> steps = {
      {"newer", [&] { add("a1", 1min, "newer"); }},
      {"same time twice",
       [&] {
         add("a2", 2min, "tie one");
         add("a1", 2min, "tie two");
       }},
      {"past the limit", [&] { add("a3", 30min, "oldest"); }},
      {"before the bound", [&] { add("a3", 90min, "too old"); }},
      {"record rewritten",
       [&] {
         // Index 2 is "newer": "old" and "middle" were added before the steps began.
         AutomationRun changed = written[2];
         changed.read = true;
         changed.summary = "looked";
         ASSERT_TRUE(host->update_run(changed));
       }},
      {"deleted from a full list", [&] { ASSERT_TRUE(host->delete_runs_of("a2")); }},
      {"retention", [&] { ASSERT_TRUE(host->apply_retention("a1", t0 - 9min, 2)); }},
      {"batch at one time",
       [&] {
         std::vector<AutomationRun> batch = {
             make("a2", t0, "batch one"), make("a3", t0, "batch two"), make("a2", t0, "batch one")};
         ASSERT_TRUE(host->record_event_runs(batch));
       }},
      {"rolled back",
       [&] {
         // The insertion succeeds inside the transaction and the returned error then undoes it.
         // The run would be a1's newest, so a trace left in either read would show.
         auto failed = host->in_runs_transaction([&]() -> std::expected<void, StoreFault> {
           if (auto stored = host->insert_run(make("a1", t0 + 1min, "undone")); !stored)
             return stored;
           return std::unexpected(StoreFault::invalid_id());
         });
         EXPECT_FALSE(failed);
       }},
      {"later bound", [&] { since = t0 - 3min; }},
      {"a new automation", [&] { add("a3", 0min, "fresh"); }},
  };
  // The bound is read after the write, so the "later bound" step changes its own check and those
  // after it.
  for (const auto& step : steps) {
    step.write();
    expect_in_step(since, step.name);
  }
}

// Six runs aged 0 to 5 minutes against a limit of 4: ages 0 to 3 fit, 4 and 5 do not. Moving the
// bound to 2 minutes keeps ages 0, 1 and 2, since a run exactly at the bound counts. Three rows
// are fewer than the limit, yet they are the whole answer.
TEST_F(RunCacheTest, AListShortenedByItsBoundReadsRowsThatWereNeverCached) {
  const Instant t0 = base();
  for (int i = 0; i < 6; ++i) insert(make("a1", t0 - std::chrono::minutes(i), std::to_string(i)));
  expect_in_step(t0 - 60min, "full");
  // The bound drops two cached rows; the rows never cached are older still.
  expect_in_step(t0 - 2min, "bound moved");
  // With no run left, an empty list is the right answer to the view's read, not a reason to fail.
  ASSERT_TRUE(host->delete_runs_of("a1"));
  expect_in_step(t0 - 2min, "emptied");
}

}  // namespace
}  // namespace rovedizi::automations
