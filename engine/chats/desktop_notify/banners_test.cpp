/*
 * Checks the banner decisions without a task, an executor or a real wait. Each test of
 * BannerMemory feeds one memory a sequence of snapshots, so the expected result of a call depends
 * on the calls before it, and reordering them changes the outcome. Times are computed from one
 * fixed `now` or `t0`, which lets the tests sit exactly on a limit. The settings and focus tests
 * call functions without state, so their cases are independent of each other.
 */
#include "engine/chats/desktop_notify/banners.h"

#include <gtest/gtest.h>

namespace rovedizi::desktop_notify {
namespace {

using namespace std::chrono_literals;
using proto::SessionStatus;
using SysClock = std::chrono::system_clock;

// Passing nullopt as the title exercises the "New session" fallback; a parent makes the chat a
// side chat, which raises no banner.
registry::Chat chat(const std::string& id, std::optional<std::string> title = "Fix tests",
                    std::optional<std::string> parent = std::nullopt) {
  registry::Chat c;
  c.id = id;
  c.title = std::move(title);
  c.parent_chat_id = std::move(parent);
  return c;
}

// `at` is the row's updated_at, from which its age is measured; `turn` is the completed turn whose
// change means a run has finished.
registry::Session row(const std::string& chat_id, SessionStatus status, SysClock::time_point at,
                      std::optional<std::string> turn = std::nullopt) {
  registry::Session s;
  s.chat_id = chat_id;
  s.status = status;
  s.updated_at = at;
  s.last_completed_turn = std::move(turn);
  return s;
}

TEST(SessionBanners, StatusChangesOfTopLevelChats) {
  const auto now = SysClock::now();
  // One chat for each way a row is treated: titled, untitled, with a parent, and with the voice
  // orchestrator's id prefix.
  const std::vector<registry::Chat> chats = {chat("c1"), chat("c2", std::nullopt),
                                             chat("side", "Side", "c1"),
                                             chat("voice-orchestrator-1", "Voice")};
  BannerMemory memory;
  // First sighting: remembered, never announced.
  EXPECT_TRUE(memory
                  .announce_new_session(
                      {row("c1", SessionStatus::Idle, now), row("c2", SessionStatus::Idle, now),
                       row("side", SessionStatus::Idle, now),
                       row("voice-orchestrator-1", SessionStatus::Idle, now)},
                      chats, now)
                  .empty());
  // One call with the rows of one snapshot, and the banners it must return. A row left out of a
  // step keeps its remembered state.
  struct Step {
    std::vector<registry::Session> rows;
    std::vector<Banner> want;
  };
  // c2 is absent from the first four steps and is still compared with its first Idle when it turns
  // up as Errored. The finished-run steps sit on both sides of the 45-second limit: turn-1 at 44 s
  // is announced, turn-2 at 46 s is not. When turn-2 returns with a fresh time it is already
  // remembered, so it stays silent.
  const std::vector<Step> steps = {
      {{row("c1", SessionStatus::AwaitingInput, now)},
       {{"Fix tests", "Waiting on your input", "c1"}}},
      // Twice in a row: one banner.
      {{row("c1", SessionStatus::AwaitingInput, now)}, {}},
      {{row("c1", SessionStatus::Working, now)}, {}},
      {{row("c1", SessionStatus::AwaitingInput, now)},
       {{"Fix tests", "Waiting on your input", "c1"}}},
      {{row("c2", SessionStatus::Errored, now)}, {{"New session", "Run failed", "c2"}}},
      {{row("c2", SessionStatus::Errored, now - 10min)}, {}},
      {{row("side", SessionStatus::AwaitingInput, now),
        row("voice-orchestrator-1", SessionStatus::Errored, now)},
       {}},
      {{row("c1", SessionStatus::Idle, now - 44s, "turn-1")},
       {{"Fix tests", "Run finished", "c1"}}},
      {{row("c1", SessionStatus::Idle, now - 44s, "turn-1")}, {}},
      // Too old to announce, but remembered.
      {{row("c1", SessionStatus::Idle, now - 46s, "turn-2")}, {}},
      {{row("c1", SessionStatus::Idle, now, "turn-2")}, {}},
      // Working 50 seconds ago counts as idle: no banner.
      {{row("c2", SessionStatus::Working, now - 50s)}, {}},
      // A row without a chat row only updates the memory.
      {{row("gone", SessionStatus::AwaitingInput, now)}, {}},
  };
  // The step's index is printed on failure, since the rows themselves don't say which step they
  // belong to.
  for (std::size_t i = 0; i < steps.size(); ++i)
    EXPECT_EQ(memory.announce_new_session(steps[i].rows, chats, now), steps[i].want) << i;
}

TEST(ConnectivityBanners, OnlyALossAfterTheFirstFiveSeconds) {
  const auto t0 = std::chrono::steady_clock::now();
  BannerMemory memory;
  EXPECT_EQ(memory.announce_offline(Connectivity::Connected, t0), std::nullopt);
  // Too early to announce, but remembered as the previous state.
  EXPECT_EQ(memory.announce_offline(Connectivity::Offline, t0 + 2s), std::nullopt);
  // The first look past 5 seconds ends the settling. It raises nothing, as the state is Connected.
  EXPECT_EQ(memory.announce_offline(Connectivity::Connected, t0 + 6s), std::nullopt);
  EXPECT_EQ(memory.announce_offline(Connectivity::Offline, t0 + 7s),
            (Banner{"Connection unavailable", "Your device is offline", std::nullopt}));
  // Still the outage announced at 7 s: the previous state was already a lost one.
  EXPECT_EQ(memory.announce_offline(Connectivity::Reconnecting, t0 + 8s), std::nullopt);
  EXPECT_EQ(memory.announce_offline(Connectivity::Connected, t0 + 9s), std::nullopt);
  // Connected at 9 s closed that outage, so this is a new loss, with the wording for Reconnecting.
  EXPECT_EQ(memory.announce_offline(Connectivity::Reconnecting, t0 + 10s),
            (Banner{"Connection unavailable", "Rovedizi is trying to reconnect", std::nullopt}));
}

// The task wakes when the first seconds end (what settle_left says is left), and the look it
// takes then ends them: a loss after it is announced.
TEST(ConnectivityBanners, WhatIsLeftOfTheFirstSecondsEndsWithTheLookAfterThem) {
  const auto t0 = std::chrono::steady_clock::now();
  BannerMemory memory;
  // Nothing has been looked at yet, so the 5 seconds have not begun and there is no time to wait
  // for.
  EXPECT_EQ(memory.settle_left(t0), std::nullopt);
  EXPECT_EQ(memory.announce_offline(Connectivity::Connected, t0), std::nullopt);
  // Counted from the first look at t0: 5 s less the 2 s gone.
  EXPECT_EQ(memory.settle_left(t0 + 2s), std::chrono::steady_clock::duration(3s));
  // 5 s less 6 s would be negative and is held at zero. Asking does not end the settling; the
  // announce_offline below does.
  EXPECT_EQ(memory.settle_left(t0 + 6s), std::chrono::steady_clock::duration::zero());
  EXPECT_EQ(memory.announce_offline(Connectivity::Connected, t0 + 6s), std::nullopt);
  EXPECT_EQ(memory.settle_left(t0 + 6s), std::nullopt);
  // The loss is announced because the look at 6 s both ended the settling and left Connected as
  // the previous state.
  EXPECT_EQ(memory.announce_offline(Connectivity::Reconnecting, t0 + 7s),
            (Banner{"Connection unavailable", "Rovedizi is trying to reconnect", std::nullopt}));
}

// The three fields that new_agent_updates reads: harness and version form the key, and the phase
// decides whether the update counts.
harness::install::HarnessUpdateStatus update(proto::HarnessKind kind, std::string phase,
                                             std::optional<std::string> latest) {
  harness::install::HarnessUpdateStatus s;
  s.harness = kind;
  s.phase = std::move(phase);
  s.latest_version = std::move(latest);
  return s;
}

// The memory carries over from call to call. Claude's 2.0 and Codex's 1.1 are announced first, so
// later calls give something new when the version differs or when a key has been forgotten.
TEST(AgentUpdateBanners, EachAvailableVersionOnce) {
  BannerMemory memory;
  const auto claude = proto::HarnessKind::ClaudeCode;
  const auto codex = proto::HarnessKind::Codex;
  EXPECT_EQ(memory
                .new_agent_updates(
                    {update(claude, "available", "2.0"), update(codex, "available", "1.1")})
                .size(),
            2u);
  EXPECT_EQ(BannerMemory::agent_updates_banner(2),
            (Banner{"2 agent updates available", "Coding agent updates are ready",
                    "__rovedizi_agent_updates__"}));
  EXPECT_EQ(BannerMemory::agent_updates_banner(1).title, "1 agent update available");
  EXPECT_EQ(BannerMemory::agent_updates_banner(1).body, "A coding agent update is ready");
  // Codex is missing from this list, which does not make the memory forget its 1.1.
  EXPECT_TRUE(memory.new_agent_updates({update(claude, "available", "2.0")}).empty());
  EXPECT_EQ(memory.new_agent_updates({update(claude, "available", "2.1")}).size(), 1u);
  // Without a version: again once the agent was current in between.
  EXPECT_EQ(memory.new_agent_updates({update(codex, "available", std::nullopt)}).size(), 1u);
  EXPECT_TRUE(memory.new_agent_updates({update(codex, "available", std::nullopt)}).empty());
  // Returns nothing, but its "current" phase drops the key without a version, which is why the
  // same update is fresh again in the next call.
  EXPECT_TRUE(memory.new_agent_updates({update(codex, "current", std::nullopt)}).empty());
  EXPECT_EQ(memory.new_agent_updates({update(codex, "available", std::nullopt)}).size(), 1u);
}

// Each text goes through parse_settings directly, with no file involved. The string "no" and the
// number 0 are not JSON booleans and leave their switches on; an array or text that is not JSON
// gives the defaults.
TEST(BannerSettingsFile, OnlyAnExplicitFalseSwitchesOff) {
  struct Case {
    std::string text;
    bool enabled, background_only, agent_updates;
  };
  // The expected values follow the order enabled, background_only, agent_updates.
  const std::vector<Case> cases = {
      {R"({"notificationsEnabled": false})", false, true, true},
      {R"({"notificationsBackgroundOnly": false, "agentUpdateNotifications": false})", true, false,
       false},
      {R"({"notificationsEnabled": "no", "notificationsBackgroundOnly": 0})", true, true, true},
      {R"([false])", true, true, true},
      {"not json", true, true, true},
      // A repeated key counts with its last value, as the application reads its file.
      {R"({"theme": 1, "theme": 2, "notificationsEnabled": true, "notificationsEnabled": false})",
       false, true, true},
  };
  for (const auto& c : cases) {
    auto s = parse_settings(c.text);
    // The text is printed on failure to show which case it was.
    EXPECT_EQ(s.notifications_enabled, c.enabled) << c.text;
    EXPECT_EQ(s.background_only, c.background_only) << c.text;
    EXPECT_EQ(s.agent_update_notifications, c.agent_updates) << c.text;
  }
}

// One `now` serves both sides of the subtraction, so the age of exactly 45 s is exact and shows
// that the limit itself is excluded. A report 1 s ahead has an age of -1 s and counts.
TEST(BannerFocus, ReportsYoungerThanFortyFiveSecondsCount) {
  const auto now = std::chrono::steady_clock::now();
  EXPECT_FALSE(any_recent_focus({}, now));
  EXPECT_TRUE(any_recent_focus({{"v1", now - 10s}}, now));
  EXPECT_FALSE(any_recent_focus({{"v1", now - 45s}}, now));
  EXPECT_TRUE(any_recent_focus({{"v1", now + 1s}}, now));
}

}  // namespace
}  // namespace rovedizi::desktop_notify
