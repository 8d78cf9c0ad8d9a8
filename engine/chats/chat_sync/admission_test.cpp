/*
 * Drives the admission's decisions over in-memory chats and a clock the tests move by hand. The
 * fixture's `tick()` runs capacity, pick, victim and admission in that order on the same records,
 * and `loop_` carries the next slot, the waiting-since time and the chats in flight from one tick
 * to the next. A test fills `chats_`, calls `tick()` or a single decision, then moves `now_` and
 * calls `torn_down()` to play the loop that would carry the decision out.
 */
#include "engine/chats/chat_sync/admission.h"

#include <gtest/gtest.h>

#include <deque>
#include <stdexcept>

namespace rovedizi::chat_sync {
namespace {

// Far above the largest age a test subtracts (400,000 ms), so no derived time reaches zero and 0
// stays distinct as the cleared value of fields such as `first_deferred_at`.
constexpr std::int64_t kStart = 1'000'000'000;

// A table of chats with the test's own clock.
class AdmissionTest : public ::testing::Test {
 protected:
  // A deque because tests keep the references `chat()` returns while adding more chats:
  // `push_back` leaves them valid here, where a growing vector would move the elements. Only
  // `clear()` ends them.
  std::deque<ChatAdmission> chats_;
  AdmissionLoop loop_;
  std::int64_t now_ = kStart;
  std::set<std::string> outbox_;  // chats with outbox rows
  std::set<std::string> wakes_;   // chats with a wake job

