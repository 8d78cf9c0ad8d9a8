// A chat's session row as the terminals bound to it report their programs.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "engine/chats/sessions/session_activity.h"
#include "engine/chats/sessions/sessions_engine.h"
#include "engine/chats/sessions/testing/sessions_fixture.h"
#include "util/task_tracker.h"
#include "util/watch.h"

namespace rovedizi::sessions {
namespace {

using testing::SessionsTest;

// The activity tracker of `engine` over `activity` and an empty list of chat rows, a pass every
// `pass`, run in `tracker`; it runs while the returned sender of the chat rows lives.
util::WatchSender<ChatRows> track(util::TaskTracker& tracker, SessionsEngine& engine,
                                  boost::asio::any_io_executor io,
                                  util::WatchReceiver<terminals::TerminalActivityList> activity,
                                  std::chrono::milliseconds pass) {
  auto chats = util::make_watch<ChatRows>(io, ChatRows{});
  std::shared_ptr<SessionsEngine> shared(&engine, [](SessionsEngine*) {});
  tracker.spawn(
      run_session_activity(shared, {}, std::move(activity), chats.sender.subscribe(), pass),
      "session activity");
  return std::move(chats.sender);
}

// A terminal program that keeps working keeps its chat's session row live: its updatedAt moves
// on (about every ten seconds) although the report itself does not change.
TEST_F(SessionsTest, ABusyTerminalKeepsItsChatsRowLive) {
  build();
  create_chat("c1");
  auto activity = util::make_watch<terminals::TerminalActivityList>(
      io_.get_executor(), std::make_shared<const std::vector<terminals::ChatTerminalActivity>>());
  registry::TerminalActivity working;
  working.terminal_id = "t1";
  working.report.id = "t1";
  working.report.state = registry::ProgramState::Working;
  working.updated_at = std::chrono::system_clock::now();
  activity.sender.send(std::make_shared<const std::vector<terminals::ChatTerminalActivity>>(
      std::vector<terminals::ChatTerminalActivity>{{"c1", working}}));
  util::TaskTracker tracker(io_.get_executor());
  auto chats = track(tracker, *engine_, io_.get_executor(), activity.sender.subscribe(),
                     std::chrono::milliseconds(50));
  ASSERT_TRUE(run_until([&] { return row("c1") && row("c1")->terminal_activity.has_value(); }));
  const auto first = row("c1")->updated_at;
  EXPECT_TRUE(run_until([&] { return row("c1")->updated_at > first; }, std::chrono::seconds(15)));
  EXPECT_EQ(row("c1")->terminal_activity, working);
  tracker.cancel();
  run_until([&] { return tracker.size() == 0; });
}

// Two terminals bound to one chat: its row shows the activity of the one listed last.
TEST_F(SessionsTest, OfTwoTerminalsOfAChatTheOneListedLastIsShown) {
  build();
  create_chat("c1");
  auto report = [](const char* id, registry::ProgramState state) {
    registry::TerminalActivity a;
    a.terminal_id = id;
    a.report.id = id;
    a.report.state = state;
    a.updated_at = std::chrono::system_clock::now();
    return a;
  };
  const auto first = report("t1", registry::ProgramState::Working);
  const auto last = report("t2", registry::ProgramState::Done);
  auto activity = util::make_watch<terminals::TerminalActivityList>(
      io_.get_executor(),
      std::make_shared<const std::vector<terminals::ChatTerminalActivity>>(
          std::vector<terminals::ChatTerminalActivity>{{"c1", first}, {"c1", last}}));
  util::TaskTracker tracker(io_.get_executor());
  auto chats = track(tracker, *engine_, io_.get_executor(), activity.sender.subscribe(),
                     std::chrono::seconds(10));
  ASSERT_TRUE(run_until([&] { return row("c1") && row("c1")->terminal_activity.has_value(); }));
  EXPECT_EQ(row("c1")->terminal_activity, last);
  tracker.cancel();
  run_until([&] { return tracker.size() == 0; });
}

// A chat with only a terminal's report gets a row started and updated at the report's time; a
// later report of a finished program never moves it back, one at work moves it to now.
TEST_F(SessionsTest, ATerminalOnlyRowKeepsItsReportsTimes) {
  build();
  create_chat("c1");
  const auto reported = std::chrono::system_clock::now() - std::chrono::hours(1);
  registry::TerminalActivity done;
  done.terminal_id = "t1";
  done.report.id = "t1";
  done.report.state = registry::ProgramState::Done;
  done.updated_at = reported;
  engine_->set_terminal_activity("c1", done);
  ASSERT_TRUE(row("c1"));
  EXPECT_EQ(row("c1")->started_at, reported);
  EXPECT_EQ(row("c1")->updated_at, reported);
  // An older report of a finished program does not move the row back.
  done.updated_at = reported - std::chrono::minutes(5);
  engine_->set_terminal_activity("c1", done);
  EXPECT_EQ(row("c1")->updated_at, reported);
  // A program at work is live now, whatever its report's time.
  auto working = done;
  working.report.state = registry::ProgramState::Working;
  const auto before = std::chrono::system_clock::now();
  engine_->set_terminal_activity("c1", working);
  EXPECT_GE(row("c1")->updated_at, before);
  EXPECT_EQ(row("c1")->started_at, reported);
}

}  // namespace
}  // namespace rovedizi::sessions
