/*
 * Runs banner_task as a coroutine on a test-owned io_context, sending values into its watches and
 * collecting what it posts. The BannerTask fixture owns the context, the watches, a fake
 * connection clock and a fake focus flag; start() subscribes the inputs and spawns the task, and
 * settle() or settle_until() then drives the context on the test's own thread. The tests send a
 * value, drive the context, then look at `posted` or `ended`. Driving between two sends matters,
 * because the task decides by comparing a value with the one it looked at before.
 */
#include "engine/chats/desktop_notify/banner_task.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <fstream>

#include "app/testing/child.h"
#include "util/testing/run_until_idle.h"

namespace rovedizi::desktop_notify {
namespace {

using namespace std::chrono_literals;

class BannerTask : public ::testing::Test {
 protected:
  // Each watch starts with a value, so the task has something to borrow before a test sends
  // anything.
  BannerTask()
      : sessions(util::make_watch<SessionRows>(io.get_executor(), rows({}))),
        chats(util::make_watch<ChatRows>(io.get_executor(), chat_rows())),
        updates(util::make_watch<AgentUpdates>(io.get_executor(), {})),
        connectivity(util::make_watch(io.get_executor(), Connectivity::Disabled)) {}

  // Rows are stamped with the present time because the task judges their age against the real
  // system clock, not against `clock`.
  static SessionRows rows(std::vector<std::pair<std::string, proto::SessionStatus>> list) {
    auto out = std::make_shared<std::vector<registry::Session>>();
    for (auto& [chat, status] : list) {
      registry::Session s;
      s.chat_id = chat;
      s.status = status;
      s.updated_at = std::chrono::system_clock::now();
      out->push_back(std::move(s));
    }
    return out;
  }
  // The id must match the rows' "c1", since a row without a chat raises no banner; the title
  // becomes the banner's title.
  static ChatRows chat_rows() {
    registry::Chat c;
    c.id = "c1";
    c.title = "Fix tests";
    return std::make_shared<const registry::ChatList>(std::vector<registry::Chat>{c});
  }

  // Values sent before this call are what the task finds on its first look; values sent after it
  // are changes. Without connectivity banner_task runs just the row loop, so tests of rows are
  // free of the connection timer.
  void start(bool with_connectivity = false) {
    BannerInputs inputs{dir.path(),
                        [this] {
                          // Counts the calls, so that a test of silence can wait for proof that
                          // the decision was reached rather than for a banner that does not come.
                          ++focus_reads;
                          return focused;
                        },
                        [this](const Banner& b) { posted.push_back(b); },
                        sessions.sender.subscribe(),
                        chats.sender.subscribe(),
                        updates.sender.subscribe(),
                        std::nullopt,
                        nullptr};
    if (with_connectivity) {
      inputs.connectivity = connectivity.sender.subscribe();
      // The first 5 seconds of the connection are measured on `clock`, which moves when a test
      // moves it.
      inputs.now = [this] { return clock; };
    }
    // The handler runs on a normal return and on an exception alike; `ended` does not tell them
    // apart.
    boost::asio::co_spawn(io, banner_task(std::move(inputs)),
                          [this](std::exception_ptr) { ended = true; });
    settle();
  }
  // Runs the task until it has done all it can without time passing (the agent updates' settle
  // is the one wait on the steady clock).
  void settle() { ASSERT_TRUE(util::testing::run_until_idle(io)); }
  // For results that depend on another thread or on real time, such as the settings read and the
  // one-second settle. It drives the context in slices of 20 ms and gives up after 60 seconds,
  // returning false instead of hanging.
  template <class F>
  bool settle_until(F done) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!done() && std::chrono::steady_clock::now() < deadline) {
      // An io_context that has run out of work stays stopped, and run_for would return at once
      // without this.
      io.restart();
      io.run_for(20ms);
    }
    // Asked once more, so a condition met in the last slice still counts.
    return done();
  }

  app::testing::TempDir dir;
  // Declared before the watches: their construction takes its executor, and they are destroyed
  // before it.
  boost::asio::io_context io;
  util::Watch<SessionRows> sessions;
  util::Watch<ChatRows> chats;
  util::Watch<AgentUpdates> updates;
  util::Watch<Connectivity> connectivity;
  std::chrono::steady_clock::time_point clock{};
  std::vector<Banner> posted;
  bool focused = false;
  int focus_reads = 0;  // the task asks only once it has read the ui settings for a change
  bool ended = false;
};

