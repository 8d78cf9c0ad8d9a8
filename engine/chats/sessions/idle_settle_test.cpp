// Settling idle chats: the selection rules as a table, the archive operation on a real
// registry replica, and the task on an injected clock.

#include "engine/chats/sessions/idle_settle.h"

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "registry/chats.h"
#include "registry/create_chat.h"
#include "registry/sidebar.h"
#include "util/task_tracker.h"

namespace rovedizi::sessions {
namespace {

using namespace std::chrono_literals;
using registry::Chat;
using Days = std::chrono::days;

// A fixed instant, so that the ages in the selection table are exact and do not depend on when the
// test runs.
const SettleTime kNow = std::chrono::sys_days{std::chrono::year{2026} / 6 / 15} + 12h;

// Only the creation time is set, so the age is the chat's whole activity until a test adds message
// or seen times.
Chat chat(std::string id, Days age) {
  Chat c;
  c.id = std::move(id);
  c.device_id = "here";
  c.created_at = kNow - age;
  return c;
}

registry::Session session(std::string chat_id, registry::SessionStatus status,
                          std::chrono::minutes ago) {
  registry::Session s;
  s.chat_id = std::move(chat_id);
  s.device_id = "here";
  s.status = status;
  s.updated_at = kNow - ago;
  return s;
}

// Each chat here but "young" would be old enough by its own creation time; the others that stay
// out each break one other rule. With idle_days at 7, 8 days is past the limit and 6 is not.
TEST(IdleSettle, WhichChatsSettle) {
  std::vector<Chat> chats;
  std::vector<registry::Session> sessions;
  SettleInputs in;
  in.device_id = "here";
  in.idle_days = 7;
  in.now = kNow;
  chats.push_back(chat("old", Days{8}));
  chats.push_back(chat("young", Days{6}));
  auto parent = chat("parent", Days{8});
  auto side = chat("side", Days{8});
  side.parent_chat_id = "parent";
  // Message and seen times are equal, so nothing is unseen. This one-day-old activity is credited
  // to "parent" and keeps it below 7 days.
  side.last_message_at = kNow - Days{1};
  side.last_seen_at = kNow - Days{1};
  chats.push_back(parent);
  chats.push_back(side);
  chats.push_back(chat("snoozed", Days{8}));
  in.snoozes.emplace_back("snoozed", registry::millis_from_time(kNow + Days{1}));
  chats.push_back(chat("pinned", Days{8}));
  in.pinned.push_back("pinned");
  auto archived = chat("archived", Days{8});
  archived.archived = true;
  chats.push_back(archived);
  auto elsewhere = chat("elsewhere", Days{8});
  elsewhere.device_id = "there";
  chats.push_back(elsewhere);
  // Differs from "old" only in its id, so the id alone must keep it out.
  chats.push_back(chat("voice-orchestrator-1", Days{8}));
  chats.push_back(chat("limited", Days{8}));
  // 60 x 24 x 8 minutes is 8 days, so the session row is as old as the chat; what holds the chat
  // back is that a limit is present, even in the GaveUp state.
  auto limited = session("limited", registry::SessionStatus::Idle, 60min * 24 * 8);
  limited.last_turn_outcome = registry::NativeTurnOutcome{
      registry::NativeTurnStatus::Errored, kNow - Days{8},
      registry::LimitWait{std::nullopt, registry::LimitWaitState::GaveUp}};
  sessions.push_back(limited);
  chats.push_back(chat("stale-working", Days{8}));
  // A Working row last updated 10 minutes ago no longer keeps its chat awake, while the one
  // updated at kNow below does.
  sessions.push_back(session("stale-working", registry::SessionStatus::Working, 10min));
  chats.push_back(chat("fresh-working", Days{8}));
  sessions.push_back(session("fresh-working", registry::SessionStatus::Working, 0min));
  auto unseen = chat("unseen", Days{9});
  // The message is 8 days old, past the limit, but there is no seen time, so the sidebar status is
  // not idle.
  unseen.last_message_at = kNow - Days{8};
  chats.push_back(unseen);

  in.chats = chats;
  // Assigned only after the last push_back: the span points into the vector's storage, which
  // growing could move.
  in.sessions = sessions;
  EXPECT_EQ(chats_to_settle(in), (std::vector<std::string>{"old", "stale-working"}));

  in.idle_days = 0;
  EXPECT_TRUE(chats_to_settle(in).empty());

  // A snooze's end counts as activity: two days after it ended, one idle day settles the chat.
  SettleInputs snooze;
  snooze.device_id = "here";
  snooze.idle_days = 1;
  snooze.now = kNow;
  snooze.chats = std::vector<Chat>{chat("woke", Days{10}), chat("just-woke", Days{10})};
  snooze.snoozes.emplace_back("woke", registry::millis_from_time(kNow - Days{2}));
  // Only 12 hours have passed since this snooze ended, less than the one idle day, although the
  // chat itself is 10 days old.
  snooze.snoozes.emplace_back("just-woke", registry::millis_from_time(kNow - 12h));
  EXPECT_EQ(chats_to_settle(snooze), std::vector<std::string>{"woke"});
}

class SettleRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_ = std::make_shared<registry::SharedRegistry>();
    shared_->replica = registry::Registry("here");
    handle_.shared = shared_;
  }
  // Returns void because a fatal gtest assertion leaves the function with a plain return.
  void create(const std::string& id) {
    registry::CreateChatInput in;
    in.chat_id = id;
    in.device_id = "here";
    std::lock_guard lock(shared_->mutex);
    ASSERT_TRUE(registry::create_chat(shared_->replica, in).has_value());
  }
  // Tests dereference the result directly, so the id must have been created first.
  std::optional<Chat> get(const std::string& id) {
    std::lock_guard lock(shared_->mutex);
    return registry::get_chat(shared_->replica, id);
  }
  // Gives up after 10 real seconds without reporting it, so callers check the condition again with
  // an EXPECT.
  void step_until(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // An io_context that ran out of work stays stopped, and run_one_for would then return at
      // once without running new handlers.
      if (io_.stopped()) io_.restart();
      io_.run_one_for(5ms);
    }
  }

  boost::asio::io_context io_;
  std::shared_ptr<registry::SharedRegistry> shared_;
  registry::RegistryHandle handle_;
};