  // The new chat is neither admitted nor waiting, and its last access is now, so it does not count
  // as idle until the clock moves.
  ChatAdmission& chat(std::string id) {
    chats_.push_back(ChatAdmission{});
    chats_.back().chat_id = std::move(id);
    chats_.back().last_access_ms = now_;
    return chats_.back();
  }
  // An admitted chat with a settled room, admitted `age_ms` ago.
  ChatAdmission& admitted(std::string id, std::int64_t age_ms) {
    auto& c = chat(std::move(id));
    // Nothing views or writes the chat, so by default it is a quiet, settled one that can give way
    // under pressure.
    c.connected = c.has_room = c.settled = true;
    c.admitted_at = now_ - age_ms;
    return c;
  }
  ChatAdmission& waiting(std::string id) {
    auto& c = chat(std::move(id));
    c.waiting = true;
    return c;
  }
  std::vector<ChatAdmission*> docs() {
    // Pointers into the fixture, so that the marks the decisions make show up in `chats_`. Take
    // the list again after adding chats.
    std::vector<ChatAdmission*> out;
    for (auto& c : chats_) out.push_back(&c);
    return out;
  }
  // Step 6(a) and 7 for open documents: the waiting, unadmitted ones not in flight.
  std::vector<Eligible> eligible() {
    std::vector<Eligible> out;
    for (auto& c : chats_) {
      // A victim can be marked waiting while its teardown still runs. The other two tests keep it
      // out of the candidates until `torn_down()` has cleared both marks.
      if (c.waiting && !c.connected && !loop_.in_flight.contains(c.chat_id)) {
        out.push_back(Eligible{c.chat_id, &c, false, 0});
      }
    }
    return out;
  }
  std::function<bool(const std::string&)> outbox_check() {
    return [this](const std::string& id) { return outbox_.contains(id); };
  }
  std::function<bool(const std::string&)> wake_check() {
    return [this](const std::string& id) { return wakes_.contains(id); };
  }
  // Steps 9 to 12 of one tick; answers the admitted ids, and the victim's id in `victim`.
  std::vector<std::string> tick(std::string* victim = nullptr, BudgetPressure budget = {}) {
    auto list = eligible();
    auto all = docs();
    // Comes before the pick because it sets `first_deferred_at` and `waiting_since`, the times
    // from which the pick counts starvation.
    const Capacity capacity = judge_capacity(all, list, loop_, budget, now_);
    const auto pick = choose_pick(list, loop_, now_);
    if (auto v = choose_victim(all, capacity, pick, loop_, false, now_, outbox_check())) {
      preempt(*v, pick, loop_, now_, wake_check());
      if (victim) *victim = v->doc->chat_id;
    }
    // Uses the capacity judged before the preemption, so a victim's slot is not handed out in the
    // same tick: at 28 admitted, free slots stay 0 here. The recheck accepts every candidate.
    return admit_candidates(list, capacity, loop_, now_, [](Eligible&) { return true; });
  }
  // The teardown of a chat ends.
  void torn_down(const std::string& id) {
    for (auto& c : chats_) {
      // Both this mark and the in-flight entry must go, since either one keeps the slot taken.
      // `waiting` stays as `preempt()` left it, so a victim that wants its room back is a
      // candidate from the next tick.
      if (c.chat_id == id) c.connected = c.has_room = c.settled = false;
    }
    loop_.in_flight.erase(id);
  }
  ChatAdmission& find(const std::string& id) {
    for (auto& c : chats_) {
      if (c.chat_id == id) return c;
    }
    throw std::out_of_range(id);
  }
};

// The age limit is inclusive: 9,999 ms is too young and 10,000 ms is due. Having been opened for
// durable work waives only the age, so idle 0 is due while the room is settled and nobody views or
// writes.
TEST_F(AdmissionTest, IdleTeardownTable) {
  struct Row {
    const char* name;
    std::int64_t idle_ms;
    bool viewed, writer, settled, durable_work, connected;
    bool due;
  };
  const Row rows[] = {
      {"idle 9,999 ms", 9'999, false, false, true, false, true, false},
      {"idle 10,000 ms", 10'000, false, false, true, false, true, true},
      {"opened for durable work: at once", 0, false, false, true, true, true, true},
      {"a viewer keeps it", 60'000, true, false, true, false, true, false},
      {"a live writer keeps it", 60'000, false, true, true, false, true, false},
      {"a room not settled stays", 60'000, false, false, false, false, true, false},
      {"not admitted", 60'000, false, false, true, false, false, false},
  };
  for (const auto& r : rows) {
    ChatAdmission c;
    c.chat_id = "c";
    c.connected = r.connected;
    c.has_room = true;
    c.settled = r.settled;
    c.viewed = r.viewed;
    c.writer_live = r.writer;
    c.opened_for_durable_work = r.durable_work;
    c.last_access_ms = now_ - r.idle_ms;
    EXPECT_EQ(idle_teardown_due(c, loop_, now_), r.due) << r.name;
  }
  ChatAdmission c;
  c.chat_id = "c";
  c.connected = c.has_room = c.settled = true;
  c.last_access_ms = now_ - 60'000;
  // With 60,000 ms idle and a settled room this chat would be due; the in-flight entry alone stops
  // a second teardown of it.
  loop_.in_flight.insert("c");
  EXPECT_FALSE(idle_teardown_due(c, loop_, now_)) << "already in flight";
}

// This device is "device-a". An epoch of 2 or more is enough whatever the row says; below that a
// row must name this device or carry generation 2. So epoch 1 with "device-b" at generation 1 is
// refused, and raising either number to 2 admits it. An empty device id counts as another device.
TEST(ClosedChatEligibility, Table) {
  struct Case {
    const char* name;
    std::uint32_t epoch;
    std::optional<AdmissionRow> row;
    bool eligible;
  };
  const Case cases[] = {
      {"stored on chat sync, hosted elsewhere", 2, AdmissionRow{"device-b", 1}, true},
      {"a later epoch", 3, AdmissionRow{"device-b", 1}, true},
      {"no row or no workspace host", 0, std::nullopt, true},
      {"row on chat sync elsewhere", 1, AdmissionRow{"device-b", 2}, true},
      {"hosted here", 1, AdmissionRow{"device-a", 1}, true},
      {"hosted elsewhere below roomGen 2", 1, AdmissionRow{"device-b", 1}, false},
      {"a row without roomGen elsewhere", 0, AdmissionRow{"device-b", std::nullopt}, false},
      {"a row without a device", 0, AdmissionRow{"", 1}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(closed_chat_eligible(c.epoch, c.row, "device-a"), c.eligible) << c.name;
  }
}

TEST_F(AdmissionTest, CapacityAndPressureTable) {
  struct Row {
    const char* name;
    int admitted, in_flight, eligible;
    BudgetPressure budget;
    std::size_t free_slots;
    bool at_capacity_waiting, pressure;
  };
  // The budget reads sockets, limit, waiting for a socket, paused. Socket pressure needs the limit
  // reached, somebody waiting and no pause; the last two rows each take away one of these. It is
  // independent of room slots: the rows have 25 free.
  const Row rows[] = {
      {"empty", 0, 0, 0, {}, 28, false, false},
      {"27 admitted, one waiting", 27, 0, 1, {}, 1, false, false},
      {"28 admitted, none waiting", 28, 0, 0, {}, 0, false, false},
      {"28 admitted, one waiting", 28, 0, 1, {}, 0, true, true},
      {"27 admitted and 1 in flight, one waiting", 27, 1, 1, {}, 0, true, true},
      {"sockets at the limit with one waiting for a socket",
       3,
       0,
       0,
       {32, 32, 1, false},
       25,
       false,
       true},
      {"sockets at the limit, nobody waiting for one",
       3,
       0,
       0,
       {32, 32, 0, false},
       25,
       false,
       false},
      {"paused admissions are no pressure", 3, 0, 0, {32, 32, 1, true}, 25, false, false},
  };
  for (const auto& r : rows) {
    chats_.clear();
    // Without the reset, the chat the fifth row leaves in flight would still hold a slot, and the
    // next row would see 24 free slots instead of 25.
    loop_ = {};
    for (int i = 0; i < r.admitted; ++i) admitted("a" + std::to_string(100 + i), 60'000);
    for (int i = 0; i < r.in_flight; ++i) {
      auto& c = admitted("f" + std::to_string(i), 60'000);
      // Counted through the in-flight set alone, which keeps the row's two counts apart: 27
      // admitted and 1 in flight fill the 28 slots.
      c.connected = false;
      loop_.in_flight.insert(c.chat_id);
    }
    for (int i = 0; i < r.eligible; ++i) waiting("w" + std::to_string(i));
    auto list = eligible();
    auto capacity = judge_capacity(docs(), list, loop_, r.budget, now_);
    EXPECT_EQ(capacity.free_slots, r.free_slots) << r.name;
    EXPECT_EQ(capacity.at_capacity_waiting, r.at_capacity_waiting) << r.name;
    EXPECT_EQ(capacity.pressure, r.pressure) << r.name;
    // Waiting-since follows the candidate list and not the capacity: it is set even in the row
    // with one slot free.
    EXPECT_EQ(loop_.waiting_since.has_value(), r.eligible > 0) << r.name;
  }
}

TEST_F(AdmissionTest, WaitingSinceAndFirstDeferredAreSetOnceAndCleared) {
  auto& w = waiting("w");
  auto list = eligible();
  judge_capacity(docs(), list, loop_, {}, now_);
  EXPECT_EQ(loop_.waiting_since, now_);
  EXPECT_EQ(w.first_deferred_at, now_);
  now_ += 500;
  judge_capacity(docs(), list, loop_, {}, now_);
  // The second call, 500 ms later, must keep the first time. If each tick renewed it, a chat put
  // off every tick would never reach the 30,000 ms of starvation.
  EXPECT_EQ(loop_.waiting_since, now_ - 500);
  EXPECT_EQ(w.first_deferred_at, now_ - 500);
  // The empty candidate list is what clears waiting-since, though the waiting chat is still among
  // the documents.
  judge_capacity(docs(), {}, loop_, {}, now_);
  EXPECT_FALSE(loop_.waiting_since);
}

TEST_F(AdmissionTest, PickTable) {
  struct Cand {
    const char* id;
    std::uint64_t local, synced;
    std::int64_t waited_ms;  // since first deferred
    std::int64_t admitted_at;
  };
  struct Row {
    const char* name;
    std::vector<Cand> cands;
    std::uint64_t pick_counter;
    const char* pick;  // "" for none
    bool starved;
  };
  // A chat is hot when its local stamp exceeds its synced one, so "c" at 9/9 is not hot despite
  // the highest stamp, and "b" at 7/2 wins. Starvation starts at exactly 30,000 ms. Among the
  // starved the wait no longer counts: "b" waited least, but its admission at 100 is earlier than
  // 500 and 900.
  const Row rows[] = {
      {"none hot, none starved", {{"a", 0, 0, 0, 0}, {"b", 5, 5, 29'999, 0}}, 0, "", false},
      {"the highest local stamp",
       {{"a", 3, 1, 0, 0}, {"b", 7, 2, 0, 0}, {"c", 9, 9, 0, 0}},
       0,
       "b",
       false},
      {"a tie goes to the smallest id", {{"b", 7, 0, 0, 0}, {"a", 7, 0, 0, 0}}, 0, "a", false},
      {"starved without a hot one", {{"a", 0, 0, 30'000, 0}}, 0, "a", true},
      {"hot beats starved on most picks",
       {{"a", 0, 0, 40'000, 0}, {"b", 2, 1, 0, 0}},
       2,
       "b",
       false},
      {"starved on every 4th pick", {{"a", 0, 0, 40'000, 0}, {"b", 2, 1, 0, 0}}, 3, "a", true},
      {"earliest admitted among the starved",
       {{"a", 0, 0, 40'000, 500}, {"b", 0, 0, 30'000, 100}, {"c", 0, 0, 90'000, 900}},
       0,
       "b",
       true},
  };
  for (const auto& r : rows) {
    chats_.clear();
    loop_ = {};
    // The counter holds the picks already made, so the coming one is the counter plus one: 3 means
    // the fourth pick, where a starved chat beats a hot one, and 2 means the third, where it does
    // not.
    loop_.pick_counter = r.pick_counter;
    for (const auto& c : r.cands) {
      auto& w = waiting(c.id);
      w.local_stamp = c.local;
      w.synced_stamp = c.synced;
      w.first_deferred_at = now_ - c.waited_ms;
      w.admitted_at = c.admitted_at;
    }
    auto pick = choose_pick(eligible(), loop_, now_);
    if (std::string(r.pick).empty()) {
      EXPECT_FALSE(pick) << r.name;
      continue;
    }
    ASSERT_TRUE(pick) << r.name;
    EXPECT_EQ(pick->chat_id, r.pick) << r.name;
    EXPECT_EQ(pick->starved, r.starved) << r.name;
  }
}

TEST_F(AdmissionTest, AChatThatIsNotOpenStarvesFromWaitingSince) {
  // A candidate without a document has no `first_deferred_at`, so the loop's shared time stands in
  // for it; 30,000 ms is just enough to be starved.
  loop_.waiting_since = now_ - 30'000;
  std::vector<Eligible> list{Eligible{"cold", nullptr, true, 4}};
  auto pick = choose_pick(list, loop_, now_);
  ASSERT_TRUE(pick);
  EXPECT_EQ(pick->chat_id, "cold");
  EXPECT_TRUE(pick->starved);
}

TEST_F(AdmissionTest, ThreeFreeSlotsAdmitThreeAndTenAdmitAtMostFour) {
  // 28 slots less 25 leave 3, below the limit of 4 per tick, so the free slots decide.
  for (int i = 0; i < 25; ++i) admitted("a" + std::to_string(100 + i), 1'000);
  for (int i = 0; i < 10; ++i) waiting("w" + std::to_string(i));
  EXPECT_EQ(tick().size(), 3u);
  EXPECT_TRUE(tick().empty());  // full now: a quiet settled chat gives way, nothing is admitted

  chats_.clear();
  // A chat left in flight from the first part would take a slot and upset the counts below.
  loop_ = {};
  // Ten slots are free for ten chats. The limit of 4 holds for two ticks, leaving 2 slots and 2
  // chats for the third.
  for (int i = 0; i < 18; ++i) admitted("a" + std::to_string(100 + i), 1'000);
  for (int i = 0; i < 10; ++i) waiting("w" + std::to_string(i));
  EXPECT_EQ(tick().size(), 4u);
  EXPECT_EQ(tick().size(), 4u);
  EXPECT_EQ(tick().size(), 2u);
}

TEST_F(AdmissionTest, AtCapacityAWaitingHotChatPreemptsOneAndTakesTheNextSlot) {
  for (int i = 0; i < 28; ++i) admitted("a" + std::to_string(100 + i), 40'000);
  // All the others were admitted 40,000 ms ago. Choosing "a105" over "a100" shows that the
  // admission time outranks the id.
  find("a105").admitted_at = now_ - 50'000;  // the earliest admitted goes first
  auto& w = waiting("w");
  w.local_stamp = 9;
  std::string victim;
  EXPECT_TRUE(tick(&victim).empty()) << "nothing is admitted at 28";
  EXPECT_EQ(victim, "a105");
  ASSERT_TRUE(loop_.next_slot);
  // The next slot is reserved by name, so that the room freed by the teardown goes to the chat it
  // was freed for.
  EXPECT_EQ(loop_.next_slot->chat_id, "w");
  EXPECT_FALSE(loop_.next_slot->starved);
  EXPECT_FALSE(find("a105").waiting) << "quiet victim without a wake job";

  // While the victim is in flight nothing else is preempted and nothing admitted.
  now_ += 100;
  victim.clear();
  EXPECT_TRUE(tick(&victim).empty());
  EXPECT_TRUE(victim.empty());

  torn_down("a105");
  now_ += 100;
  // The teardown has lowered the count to 27, which frees the one slot that "w" now takes.
  EXPECT_EQ(tick(), (std::vector<std::string>{"w"}));
  EXPECT_FALSE(loop_.next_slot);
  // Protection is given only for a slot marked starved, and this one was taken by a hot chat.
  EXPECT_EQ(w.protected_until, 0);
  // Admission brings the synced stamp up to the local 9, so the chat no longer counts as hot until
  // newer work raises its local stamp.
  EXPECT_EQ(w.synced_stamp, 9u);
}

TEST_F(AdmissionTest, AVictimWithAWakeJobOrUnsentBatchesWaitsForItsRoomAgain) {
  for (int i = 0; i < 28; ++i) admitted("a" + std::to_string(100 + i), 40'000);
  // All 28 have the same age, so the smallest id goes first and the wake job must be on "a100".
  // The three-digit numbers keep the ids' text order equal to their numeric order.
  wakes_.insert("a100");
  waiting("w").local_stamp = 1;
  std::string victim;
  tick(&victim);
  EXPECT_EQ(victim, "a100");
  EXPECT_TRUE(find("a100").waiting);
  // The victim's new wait counts from its preemption, so it can be starved in turn 30,000 ms from
  // now.
  EXPECT_EQ(find("a100").first_deferred_at, now_);
}

TEST_F(AdmissionTest, AChatAdmittedFromAStarvedSlotIsProtectedFor30Seconds) {
  for (int i = 0; i < 28; ++i) admitted("a" + std::to_string(100 + i), 40'000);
  auto& s = waiting("s");
  // Exactly at the starvation limit, and with no stamp, so the pick can only be a starved one.
  s.first_deferred_at = now_ - 30'000;
  std::string victim;
  tick(&victim);
  ASSERT_TRUE(loop_.next_slot);
  EXPECT_TRUE(loop_.next_slot->starved);
  torn_down(victim);
  now_ += 100;
  EXPECT_EQ(tick(), (std::vector<std::string>{"s"}));
  // Protection runs from the admission, 100 ms after the slot was reserved, and not from the pick.
  EXPECT_EQ(s.protected_until, now_ + 30'000);
  // Admission marks the chat as connected only; the room's state is observed, so the test has to
  // supply it.
  s.settled = s.has_room = true;

  // Full again with a hotter chat waiting; the others are busy with newer work, so only the
  // starved chat could give way, and it does not before its protection has passed.
  for (auto& c : chats_) {
    if (c.connected && c.chat_id != "s") {
      c.viewed = true;
      c.local_stamp = 100;
    }
  }
  // A stamp of 50 is hot but below the 100 of the busy chats, so none of them yields to it.
  waiting("t").local_stamp = 50;
  // One millisecond short of the protection's end. The next step lands exactly on
  // `protected_until`, which already counts as passed.
  now_ += 29'999;
  victim.clear();
  tick(&victim);
  EXPECT_TRUE(victim.empty()) << victim;
  now_ += 1;
  tick(&victim);
  EXPECT_EQ(victim, "s");
}

TEST_F(AdmissionTest, ABusyYoungUnsettledChatIsNeverPreemptedForAStarvedPick) {
  // Settled but only 10,000 ms old, short of the 30,000 ms at which a settled chat may yield to a
  // starved pick.
  for (int i = 0; i < 27; ++i) admitted("a" + std::to_string(100 + i), 10'000).viewed = true;
  auto& busy = admitted("busy", 299'999);
  busy.viewed = true;
  busy.settled = false;
  auto& s = waiting("s");
  s.first_deferred_at = now_ - 60'000;
  std::string victim;
  tick(&victim);
  EXPECT_TRUE(victim.empty()) << victim;
  // Moves this chat's admission and not the clock, so the other 27 stay at 10,000 ms and cannot
  // qualify along with it.
  busy.admitted_at = now_ - 300'000;
  tick(&victim);
  EXPECT_EQ(victim, "busy") << "at 300,000 ms any age qualifies";
}

TEST_F(AdmissionTest, BudgetPressureAlonePreemptsAQuietSettledChatWithAnEmptyOutbox) {
  // No chat waits for a room in this test, so there is no pick, and the pressure comes from the
  // full sockets with two waiting for one.
  const BudgetPressure budget{32, 32, 2, false};
  auto& quiet = admitted("quiet", 1'000);
  auto& busy = admitted("busy", 1'000);
  busy.viewed = true;
  auto& pending = admitted("pending", 1'000);
  outbox_.insert("pending");
  // Ends 1 ms from now. Until then nothing can give way: "quiet" is protected, "busy" has a viewer
  // and "pending" has outbox rows.
  quiet.protected_until = now_ + 1;
  std::string victim;
  tick(&victim, budget);
  EXPECT_TRUE(victim.empty()) << "protection not yet passed";
  now_ += 1;
  tick(&victim, budget);
  EXPECT_EQ(victim, "quiet");
  // Without a pick there is nobody to reserve the freed slot for.
  EXPECT_FALSE(loop_.next_slot);
  EXPECT_FALSE(quiet.waiting);
  (void)pending;
}

TEST_F(AdmissionTest, NoPreemptionWhileAStorageFailureIsLeft) {
  // Past the 300,000 ms at which age alone qualifies, so only the storage failure can hold a
  // preemption back. Choosing changes nothing in the loop, which lets the same inputs be asked
  // twice.
  for (int i = 0; i < 28; ++i) admitted("a" + std::to_string(100 + i), 400'000);
  waiting("w").local_stamp = 3;
  auto list = eligible();
  auto all = docs();
  auto capacity = judge_capacity(all, list, loop_, {}, now_);
  auto pick = choose_pick(list, loop_, now_);
  EXPECT_FALSE(choose_victim(all, capacity, pick, loop_, true, now_, outbox_check()));
  EXPECT_TRUE(choose_victim(all, capacity, pick, loop_, false, now_, outbox_check()));
}

TEST_F(AdmissionTest, AtCapacityABusyChatGivesWayOnlyToAHotterPick) {
  for (int i = 0; i < 28; ++i) {
    auto& c = admitted("a" + std::to_string(100 + i), 10'000);
    c.viewed = true;
    // Stamps run from 20 to 47. The pick's 21 beats only "a100" at 20; "a101" at 21 ties and
    // stays, so the comparison is strict. At 10,000 ms none qualifies by age.
    c.local_stamp = 20 + i;
  }
  auto& w = waiting("w");
  w.local_stamp = 21;
  std::string victim;
  tick(&victim);
  EXPECT_EQ(victim, "a100") << "the only busy chat with a lower stamp than the pick's";
}

TEST_F(AdmissionTest, AdmissionOrderTable) {
  // Busy first, then the unsynced stamp, then admitted-at, then id; every 4th pick the
  // non-busy first without the stamp; the next slot's chat before all.
  auto& quiet_old = waiting("q1");
  quiet_old.admitted_at = 5;
  auto& quiet_hot = waiting("q2");
  quiet_hot.local_stamp = 9;
  auto& busy_cold = waiting("b1");
  busy_cold.viewed = true;
  auto& busy_hot = waiting("b2");
  busy_hot.viewed = true;
  busy_hot.local_stamp = 4;
  std::vector<Eligible> list = eligible();
  // A chat without a document ranks as not busy and without a stamp, like a quiet open one.
  list.push_back(Eligible{"cold", nullptr, true, 1});

  std::vector<std::string> order;
  while (!list.empty()) order.push_back(take_next(list, loop_).chat_id);
  // Picks 1 to 3: the busy ones (b2 with its stamp, then b1), then q2 by its stamp; pick 4 is
  // the fair share (non-busy first, no stamp: "cold" admitted at 0 before q1 at 5); then q1.
  EXPECT_EQ(order, (std::vector<std::string>{"b2", "b1", "q2", "cold", "q1"}));

  loop_ = {};
  list = eligible();
  // Left to the usual order "q1" came last above; the reservation alone puts it first. The list is
  // built anew because `take_next` emptied it.
  loop_.next_slot = NextSlot{"q1", false};
  EXPECT_EQ(take_next(list, loop_).chat_id, "q1");
}

TEST_F(AdmissionTest, AnAdmissionClearsTheNextSlotItNames) {
  auto& w = waiting("w");
  // Starts non-zero so that the reset to 0 by the admission can be seen.
  w.first_deferred_at = 7;
  w.local_stamp = 3;
  loop_.next_slot = NextSlot{"w", false};
  mark_admitted(w, loop_, now_);
  EXPECT_FALSE(loop_.next_slot);
  EXPECT_TRUE(w.connected);
  EXPECT_EQ(w.admitted_at, now_);
  EXPECT_EQ(w.first_deferred_at, 0);
  EXPECT_EQ(w.protected_until, 0);
  EXPECT_EQ(w.synced_stamp, 3u);
}

TEST_F(AdmissionTest, ACandidateTheRecheckDropsTakesNoSlot) {
  for (int i = 0; i < 6; ++i) waiting("w" + std::to_string(i));
  auto list = eligible();
  auto capacity = judge_capacity(docs(), list, loop_, {}, now_);
  // There is room for all six, so the limit of 4 per tick decides. The two refused chats do not
  // use it up, and the four after them are still admitted.
  auto ids = admit_candidates(list, capacity, loop_, now_,
                              [](Eligible& e) { return e.chat_id != "w0" && e.chat_id != "w1"; });
  EXPECT_EQ(ids, (std::vector<std::string>{"w2", "w3", "w4", "w5"}));
}

}  // namespace
}  // namespace rovedizi::chat_sync
