#include "engine/chats/chat_sync/rooms.h"

#include <spdlog/spdlog.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <deque>
#include <set>

#include "chat_doc/transcript_read.h"
#include "engine/chats/chat_sync/checkpoints.h"
#include "engine/chats/chat_sync/rooms_chat.h"
#include "engine/chats/chat_sync/sink.h"
#include "sync/budget/sync_budget.h"
#include "sync/chat_room/connector.h"
#include "sync/wake/wake.h"
#include "util/blocking.h"
#include "util/notifier.h"
#include "util/time.h"

namespace rovedizi::chat_sync {

namespace asio = boost::asio;
namespace chat = sync::chat_room;

constexpr std::uint64_t kCandidatePage = 4;

void ChatSyncRooms::start_loop() {
  if (loop_started_ || stopping_) return;
  loop_started_ = true;
  tasks_.spawn(admission_loop(), "chat2 sync admission");
}

asio::awaitable<void> ChatSyncRooms::admission_loop() {
  asio::steady_timer timer(executor_);
  while (!stopping_) {
    timer.expires_after(settings_.tick);
    co_await timer.async_wait(asio::use_awaitable);
    if (stopping_) co_return;
    co_await tick();
  }
}

// The open chats a tick observed, and the records of closed documents it ended.
struct ChatSyncRooms::Observed {
  std::vector<std::shared_ptr<Chat>> live;
  std::vector<std::shared_ptr<Chat>> gone;
};

// What one tick reads of the documents store, in one job on the blocking pool.
struct ChatSyncRooms::StoreView {
  // What the read covers, taken on the engine thread before the job.
  struct Ask {
    std::string cursor;
    std::vector<std::string> admitted_ids;
    bool with_page = true;
    std::optional<std::vector<std::string>> hosted;
    std::set<std::string, std::less<>> open_ids;
    std::optional<std::string> slot;
  };

  std::vector<std::string> page;
  std::set<std::string, std::less<>> wakes;                        // chats with a wake job
  std::map<std::string, std::int64_t, std::less<>> wake_versions;  // their job versions
  std::map<std::string, std::string, std::less<>> wake_errors;     // wake reads that failed
  std::set<std::string, std::less<>> outbox;  // admitted chats whose outbox has rows (or
                                              // whose check failed)
  // Candidates that are not open: their stored snapshot's epoch, or why it could not be read.
  std::map<std::string, std::uint32_t, std::less<>> epochs;
  std::map<std::string, std::string, std::less<>> epoch_errors;

  // A scheduled reconcile's page, the next page of candidates (unless a failed write is left),
  // and the wake jobs, epochs and outbox rows of the chats the tick judges. Blocking.
  static StoreView read(store::DocsStore& store, const Ask& ask);

  // The chat's wake job version as read, or nothing.
  std::optional<std::int64_t> wake_version(const std::string& id) const {
    auto it = wake_versions.find(id);
    if (it == wake_versions.end()) return std::nullopt;
    return it->second;
  }

