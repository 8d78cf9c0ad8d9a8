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

// A terminal program that keeps working keeps its chat's session row live: its updatedAt moves
// on (about every ten seconds) although the report itself does not change.
TEST_F(SessionsTest, ABusyTerminalKeepsItsChatsRowLive) {
  build();
  create_chat("c1");
  auto activity = util::make_watch<terminals::TerminalActivityList>(
      io_.get_executor(), std::make_shared<const std::vector<terminals::ChatTerminalActivity>>());
  auto chats = util::make_watch<ChatRows>(io_.get_executor(), ChatRows{});
  registry::TerminalActivity working;
  working.terminal_id = "t1";
  working.report.id = "t1";
  working.report.state = registry::ProgramState::Working;
  working.updated_at = std::chrono::system_clock::now();
  activity.sender.send(std::make_shared<const std::vector<terminals::ChatTerminalActivity>>(
      std::vector<terminals::ChatTerminalActivity>{{"c1", working}}));
  util::TaskTracker tracker(io_.get_executor());
  std::shared_ptr<SessionsEngine> engine(engine_.get(), [](SessionsEngine*) {});
  tracker.spawn(run_session_activity(engine, {}, activity.sender.subscribe(),
                                     chats.sender.subscribe(), std::chrono::milliseconds(50)),
                "session activity");
  ASSERT_TRUE(run_until([&] { return row("c1") && row("c1")->terminal_activity.has_value(); }));
  const auto first = row("c1")->updated_at;
  EXPECT_TRUE(run_until([&] { return row("c1")->updated_at > first; }, std::chrono::seconds(15)));
  EXPECT_EQ(row("c1")->terminal_activity, working);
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
