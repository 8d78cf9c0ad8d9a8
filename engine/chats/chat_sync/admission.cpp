/*
 * Decides which chats hold one of the limited room connections. In a round, judge_capacity
 * measures the load, choose_pick names the chat that most deserves a room, choose_victim finds a
 * connected one to give way, and preempt reserves the place through `next_slot`. admit_candidates
 * then fills free slots using take_next and mark_admitted. The AdmissionLoop carries the
 * reservation, the chats in flight and the pick counter between these steps, and nothing here
 * locks it.
 */
#include "engine/chats/chat_sync/admission.h"

#include <algorithm>
#include <tuple>

namespace rovedizi::chat_sync {

namespace {

bool in_flight(const AdmissionLoop& loop, const std::string& chat_id) {
  return loop.in_flight.contains(chat_id);
}

}  // namespace

bool idle_teardown_due(const ChatAdmission& chat, const AdmissionLoop& loop, std::int64_t now) {
  if (!chat.connected || in_flight(loop, chat.chat_id)) return false;
  if (!chat.has_room || !chat.settled || chat.busy()) return false;
  // A chat opened for durable work skips the idle wait and is due as soon as the checks above
  // pass.
  return chat.opened_for_durable_work || now - chat.last_access_ms >= kIdleTeardownMs;
}

bool closed_chat_eligible(std::uint32_t epoch, const std::optional<AdmissionRow>& row,
                          std::string_view device_id) {
  if (epoch >= 2 || !row) return true;
  // A row without a room generation counts as generation 1, which is eligible only on the device
  // named in the row.
  return row->room_gen.value_or(1) >= 2 || row->device_id == device_id;
}

Capacity judge_capacity(const std::vector<ChatAdmission*>& docs,
                        const std::vector<Eligible>& eligible, AdmissionLoop& loop,
                        const BudgetPressure& budget, std::int64_t now) {
  Capacity c;
  // A chat in flight still occupies its place even when not connected, and one that is both counts
  // once.
  for (const auto* d : docs) {
    if (d->connected || in_flight(loop, d->chat_id)) ++c.admitted;
  }
  c.free_slots = c.admitted >= kRoomCapacity ? 0 : kRoomCapacity - c.admitted;
  c.at_capacity_waiting = c.admitted >= kRoomCapacity && !eligible.empty();
  const bool socket_pressure =
      !budget.resource_paused && budget.sockets >= budget.socket_limit && budget.socket_waiting > 0;
  c.pressure = c.at_capacity_waiting || socket_pressure;
  if (!eligible.empty()) {
    // The first waiting time is kept across rounds so that waiting adds up. It is cleared only
    // when nothing is eligible and there is room.
    if (!loop.waiting_since) loop.waiting_since = now;
    for (const auto& e : eligible) {
      if (e.doc && e.doc->first_deferred_at == 0) e.doc->first_deferred_at = now;
    }
  } else if (c.admitted < kRoomCapacity) {
    loop.waiting_since.reset();
  }
  return c;
}

std::optional<Pick> choose_pick(const std::vector<Eligible>& eligible, const AdmissionLoop& loop,
                                std::int64_t now) {
  const Eligible* hot = nullptr;
  const Eligible* starved = nullptr;
  for (const auto& e : eligible) {
    // Hot means local changes not yet synced; the highest local stamp wins, and ties go to the
    // smaller chat id.
    if (e.doc && e.doc->local_stamp > e.doc->synced_stamp) {
      if (!hot || e.doc->local_stamp > hot->doc->local_stamp ||
          (e.doc->local_stamp == hot->doc->local_stamp && e.chat_id < hot->chat_id)) {
        hot = &e;
      }
    }
    // A candidate without a document borrows the loop's waiting time. Zero means no recorded
    // start, so its wait begins now.
    std::int64_t since = e.doc ? e.doc->first_deferred_at : loop.waiting_since.value_or(0);
    if (since == 0) since = now;
    if (now - since >= kStarvedAfterMs) {
      const std::int64_t at = e.doc ? e.doc->admitted_at : 0;
      const std::int64_t best = starved && starved->doc ? starved->doc->admitted_at : 0;
      // The chat admitted longest ago wins. One without a document counts as admitted at 0, ahead
      // of any with a later time.
      if (!starved || at < best || (at == best && e.chat_id < starved->chat_id)) starved = &e;
    }
  }
  Pick pick;
  if (hot) {
    pick.hot_exists = true;
    pick.hot_stamp = hot->doc->local_stamp;
  }
  // A starved chat beats a hot one only when the counter is 3 modulo 4. At 7, for example, the
  // next take_next raises it to 8, which is its own fair-share turn.
  if (starved && (!hot || (loop.pick_counter & 3) == 3)) {
    pick.chat_id = starved->chat_id;
    pick.starved = true;
    return pick;
  }
  if (!hot) return std::nullopt;
  pick.chat_id = hot->chat_id;
  return pick;
}

std::optional<Victim> choose_victim(
    const std::vector<ChatAdmission*>& docs, const Capacity& capacity,
    const std::optional<Pick>& pick, const AdmissionLoop& loop, bool storage_failure_left,
    std::int64_t now, const std::function<bool(const std::string&)>& outbox_nonempty) {
  // Only one preemption runs at a time: an unused reservation or any chat in flight blocks the
  // next.
  if (!capacity.pressure || storage_failure_left || loop.next_slot || !loop.in_flight.empty()) {
    return std::nullopt;
  }
  // The open document whose nonzero local stamp is the highest: the chat being worked in.
  const ChatAdmission* newest = nullptr;
  for (const auto* d : docs) {
    if (d->local_stamp != 0 && (!newest || d->local_stamp > newest->local_stamp)) newest = d;
  }
  const bool starved_pick = pick && pick->starved;
  std::vector<Victim> qualifying;
  for (auto* d : docs) {
    if (!d->connected || in_flight(loop, d->chat_id)) continue;
    if (now < d->protected_until) continue;
    // A chat that hasn't settled may be removed only when others wait for a room, not for socket
    // pressure alone.
    if (!d->settled && !capacity.at_capacity_waiting) continue;
    const std::int64_t age = now - d->admitted_at;
    const bool age_preemptable =
        age >= kPreemptAnyAgeMs || (age >= kPreemptSettledAgeMs && d->settled);
    const bool outbox = outbox_nonempty(d->chat_id);
    bool qualifies = false;
    if (d->busy()) {
      // When chats wait and the pick isn't starved, a busy chat yields only to a hot chat with a
      // newer local stamp. Otherwise age decides, and the chat being worked in is spared unless it
      // is the only one admitted.
      if (capacity.at_capacity_waiting && !starved_pick) {
        qualifies = pick && pick->hot_exists && d->local_stamp < pick->hot_stamp;
      } else {
        qualifies = age_preemptable && !(capacity.admitted > 1 && d == newest);
      }
    } else {
      qualifies = age_preemptable || (d->settled && !outbox);
    }
    if (qualifies) qualifying.push_back(Victim{d, outbox});
  }
  if (qualifying.empty()) return std::nullopt;
  // The smallest key loses its room: idle before busy, no live writer before a live one, then the
  // oldest local stamp, the earliest admission and the chat id.
  auto key = [](const Victim& v) {
    return std::tuple<bool, bool, std::uint64_t, std::int64_t, const std::string&>(
        v.doc->busy(), v.doc->writer_live, v.doc->local_stamp, v.doc->admitted_at, v.doc->chat_id);
  };
  return *std::min_element(qualifying.begin(), qualifying.end(),
                           [&](const Victim& a, const Victim& b) { return key(a) < key(b); });
}

void preempt(const Victim& victim, const std::optional<Pick>& pick, AdmissionLoop& loop,
             std::int64_t now, const std::function<bool(const std::string&)>& has_wake) {
  ChatAdmission& d = *victim.doc;
  const bool quiet = !d.busy() && !victim.outbox_nonempty && d.settled;
  // A quiet chat queues again only if it has a wake; any other still has work and must wait for a
  // new room.
  d.waiting = quiet ? has_wake(d.chat_id) : true;
  d.first_deferred_at = now;
  if (pick) loop.next_slot = NextSlot{pick->chat_id, pick->starved};
  // Being in flight keeps the chat counted by judge_capacity and stops choose_victim from choosing
  // again.
  loop.in_flight.insert(d.chat_id);
}

// `remaining` must not be empty, since the minimum is dereferenced and erased.
Eligible take_next(std::vector<Eligible>& remaining, AdmissionLoop& loop) {
  ++loop.pick_counter;
  // Every fourth take prefers idle chats and ignores unsynced changes, so admission time decides
  // among them. A reserved chat still comes first.
  const bool fair_share = loop.pick_counter % 4 == 0;
  const std::string* slot = loop.next_slot ? &loop.next_slot->chat_id : nullptr;
  auto key = [&](const Eligible& e) {
    const bool first = slot && e.chat_id == *slot;
    const bool busy = e.doc && e.doc->busy();
    // Ascending order throughout: "first" and "busy" sort before their opposites by negation.
    const bool busy_key = fair_share ? busy : !busy;
    const std::uint64_t unsynced = fair_share || !e.doc ? 0 : e.doc->unsynced_stamp();
    const std::int64_t admitted_at = e.doc ? e.doc->admitted_at : 0;
    // Inverting the bits makes larger stamps sort first: ~5 is less than ~3, so stamp 5 goes ahead
    // of 3.
    return std::tuple<bool, bool, std::uint64_t, std::int64_t, const std::string&>(
        !first, busy_key, ~unsynced, admitted_at, e.chat_id);
  };
  auto best =
      std::min_element(remaining.begin(), remaining.end(),
                       [&](const Eligible& a, const Eligible& b) { return key(a) < key(b); });
  Eligible taken = std::move(*best);
  remaining.erase(best);
  return taken;
}

void mark_admitted(ChatAdmission& chat, AdmissionLoop& loop, std::int64_t now) {
  const bool named = loop.next_slot && loop.next_slot->chat_id == chat.chat_id;
  // Only a chat admitted through a starved reservation gets protection from preemption; any other
  // admission clears it.
  chat.protected_until = named && loop.next_slot->starved ? now + kStarvedProtectionMs : 0;
  if (named) loop.next_slot.reset();
  chat.first_deferred_at = 0;
  // Catching up with the local stamp ends the chat's hot state until the next local change.
  chat.synced_stamp = std::max(chat.synced_stamp, chat.local_stamp);
  chat.admitted_at = now;
  chat.connected = true;
}

std::vector<std::string> admit_candidates(std::vector<Eligible> eligible, const Capacity& capacity,
                                          AdmissionLoop& loop, std::int64_t now,
                                          const std::function<bool(Eligible&)>& admit) {
  std::vector<std::string> admitted;
  if (capacity.admitted >= kRoomCapacity) return admitted;
  const std::size_t limit = std::min(capacity.free_slots, kAdmissionsPerTick);
  while (!eligible.empty() && admitted.size() < limit) {
    Eligible e = take_next(eligible, loop);
    // A refused candidate is dropped for this call without using up the limit, though taking it
    // has already advanced the pick counter.
    if (!admit(e) || !e.doc) continue;
    if (e.doc->connected) continue;
    mark_admitted(*e.doc, loop, now);
    admitted.push_back(e.chat_id);
  }
  return admitted;
}

}  // namespace rovedizi::chat_sync