 private:
  void read_wake(store::DocsStore& store, const std::string& id);
  void read_epoch(store::DocsStore& store, const std::string& id, const Ask& ask);
};

// The candidates of one tick: open documents of this lineage are all eligible for a room; a
// chat that is not open is judged from what the store and the registry say, without opening it.
struct ChatSyncRooms::Candidates {
  std::map<std::string, std::shared_ptr<Chat>, std::less<>> by_id;  // the open chats
  std::vector<Eligible> eligible;
  // Wake jobs of closed chats another device hosts on the earlier generation: nothing to sync.
  std::vector<std::pair<std::string, std::int64_t>> ended_wakes;
};

namespace {

constexpr std::size_t kReconcilePage = 32;

// One page of a scheduled reconcile: wake jobs for the next chats hosted here after its cursor,
// in id order; a page that comes back empty ends the reconcile. The store drops the page when
// the reconcile was scheduled again meanwhile; failures wait for a later tick. Blocking.
void reconcile_page(store::DocsStore& store, std::vector<std::string> hosted) {
  auto state = store.reconcile_state();
  if (!state || !*state) return;
  const std::string& cursor = (*state)->cursor;
  std::erase_if(hosted, [&](const std::string& id) { return id <= cursor; });
  std::sort(hosted.begin(), hosted.end());
  if (hosted.size() > kReconcilePage) hosted.resize(kReconcilePage);
  (void)store.advance_reconcile((*state)->version, hosted);
}

// A chat admitted now acts on the wake it has (none: 0): its room's first catch-up covers it.
void admitted_with_wake(ChatSyncRooms::Chat& c, std::optional<std::int64_t> version) {
  c.acted_wake = version.value_or(0);
}

// An admitted chat's wake job as this tick's store read saw it: a newer version than the one
// acted on sends the room to catch up once more from its cursor (raising the room's catch-up
// target, which keeps it unsettled until the server's rows-done), so the wake ends only after
// the room has fetched what the nudge announced; no job leaves nothing to act on.
void act_on_wake(ChatSyncRooms::Chat& c, std::optional<std::int64_t> version) {
  if (!version) {
    c.acted_wake = 0;
    return;
  }
  if (*version == c.acted_wake || !c.room) return;
  ++c.room->state.catch_up_target;
  c.acted_wake = *version;
  c.room->changed.notify_all();
}

// An admitted chat's wake job whose room has caught up since the job was acted on.
struct SettledWake {
  std::string chat_id;
  std::int64_t version = 0;
  // The chat's pending commands the ledger must hold first (none for a chat hosted elsewhere).
  std::vector<std::string> pending;
  std::shared_ptr<dochost::ChatSyncState> sync;
};

// Nothing when the chat's document is gone or its commands cannot be read (the wake waits).
std::optional<SettledWake> settled_wake(const ChatSyncRooms::Chat& c, std::int64_t version,
                                        bool hosted_here) {
  auto entry = c.entry.lock();
  if (!entry) return std::nullopt;
  SettledWake wake{c.chat_id, version, {}, entry->sync_state};
  if (hosted_here) {
    auto pending = pending_command_ids(*entry->doc);
    if (!pending) return std::nullopt;
    wake.pending = std::move(*pending);
  }
  return wake;
}

// Ends each wake once every pending command it names is in the processed ledger and the
// document, with what its room brought, is stored: a kill after the job is gone leaves nothing
// that only the wake would have come back for. A wake that cannot end yet stays for a later
// tick, as does one whose job has a newer version meanwhile (a nudge since). Answers the chats
// whose wake is still owed: their rooms stay while they wait, rather than close and be taken
// up again by the same wake at once.
asio::awaitable<std::set<std::string, std::less<>>> end_settled_wakes(
    std::shared_ptr<store::DocsStore> store, std::vector<SettledWake> woken) {
  std::set<std::string, std::less<>> owed;
  for (auto& wake : woken) {
    auto confirm = [store, ids = wake.pending] { return ledger_holds_all(*store, ids); };
    const bool taken_up = co_await util::run_blocking(confirm);
    if (!taken_up) {
      owed.insert(wake.chat_id);
      continue;
    }
    if (wake.sync) {
      auto saving = persist(wake.sync);
      const bool saved = co_await std::move(saving);
      if (!saved) {
        owed.insert(wake.chat_id);
        continue;
      }
    }
    // A failed deletion leaves the job to a later tick.
    auto complete = [store, id = wake.chat_id, version = wake.version] {
      (void)store->complete_job(id, "wake", version);
    };
    co_await util::run_blocking(complete);
  }
  co_return owed;
}

// A closed document's record ends: its hand-over stops and its outbox hears no more commits.
void end_record(ChatSyncRooms::Chat& c) {
  c.ended = true;
  c.handed.notify_all();
  c.outbox.local_updates.unsubscribe();
}

// What the admission judges of an open chat, read from its entry now.
void observe_open(ChatSyncRooms::Chat& c, const std::shared_ptr<dochost::OpenChatDoc>& entry) {
  auto& a = c.adm;
  a.viewed = entry->viewers->load(std::memory_order_acquire) > 0;
  // The document held besides its entry, or the entry besides the host's table and this
  // loop (a run, a call in progress): someone may write.
  a.writer_live = entry->doc.use_count() > 1 || entry.use_count() > 2;
  a.has_room = c.room != nullptr;
  a.settled = c.room && c.room->settled();
  a.storage_failed = c.appender->storage_failed();
  if (entry->last_access_ms > c.seen_access) {
    // Put to new use: it wants its room again.
    c.seen_access = entry->last_access_ms;
    a.opened_for_durable_work = false;
    if (!a.connected) a.waiting = true;
  }
  a.last_access_ms = entry->last_access_ms;
}

// A closed document's batches reach the outbox before its record goes.
asio::awaitable<void> flush_closed(const std::vector<std::shared_ptr<ChatSyncRooms::Chat>>& gone) {
  for (const auto& c : gone) {
    auto appender = c->appender;
    auto flush = [appender] { (void)appender->flush(); };
    co_await util::run_blocking(flush);
  }
}

// Batches a failed write left in memory, written again; true when some are still left.
asio::awaitable<bool> retry_failed_writes(
    const std::vector<std::shared_ptr<ChatSyncRooms::Chat>>& live) {
  bool storage_failure_left = false;
  for (const auto& c : live) {
    if (!c->adm.storage_failed) continue;
    auto appender = c->appender;
    auto flush = [appender] { return appender->flush().has_value(); };
    const bool flushed = co_await util::run_blocking(flush);
    c->adm.storage_failed = !flushed;
    if (!flushed) storage_failure_left = true;
  }
  co_return storage_failure_left;
}

// The open chats that hold a room.
std::vector<std::string> admitted_chat_ids(
    const std::vector<std::shared_ptr<ChatSyncRooms::Chat>>& live) {
  std::vector<std::string> ids;
  for (const auto& c : live) {
    if (c->adm.connected) ids.push_back(c->chat_id);
  }
  return ids;
}

// Wake jobs of closed chats that leave nothing to sync end, in one pool job.
asio::awaitable<void> complete_wakes(
    std::shared_ptr<store::DocsStore> store,
    std::vector<std::pair<std::string, std::int64_t>> ended_wakes) {
  auto complete = [store, ended_wakes] {
    for (const auto& [id, version] : ended_wakes) (void)store->complete_job(id, "wake", version);
  };
  co_await util::run_blocking(complete);
}

}  // namespace

ChatSyncRooms::StoreView ChatSyncRooms::StoreView::read(store::DocsStore& store, const Ask& ask) {
  StoreView v;
  if (ask.hosted) reconcile_page(store, *ask.hosted);
  if (ask.with_page) {
    if (auto page = store.docs_with_pending_sync(ask.cursor, kCandidatePage)) v.page = *page;
  }
  for (const auto& id : v.page) {
    v.read_wake(store, id);
    v.read_epoch(store, id, ask);
  }
  if (ask.slot && std::find(v.page.begin(), v.page.end(), *ask.slot) == v.page.end()) {
    v.read_wake(store, *ask.slot);
    v.read_epoch(store, *ask.slot, ask);
  }
  for (const auto& id : ask.admitted_ids) {
    v.read_wake(store, id);
    auto rows = store.outbox_nonempty(id);
    if (!rows || *rows) v.outbox.insert(id);
  }
  return v;
}

void ChatSyncRooms::StoreView::read_wake(store::DocsStore& store, const std::string& id) {
  auto version = store.job_version(id, "wake");
  if (!version) {
    wake_errors.emplace(id, version.error().message());
  } else if (*version) {
    wakes.insert(id);
    wake_versions[id] = **version;
  }
}

void ChatSyncRooms::StoreView::read_epoch(store::DocsStore& store, const std::string& id,
                                          const Ask& ask) {
  if (ask.open_ids.contains(id)) return;
  auto epoch = store.snapshot_epoch(id);
  if (epoch) {
    epochs[id] = *epoch;
  } else {
    epoch_errors[id] = epoch.error().message();
  }
}

asio::awaitable<void> ChatSyncRooms::tick() {
  const Observed seen = observe_open_chats();
  const std::int64_t now = this->now();
  co_await flush_closed(seen.gone);
  const bool storage_failure_left = co_await retry_failed_writes(seen.live);
  std::vector<std::string> admitted_ids = admitted_chat_ids(seen.live);
  const auto owed_wakes = co_await finish_settled_wakes(seen.live);
  auto reading = read_store_view(seen.live, std::move(admitted_ids), !storage_failure_left);
  const StoreView view = co_await std::move(reading);
  act_on_view(seen.live, view);
  co_await admit_from_view(seen.live, view, storage_failure_left, owed_wakes, now);
}

ChatSyncRooms::Observed ChatSyncRooms::observe_open_chats() {
  Observed seen;
  for (auto it = chats_.begin(); it != chats_.end();) {
    auto c = it->second;
    auto entry = c->entry.lock();
    if (entry) {
      observe_open(*c, entry);
      seen.live.push_back(c);
      ++it;
    } else if (c->adm.connected) {
      // A closed document's room goes first; its record ends on a later tick.
      if (!loop_.in_flight.contains(c->chat_id)) {
        loop_.in_flight.insert(c->chat_id);
        start_teardown(c);
      }
      ++it;
    } else {
      end_record(*c);
      seen.gone.push_back(c);
      it = chats_.erase(it);
    }
  }
  return seen;
}

asio::awaitable<std::set<std::string, std::less<>>> ChatSyncRooms::finish_settled_wakes(
    const std::vector<std::shared_ptr<Chat>>& live) {
  // Wake jobs seen before this tick of chats whose room has settled since, nothing of theirs
  // waiting in memory for the outbox: done once their ends are stored.
  std::vector<SettledWake> woken;
  for (const auto& c : live) {
    if (!c->adm.connected) continue;
    if (c->acted_wake != 0 && c->adm.settled && !c->adm.storage_failed) {
      if (auto wake = settled_wake(*c, c->acted_wake, hosted_here(c->chat_id))) {
        woken.push_back(std::move(*wake));
      }
    }
  }
  auto ending = end_settled_wakes(settings_.store, std::move(woken));
  co_return co_await std::move(ending);
}

asio::awaitable<ChatSyncRooms::StoreView> ChatSyncRooms::read_store_view(
    const std::vector<std::shared_ptr<Chat>>& live, std::vector<std::string> admitted_ids,
    bool with_page) {
  StoreView::Ask ask;
  if (settings_.hosted_chats) ask.hosted = settings_.hosted_chats();
  for (const auto& c : live) ask.open_ids.insert(c->chat_id);
  if (loop_.next_slot) ask.slot = loop_.next_slot->chat_id;
  ask.cursor = candidate_cursor_;
  ask.admitted_ids = std::move(admitted_ids);
  ask.with_page = with_page;
  auto store = settings_.store;
  auto read = [store, ask = std::move(ask)] { return StoreView::read(*store, ask); };
  co_return co_await util::run_blocking(read);
}

void ChatSyncRooms::act_on_view(const std::vector<std::shared_ptr<Chat>>& live,
                                const StoreView& view) {
  for (const auto& c : live) {
    if (c->adm.connected && !loop_.in_flight.contains(c->chat_id))
      act_on_wake(*c, view.wake_version(c->chat_id));
  }
  if (view.page.empty()) {
    candidate_cursor_.clear();
  } else {
    candidate_cursor_ = view.page.back();
  }
}

asio::awaitable<void> ChatSyncRooms::admit_from_view(
    const std::vector<std::shared_ptr<Chat>>& live, const StoreView& view,
    bool storage_failure_left, const std::set<std::string, std::less<>>& owed_wakes,
    std::int64_t now) {
  Candidates candidates = list_candidates(live, view);
  if (!candidates.ended_wakes.empty()) {
    auto ending = complete_wakes(settings_.store, std::move(candidates.ended_wakes));
    co_await std::move(ending);
  }
  close_idle_rooms(live, view, owed_wakes, now);
  const std::vector<std::string> cold =
      admit_within_capacity(live, candidates, view, storage_failure_left, now);
  for (const auto& id : cold) {
    auto opening = open_for_durable_work(id, view);
    co_await std::move(opening);
  }
}

ChatSyncRooms::Candidates ChatSyncRooms::list_candidates(
    const std::vector<std::shared_ptr<Chat>>& live, const StoreView& view) {
  Candidates out;
  for (const auto& c : live) out.by_id[c->chat_id] = c;
  std::set<std::string, std::less<>> listed;
  auto add = [&](const std::string& id, ChatAdmission* doc) {
    if (listed.contains(id) || loop_.in_flight.contains(id)) return;
    if (doc && doc->connected) return;
    if (auto failed = view.wake_errors.find(id); failed != view.wake_errors.end()) {
      spdlog::warn("sync admission deferred: wake read failed chat={} error={}", id,
                   failed->second);
      return;
    }
    if (!doc && !closed_candidate_eligible(id, view, out.ended_wakes)) return;
    listed.insert(id);
    out.eligible.push_back(Eligible{id, doc, view.wakes.contains(id), 0});
  };
  auto open_doc = [&](const std::string& id) -> ChatAdmission* {
    auto it = out.by_id.find(id);
    return it == out.by_id.end() ? nullptr : &it->second->adm;
  };
  for (const auto& c : live) {
    if (c->adm.waiting) add(c->chat_id, &c->adm);
  }
  for (const auto& id : view.page) add(id, open_doc(id));
  if (loop_.next_slot) {
    add(loop_.next_slot->chat_id, open_doc(loop_.next_slot->chat_id));
    if (!listed.contains(loop_.next_slot->chat_id)) loop_.next_slot.reset();
  }
  return out;
}

bool ChatSyncRooms::closed_candidate_eligible(
    const std::string& id, const StoreView& view,
    std::vector<std::pair<std::string, std::int64_t>>& ended_wakes) const {
  if (auto failed = view.epoch_errors.find(id); failed != view.epoch_errors.end()) {
    spdlog::warn("sync admission eligibility deferred chat={} error={}", id, failed->second);
    return false;
  }
  const auto found = view.epochs.find(id);
  const std::uint32_t epoch = found == view.epochs.end() ? 0 : found->second;
  std::optional<AdmissionRow> row;
  if (epoch < 2 && settings_.chat_row) {
    auto read = settings_.chat_row(id);
    if (!read) {
      spdlog::warn("sync admission eligibility deferred chat={} error={}", id,
                   read.error().message);
      return false;
    }
    row = std::move(*read);
  }
  if (closed_chat_eligible(epoch, row, settings_.device_id)) return true;
  if (auto version = view.wake_version(id)) ended_wakes.emplace_back(id, *version);
  return false;
}

void ChatSyncRooms::close_idle_rooms(const std::vector<std::shared_ptr<Chat>>& live,
                                     const StoreView& view,
                                     const std::set<std::string, std::less<>>& owed_wakes,
                                     std::int64_t now) {
  for (const auto& c : live) {
    auto& a = c->adm;
    if (!a.connected || loop_.in_flight.contains(c->chat_id)) continue;
    a.synced_stamp = std::max(a.synced_stamp, a.local_stamp);
    if (!idle_teardown_due(a, loop_, now) || view.outbox.contains(c->chat_id) ||
        owed_wakes.contains(c->chat_id)) {
      continue;
    }
    // A host closes its idle room only when told to (the core does): another device's message
    // then reaches it through the remote wake, which reopens the room.
    const bool hosted_elsewhere =
        settings_.host_device && settings_.host_device(c->chat_id).has_value();
    if (settings_.idle_close_hosted_here || hosted_elsewhere) {
      spdlog::info("chat2 room idle; closing chat={}", c->chat_id);
      a.waiting = false;
      loop_.in_flight.insert(c->chat_id);
      start_teardown(c);
    }
  }
}

std::vector<std::string> ChatSyncRooms::admit_within_capacity(
    const std::vector<std::shared_ptr<Chat>>& live, const Candidates& candidates,
    const StoreView& view, bool storage_failure_left, std::int64_t now) {
  std::vector<ChatAdmission*> docs;
  for (const auto& c : live) docs.push_back(&c->adm);
  const auto budget = sync::budget::SyncBudget::global().snapshot();
  const BudgetPressure pressure{budget.sockets, budget.socket_limit, budget.socket_waiting,
                                budget.resource_paused};
  const Capacity capacity = judge_capacity(docs, candidates.eligible, loop_, pressure, now);
  const auto pick = choose_pick(candidates.eligible, loop_, now);
  auto outbox_rows = [&](const std::string& id) { return view.outbox.contains(id); };
  auto has_wake = [&](const std::string& id) {
    return view.wakes.contains(id) || view.wake_errors.contains(id);
  };
  if (auto victim =
          choose_victim(docs, capacity, pick, loop_, storage_failure_left, now, outbox_rows)) {
    spdlog::info("chat2 room preempted chat={}", victim->doc->chat_id);
    preempt(*victim, pick, loop_, now, has_wake);
    start_teardown(candidates.by_id.at(victim->doc->chat_id));
  }
  std::vector<std::string> cold;
  auto admitted = admit_candidates(candidates.eligible, capacity, loop_, now, [&](Eligible& e) {
    if (e.doc) return true;
    if (settings_.open_chat) cold.push_back(e.chat_id);
    return false;
  });
  for (const auto& id : admitted) {
    auto& c = candidates.by_id.at(id);
    admitted_with_wake(*c, view.wake_version(id));
    admit(c);
  }
  // A chat with durable work that is not open opens now and takes its slot at once, with no
  // wait between: until it holds a room nothing pins its document, and the next open's eviction
  // would close it again before a later tick could admit it. It may close as soon as its work
  // is done. Only as many open as slots are left in this tick; the rest come round again.
  const std::size_t per_tick = std::min(capacity.free_slots, kAdmissionsPerTick);
  const std::size_t slots_left = per_tick > admitted.size() ? per_tick - admitted.size() : 0;
  if (cold.size() > slots_left) cold.resize(slots_left);
  return cold;
}

asio::awaitable<void> ChatSyncRooms::open_for_durable_work(std::string id, const StoreView& view) {
  auto store = settings_.store;
  auto opening = settings_.open_chat(id);
  const auto outcome = co_await std::move(opening);
  if (!outcome) {
    spdlog::warn("durable sync work deferred chat={} error={}", id, to_string(outcome.error()));
    co_return;
  }
  const ChatSyncSettings::Opened opened = *outcome;
  // A chat of the earlier generation hosted here waits for its seed; one another device hosts
  // has nothing to sync from here, so its wake is done, unless its row has moved onto chat
  // sync: then the wake waits for the room its document gets when it reopens.
  if (opened == ChatSyncSettings::Opened::seed_armed ||
      opened == ChatSyncSettings::Opened::moved_elsewhere) {
    co_return;
  }
  if (opened == ChatSyncSettings::Opened::hosted_elsewhere) {
    if (auto version = view.wake_version(id)) {
      auto complete = [store, id, version = *version] {
        (void)store->complete_job(id, "wake", version);
      };
      co_await util::run_blocking(complete);
    }
    co_return;
  }
  auto it = chats_.find(id);
  if (it == chats_.end() || stopping_) co_return;
  auto c = it->second;
  auto entry = c->entry.lock();
  if (!entry) co_return;
  c->adm.opened_for_durable_work = true;
  c->adm.waiting = true;
  c->seen_access = c->adm.last_access_ms = entry->last_access_ms;
  if (c->adm.connected || loop_.in_flight.contains(id)) co_return;
  mark_admitted(c->adm, loop_, this->now());
  admitted_with_wake(*c, view.wake_version(id));
  admit(c);
}

}  // namespace rovedizi::chat_sync
