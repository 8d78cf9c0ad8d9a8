#include "sync/device_room/links.h"

#include <gtest/gtest.h>

#include <boost/asio.hpp>

#include "registry/testing/log_capture.h"
#include "sync/device_room/testing/test_tokens.h"
#include "util/task_tracker.h"
#include "util/testing/reserved_port.h"
#include "util/testing/run_until_done.h"

namespace rovedizi::device_room {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using registry::testing::LogCapture;
using testing::TestTokens;
using util::testing::run_until_complete;

struct Fixture {
  asio::io_context io;
  std::shared_ptr<TestTokens> tokens = std::make_shared<TestTokens>(io.get_executor());
  PeerLinksPtr make(PeerLinksSettings settings = {}) {
    settings.tokens = tokens;
    return std::make_shared<PeerLinks>(io.get_executor(), std::move(settings));
  }
  // Runs the context until `condition` holds (generous limit).
  template <class F>
  bool run_until(F condition) {
    const auto deadline = Clock::now() + 20s;
    while (!condition() && Clock::now() < deadline) {
      io.run_one_for(10ms);
      if (io.stopped()) io.restart();
    }
    return condition();
  }
};

// A link without tasks, and the sender of its close watch.
struct TestLink {
  std::shared_ptr<PeerLink> link;
  util::WatchSender<std::optional<std::string>> close;
};
TestLink open_link(Fixture& f) {
  auto watch = util::make_watch<std::optional<std::string>>(f.io.get_executor(), std::nullopt);
  auto link = std::make_shared<PeerLink>(watch.receiver);
  return {link, watch.sender};
}

TEST(DeviceRoomCooldowns, GrowFromFiveToSixtySecondsAndRestartAfterTenMinutes) {
  const auto t0 = Clock::now();
  std::optional<CooldownEntry> entry;
  std::vector<std::chrono::seconds> delays;
  auto now = t0;
  for (int i = 0; i < 7; ++i) {
    entry = next_cooldown(entry, now, 5s, 60s);
    delays.push_back(std::chrono::duration_cast<std::chrono::seconds>(*entry->retry_at - now));
    now = *entry->retry_at + 1s;  // each dial after the previous cool-down ran out
  }
  EXPECT_EQ(delays, (std::vector<std::chrono::seconds>{5s, 10s, 20s, 40s, 60s, 60s, 60s}));
  EXPECT_EQ(entry->failed_dials, 7u);
  // A failure 601 s after the previous one counts from the start again.
  entry = next_cooldown(entry, *entry->last_failure_at + 601s, 5s, 60s);
  EXPECT_EQ(entry->failed_dials, 1u);
  EXPECT_EQ(*entry->retry_at - *entry->last_failure_at,
            std::chrono::duration_cast<Clock::duration>(5s));
}

TEST(DeviceRoomLinks, LookupDropsClosedLinksAndEvictionSparesANewerLink) {
  const LogCapture logs;
  Fixture f;
  auto links = f.make();
  auto old_link = open_link(f);
  links->insert_link("d", old_link.link);
  EXPECT_EQ(links->find_live_link("d"), old_link.link);

  util::TaskTracker tasks(f.io.get_executor());
  tasks.spawn(evict_dropped_link("d", old_link.link->closed, links, old_link.link.get()),
              "old watcher");
  // A newer link replaces the old one; the old one going down leaves it in place, silently.
  auto new_link = open_link(f);
  links->insert_link("d", new_link.link);
  old_link.close.send(std::string("connection lost"));
  old_link.close.close();
  ASSERT_TRUE(f.run_until([&] { return tasks.size() == 0; }));
  EXPECT_EQ(links->find_live_link("d"), new_link.link);
  EXPECT_EQ(logs.count("peer: link dropped"), 0u);

  tasks.spawn(evict_dropped_link("d", new_link.link->closed, links, new_link.link.get()),
              "new watcher");
  new_link.close.send(std::string("host echo silent"));
  ASSERT_TRUE(f.run_until([&] { return tasks.size() == 0; }));
  EXPECT_EQ(logs.count("peer: link dropped — evicting device=d"), 1u);
  EXPECT_EQ(links->find_live_link("d"), nullptr);

  // The live-link lookup removes a closed link it finds first.
  auto third = open_link(f);
  links->insert_link("e", third.link);
  third.close.send(std::string("closed"));
  EXPECT_EQ(links->find_live_link("e"), nullptr);

  // While signed out no link enters the table.
  links->signed_out = true;
  auto refused = open_link(f);
  EXPECT_FALSE(links->insert_link("f", refused.link));
  EXPECT_EQ(links->find_live_link("f"), nullptr);
  links->signed_out = false;
  EXPECT_TRUE(links->insert_link("f", refused.link));
  EXPECT_EQ(links->find_live_link("f"), refused.link);

  links->set_cooldown("e", CooldownEntry{});
  links->clear_cooldown("nobody");
  links->clear_cooldown("e");
  EXPECT_EQ(logs.count("peer: cooldown cleared (peer is alive)"), 1u);
  EXPECT_FALSE(links->cooldown("e"));
}

// A burst of more signals than a receiver keeps makes it lag; the reset task takes the lag as
// one more signal and goes on, so later signals still clear the tables.
TEST(DeviceRoomReset, SurvivesALaggingReceiverAndFollowsTheAuthState) {
  const LogCapture logs;
  Fixture f;
  auto links = f.make();
  wake::Broadcast resume(4);
  wake::Broadcast network(4);
  util::TaskTracker tasks(f.io.get_executor());
  tasks.spawn(reset_links(links, resume.subscribe(f.io.get_executor()),
                          network.subscribe(f.io.get_executor())),
              "reset links");
  f.io.poll();

  for (int round = 0; round < 3; ++round) {
    links->set_cooldown("d", CooldownEntry{});
    for (int i = 0; i < 10; ++i) network.send();  // a burst: the receiver lags
    ASSERT_TRUE(f.run_until([&] { return !links->cooldown("d"); })) << "round " << round;
  }
  // A network signal keeps the links.
  auto kept = open_link(f);
  links->insert_link("d", kept.link);
  network.send();
  links->set_cooldown("d", CooldownEntry{});
  ASSERT_TRUE(f.run_until([&] { return !links->cooldown("d"); }));
  EXPECT_NE(links->find_live_link("d"), nullptr);

  // A wake, also after a burst, clears both.
  for (int i = 0; i < 9; ++i) resume.send();
  ASSERT_TRUE(f.run_until([&] { return links->find_live_link("d") == nullptr; }));
  EXPECT_GE(logs.count("peer: links + cooldowns cleared after wake"), 1u);

  // Sign-out sets the flag and closes links; a transient failure changes nothing; a token
  // clears the flag and the cool-downs.
  auto closing = open_link(f);
  links->insert_link("d", closing.link);
  f.tokens->change(std::unexpected(AccessTokenError::signed_out()));
  ASSERT_TRUE(f.run_until([&] { return links->signed_out.load(); }));
  EXPECT_EQ(links->find_live_link("d"), nullptr);
  links->set_cooldown("d", CooldownEntry{});
  const int asked = f.tokens->asked;
  f.tokens->change(std::unexpected(AccessTokenError::temporarily_unavailable("refresh failed")));
  ASSERT_TRUE(f.run_until([&] { return f.tokens->asked > asked; }));
  f.io.poll();
  EXPECT_TRUE(links->signed_out.load());
  EXPECT_TRUE(links->cooldown("d"));
  f.tokens->change(std::string("fresh"));
  ASSERT_TRUE(f.run_until([&] { return !links->signed_out.load(); }));
  EXPECT_FALSE(links->cooldown("d"));
  EXPECT_EQ(logs.count("peer: credentials removed; links closed"), 1u);
  EXPECT_EQ(logs.count("peer: dial cooldowns cleared after token refresh"), 1u);

  // With the registry gone the next signal ends the task.
  links.reset();
  network.send();
  ASSERT_TRUE(f.run_until([&] { return tasks.size() == 0; }));
}

asio::awaitable<std::string> dial_text(PeerLinksPtr links, std::string device) {
  auto dialing = dial_peer(std::move(links), std::move(device));
  auto dialed = co_await std::move(dialing);
  co_return dialed ? std::string("ok") : dialed.error().display();
}

TEST(DeviceRoomDial, RefusalsAndFailedDialsGrowTheCooldown) {
  Fixture f;
  const auto port = util::testing::refusing_port();  // nothing listens there
  PeerLinksSettings settings;
  settings.edge_base = "http://127.0.0.1:" + std::to_string(port);
  settings.attempt_spacing = 1ms;
  settings.presence_offline = [](const std::string& device) { return device == "gone"; };
  auto links = f.make(settings);

  EXPECT_EQ(run_until_complete(f.io, dial_text(links, "gone")),
            "transport: peer gone: device is offline (no recent presence)");
  const std::string failed = run_until_complete(f.io, dial_text(links, "d"));
  EXPECT_TRUE(failed.starts_with("transport: device room unreachable: IO error: ")) << failed;
  EXPECT_NE(failed.find("127.0.0.1:" + std::to_string(port)), std::string::npos) << failed;
  EXPECT_EQ(failed.find("token"), std::string::npos) << failed;
  auto entry = links->cooldown("d");
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->failed_dials, 1u);
  EXPECT_TRUE(run_until_complete(f.io, dial_text(links, "d"))
                  .starts_with("transport: peer d: unreachable (backing off after 1 failed dials; "
                               "retrying in ~"));
  // The figure is the whole seconds left, at least 1.
  for (auto [left, figure] : {std::pair{2400ms, "2"}, std::pair{300ms, "1"}}) {
    CooldownEntry cooling;
    cooling.failed_dials = 2;
    cooling.retry_at = Clock::now() + left;
    links->set_cooldown("c", cooling);
    EXPECT_EQ(run_until_complete(f.io, dial_text(links, "c")),
              std::string("transport: peer c: unreachable (backing off after 2 failed dials; "
                          "retrying in ~") +
                  figure + "s)");
  }
  // A token failure fails each attempt with its text.
  f.tokens->answer = std::unexpected(AccessTokenError::temporarily_unavailable("refresh failed"));
  EXPECT_EQ(run_until_complete(f.io, dial_text(links, "t")),
            "transport: access token temporarily unavailable: refresh failed");
  links->signed_out = true;
  EXPECT_EQ(run_until_complete(f.io, dial_text(links, "d")), "transport: not signed in");
}

}  // namespace
}  // namespace rovedizi::device_room