TEST_F(SettleRegistry, UnarchivingRefreshesOnlyASeenChat) {
  // A missing row is a value of false, not an error.
  EXPECT_EQ(set_chat_archived(handle_, "missing", true).value(), false);
  create("seen");
  create("unseen");
  {
    std::lock_guard lock(shared_->mutex);
    auto& r = shared_->replica;
    registry::mark_chat_seen(r, "seen", kNow - Days{5});
    registry::FieldMap set;
    // The message came 4 days ago and the chat was last seen 5 days ago, so its result is unseen;
    // "seen" has no message at all.
    set["lastMessageAt"] = registry::millis_from_time(kNow - Days{4});
    registry::write_field(r, "chats", "unseen", registry::OpKind::Update, std::move(set));
    registry::mark_chat_seen(r, "unseen", kNow - Days{5});
  }
  for (const char* id : {"seen", "unseen"}) {
    EXPECT_TRUE(set_chat_archived(handle_, id, true).value());
    EXPECT_TRUE(get(id)->archived);
    EXPECT_TRUE(set_chat_archived(handle_, id, false).value());
    EXPECT_FALSE(get(id)->archived);
  }
  // Unarchiving stamps the real system clock, not kNow, hence the comparison with the current time
  // and a minute of slack.
  EXPECT_GT(*get("seen")->last_seen_at, std::chrono::system_clock::now() - 1min);
  EXPECT_EQ(*get("unseen")->last_seen_at, kNow - Days{5});
}

