#pragma once

// The sync admission's decisions: which chats hold one of the 28 room slots, which waiting chat
// deserves a slot most, which admitted chat gives its slot up under pressure, and when an
// admitted chat's room closes for idleness.
//
// Pure logic over plain records: no Asio, no store, no clock. The rooms' loop fills the records
// each tick (from the open documents, the rooms and the store) and carries out the decisions;
// the tests drive it with tables and their own clock.

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/chats/dochost/chat_sync_port.h"

namespace rovedizi::chat_sync {

// The number of room slots is the host's fact (its reports name it).
using dochost::kRoomCapacity;
inline constexpr std::size_t kAdmissionsPerTick = 4;
inline constexpr std::int64_t kIdleTeardownMs = 10'000;
inline constexpr std::int64_t kStarvedAfterMs = 30'000;
inline constexpr std::int64_t kStarvedProtectionMs = 30'000;
inline constexpr std::int64_t kPreemptSettledAgeMs = 30'000;
inline constexpr std::int64_t kPreemptAnyAgeMs = 300'000;

// One open chat as the admission sees it. The first group is observed afresh every tick; the
// second is the loop's own state of the chat (the `OpenChatDoc` fields).
struct ChatAdmission {
  std::string chat_id;
  // Observed.
  bool viewed = false;       // a change channel has a subscriber
  bool writer_live = false;  // a writer holds the document
  bool has_room = false;
  bool settled = false;  // the room is connected, caught up, nothing pending or held
  bool storage_failed = false;
  std::int64_t last_access_ms = 0;
  // The loop's.
  bool connected = false;  // admitted: from admission until its teardown ends
  bool waiting = false;    // wants a room
  bool opened_for_durable_work = false;
  std::uint64_t local_stamp = 0;
  std::uint64_t synced_stamp = 0;
  std::int64_t admitted_at = 0;
  std::int64_t first_deferred_at = 0;
  std::int64_t protected_until = 0;

  bool busy() const { return viewed || writer_live; }
  std::uint64_t unsynced_stamp() const { return local_stamp > synced_stamp ? local_stamp : 0; }
};

// The sync budget's counters the pressure rule reads.
struct BudgetPressure {
  std::uint64_t sockets = 0;
  std::uint64_t socket_limit = 0;
  std::uint64_t socket_waiting = 0;
  bool resource_paused = false;
};

struct NextSlot {
  std::string chat_id;
  bool starved = false;
};

// The loop's own state, kept across ticks.
struct AdmissionLoop {
  std::optional<NextSlot> next_slot;
  std::optional<std::int64_t> waiting_since;
  std::set<std::string> in_flight;
  std::uint64_t pick_counter = 0;
};

// One eligible candidate of the tick; `doc` is null for a chat that is not open.
struct Eligible {
  std::string chat_id;
  ChatAdmission* doc = nullptr;
  bool has_wake = false;
  std::int64_t wake_version = 0;
};

// A chats row of the registry as the admission judges a chat that is not open.
struct AdmissionRow {
  std::string device_id;
  std::optional<std::uint32_t> room_gen;
};

// Step 7 for a chat that is not open, before anything opens it: whether it may take a slot (its
// document is judged again once opened). `epoch` is its stored snapshot's (0 without one); `row`
// is its registry row, none without a row or without a registry replica.
bool closed_chat_eligible(std::uint32_t epoch, const std::optional<AdmissionRow>& row,
                          std::string_view device_id);

struct Capacity {
  std::size_t admitted = 0;
  std::size_t free_slots = 0;
  bool at_capacity_waiting = false;
  bool pressure = false;
};

struct Pick {
  std::string chat_id;
  bool starved = false;
  bool hot_exists = false;
  std::uint64_t hot_stamp = 0;
};

// Step 8(d) without its store check: whether an admitted chat's room may close for idleness
// (a settled room, no viewer, no live writer, last access at least 10 s old or opened for
// durable work). The caller then asks the store whether the outbox is empty.
bool idle_teardown_due(const ChatAdmission& chat, const AdmissionLoop& loop, std::int64_t now);

// Step 9: counts and pressure; updates waiting-since and first-deferred-at.
Capacity judge_capacity(const std::vector<ChatAdmission*>& docs,
                        const std::vector<Eligible>& eligible, AdmissionLoop& loop,
                        const BudgetPressure& budget, std::int64_t now);

// Step 10.
std::optional<Pick> choose_pick(const std::vector<Eligible>& eligible, const AdmissionLoop& loop,
                                std::int64_t now);

struct Victim {
  ChatAdmission* doc = nullptr;
  bool outbox_nonempty = true;
};

// Step 11's choice: the victim to tear down, if any. `outbox_nonempty` answers for one chat (an
// error counts as non-empty). Considered only under pressure with nothing in flight, no next
// slot and no storage failure left (`storage_failure_left`).
std::optional<Victim> choose_victim(const std::vector<ChatAdmission*>& docs,
                                    const Capacity& capacity, const std::optional<Pick>& pick,
                                    const AdmissionLoop& loop, bool storage_failure_left,
                                    std::int64_t now,
                                    const std::function<bool(const std::string&)>& outbox_nonempty);

// Step 11's effect on the victim and the loop (the caller then spawns its teardown).
// `has_wake` is asked only for a victim that is not busy, has an empty outbox and a settled
// room (a read error counts as having a job).
void preempt(const Victim& victim, const std::optional<Pick>& pick, AdmissionLoop& loop,
             std::int64_t now, const std::function<bool(const std::string&)>& has_wake);

// Step 12(a): increments the pick counter and takes the best candidate off the list.
Eligible take_next(std::vector<Eligible>& remaining, AdmissionLoop& loop);

// Step 12(d): the admission's marks on the chat and the loop.
void mark_admitted(ChatAdmission& chat, AdmissionLoop& loop, std::int64_t now);

// Step 12 whole: admits up to min(free slots, 4) candidates. `admit` opens and rechecks one
// candidate (it may fill `doc`), answering false when it is skipped; on true the candidate is
// marked admitted. Answers the admitted chat ids in order.
std::vector<std::string> admit_candidates(std::vector<Eligible> eligible, const Capacity& capacity,
                                          AdmissionLoop& loop, std::int64_t now,
                                          const std::function<bool(Eligible&)>& admit);

}  // namespace rovedizi::chat_sync