TEST_F(BannerTask, SessionChangesBecomeBannersUnlessSilenced) {
  sessions.sender.send(rows({{"c1", proto::SessionStatus::Working}}));
  start();
  EXPECT_TRUE(posted.empty());  // first sighting
  sessions.sender.send(rows({{"c1", proto::SessionStatus::AwaitingInput}}));
  ASSERT_TRUE(settle_until([&] { return !posted.empty(); }));
  EXPECT_EQ(posted, (std::vector<Banner>{{"Fix tests", "Waiting on your input", "c1"}}));

  // A focused application silences them.
  focused = true;
  // Working to AwaitingInput was announced, so Errored is again a change worth a banner. The count
  // is taken before the send, so a later read can belong to this change alone.
  const int reads_before = focus_reads;
  sessions.sender.send(rows({{"c1", proto::SessionStatus::Errored}}));
  ASSERT_TRUE(settle_until([&] { return focus_reads > reads_before; }));
  settle();
  EXPECT_EQ(posted.size(), 1u);
  // So does the switch in ui-settings.json, even in the background.
  focused = false;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the next change makes the task read it.
  std::ofstream(dir.path() / "ui-settings.json") << R"({"notificationsEnabled": false})";
  sessions.sender.send(rows({{"c1", proto::SessionStatus::AwaitingInput}}));
  settle();
  EXPECT_EQ(posted.size(), 1u);

  // With no connectivity watch the row loop is the whole task, and its return ends it.
  sessions.sender.close();
  ASSERT_TRUE(settle_until([&] { return ended; }));
}

// This test waits in real time, as the settle runs on the steady clock. The task arms that wait at
// start, so statuses arriving within the first second share it. Both arrive in one value and
// therefore in one banner.
TEST_F(BannerTask, AgentUpdatesAreAnnouncedAboutASecondAfterTheyAppear) {
  start();
  harness::install::HarnessUpdateStatus a;
  a.harness = proto::HarnessKind::ClaudeCode;
  a.phase = "available";
  a.latest_version = "2.0";
  auto b = a;
  // The harness is part of the key an update is remembered by, so the same version counts twice
  // here.
  b.harness = proto::HarnessKind::Codex;
  updates.sender.send({a, b});
  ASSERT_TRUE(settle_until([&] { return !posted.empty(); }));
  EXPECT_EQ(posted,
            (std::vector<Banner>{{"2 agent updates available", "Coding agent updates are ready",
                                  "__rovedizi_agent_updates__"}}));
  updates.sender.close();
  ASSERT_TRUE(settle_until([&] { return ended; }));
}

// `clock` starts at 0 s with Connected. Offline at 2 s is too early, Connected at 6 s ends the
// settling, and Offline at 7 s is the first loss that is announced.
TEST_F(BannerTask, AConnectionLostAfterTheFirstFiveSecondsIsAnnouncedUnlessSilenced) {
  connectivity.sender.send(Connectivity::Connected);
  start(/*with_connectivity=*/true);
  // Losing the connection during the first 5 seconds raises nothing: start-up settles.
  clock += 2s;
  connectivity.sender.send(Connectivity::Offline);
  settle();
  clock += 4s;
  connectivity.sender.send(Connectivity::Connected);
  // The task has to look at Connected before Offline is sent again, or it would compare Offline
  // with Offline and see no loss.
  settle();
  EXPECT_TRUE(posted.empty());

  clock += 1s;
  connectivity.sender.send(Connectivity::Offline);
  ASSERT_TRUE(settle_until([&] { return !posted.empty(); }));
  EXPECT_EQ(posted,
            (std::vector<Banner>{{"Connection unavailable", "Your device is offline", {}}}));

  // A focused application silences the next one.
  clock += 1s;
  connectivity.sender.send(Connectivity::Connected);
  settle();
  // Set before the send, because focus is read while the change is being decided.
  focused = true;
  connectivity.sender.send(Connectivity::Reconnecting);
  settle();
  EXPECT_EQ(posted.size(), 1u);

  // The first watch that closes ends the task, the others still open.
  connectivity.sender.close();
  ASSERT_TRUE(settle_until([&] { return ended; }));
}

// Closing each of the four watches in turn, with fresh objects in every round, covers both loops:
// three watches belong to the row loop and one to the connection loop.
TEST(BannerTaskEnd, AnyOneWatchClosingEndsTheTask) {
  for (int closing = 0; closing < 4; ++closing) {
    SCOPED_TRACE(closing);
    boost::asio::io_context io;
    app::testing::TempDir dir;
    // A null row pointer is allowed: the task reads it as an empty list.
    auto sessions = util::make_watch<SessionRows>(io.get_executor(), nullptr);
    auto chats = util::make_watch<ChatRows>(io.get_executor(), nullptr);
    auto updates = util::make_watch<AgentUpdates>(io.get_executor(), {});
    auto connectivity = util::make_watch(io.get_executor(), Connectivity::Disabled);
    BannerInputs inputs{dir.path(),
                        [] { return false; },
                        [](const Banner&) {},
                        sessions.sender.subscribe(),
                        chats.sender.subscribe(),
                        updates.sender.subscribe(),
                        connectivity.sender.subscribe(),
                        nullptr};
    bool ended = false;
    boost::asio::co_spawn(io, banner_task(std::move(inputs)),
                          [&](std::exception_ptr) { ended = true; });
    // With no rows there are no banners to decide on, hence no settings read on another thread,
    // and one poll is enough to reach the wait.
    io.poll();  // the task runs up to its wait on the watches
    ASSERT_FALSE(ended);
    switch (closing) {
      case 0:
        sessions.sender.close();
        break;
      case 1:
        chats.sender.close();
        break;
      case 2:
        updates.sender.close();
        break;
      default:
        connectivity.sender.close();
        break;
    }
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      io.restart();
      io.run_one_for(20ms);
    }
    EXPECT_TRUE(ended);
  }
}

}  // namespace
}  // namespace rovedizi::desktop_notify