// The task settles at once, again when the rows change, and ends with the rows channel.
TEST_F(SettleRegistry, TaskPassesAtOnceOnRowChangesAndEndsWithTheChannel) {
  create("first");
  auto rows = util::make_watch<std::shared_ptr<const std::vector<registry::Session>>>(
      io_.get_executor(), std::make_shared<const std::vector<registry::Session>>());
  SettleOptions options;
  options.device_id = "here";
  // No settle preference is written, so the default of 3 days applies; a clock 4 days ahead makes
  // a chat created just now old enough.
  options.now = [] { return std::chrono::system_clock::now() + Days{4}; };
  util::TaskTracker tasks(io_.get_executor());
  tasks.spawn(run_idle_settle(handle_, rows.sender.subscribe(), options), "settle");
  step_until([&] { return get("first")->archived; });
  EXPECT_TRUE(get("first")->archived);
  create("second");
  // The new list is as empty as the first; sending it is what wakes the task. The default interval
  // of 300 seconds is far longer than step_until waits, so the timer cannot be the cause.
  rows.sender.send(std::make_shared<const std::vector<registry::Session>>());
  step_until([&] { return get("second")->archived; });
  EXPECT_TRUE(get("second")->archived);
  rows.sender.close();
  // The tracker drops to zero once the coroutine has returned, which shows that closing the
  // channel ended the loop.
  step_until([&] { return tasks.size() == 0; });
  EXPECT_EQ(tasks.size(), 0u);
}

// A pass reads the pinned chats from the sidebar rows: a pinned idle chat stays.
TEST_F(SettleRegistry, APassLeavesAPinnedChatAlone) {
  create("pinned");
  create("plain");
  {
    std::lock_guard lock(shared_->mutex);
    registry::SidebarPinChange pin;
    pin.session_id = "pinned";
    ASSERT_TRUE(registry::sidebar_pins::apply_pin_change(shared_->replica, pin).has_value());
  }
  SettleOptions options;
  options.device_id = "here";
  options.now = [] { return std::chrono::system_clock::now() + Days{4}; };
  // The empty span means no session rows, so both chats are judged on their own times and the pin
  // is their only difference.
  settle_pass(handle_, {}, options);
  EXPECT_FALSE(get("pinned")->archived);
  EXPECT_TRUE(get("plain")->archived);
}

// A pass acts on the registry only while it is ready (its room has synced): before that, an
// idle chat stays as it is.
TEST_F(SettleRegistry, APassWaitsForTheRegistryToBeReady) {
  create("idle");
  bool ready = false;
  SettleOptions options;
  options.device_id = "here";
  options.now = [] { return std::chrono::system_clock::now() + Days{4}; };
  // Captured by reference, so flipping the flag below changes the answer for the same options.
  options.registry_ready = [&ready] { return ready; };
  settle_pass(handle_, {}, options);
  EXPECT_FALSE(get("idle")->archived);
  ready = true;
  settle_pass(handle_, {}, options);
  EXPECT_TRUE(get("idle")->archived);
}

// Given the stored chat view, a pass reads the chats from it and decodes none of the
// registry's rows; before the view's first refresh (none yet) it reads the registry.
TEST_F(SettleRegistry, APassReadsTheChatsOfTheStoredViewWhenOneIsGiven) {
  create("viewed");
  create("not-viewed");
  // A snapshot holding only the first chat. Both are equally old, so the second can stay
  // unarchived only because the pass did not look in the registry.
  auto view = std::make_shared<const registry::ChatList>(std::vector<Chat>{*get("viewed")});
  SettleOptions options;
  options.device_id = "here";
  options.now = [] { return std::chrono::system_clock::now() + Days{4}; };
  // The reference capture lets the reset to null below stand for a view with no refresh yet.
  options.stored_chats = [&view] { return view; };
  settle_pass(handle_, {}, options);
  EXPECT_TRUE(get("viewed")->archived);
  EXPECT_FALSE(get("not-viewed")->archived);

  view = nullptr;
  // With a null view the pass lists the registry's own rows and now finds the second chat; the
  // first is already archived and is skipped.
  settle_pass(handle_, {}, options);
  EXPECT_TRUE(get("not-viewed")->archived);
}

}  // namespace
}  // namespace rovedizi::sessions
