#include "engine/chats/dochost/chat_sync/rooms.h"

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
#include "engine/chats/dochost/chat_sync/checkpoints.h"
#include "engine/chats/dochost/chat_sync/sink.h"
#include "sync/budget/sync_budget.h"
#include "sync/chat/connector.h"
#include "sync/wake/wake.h"
#include "util/blocking.h"
#include "util/notifier.h"
#include "util/time.h"

namespace rovedizi::dochost::chat_sync {

namespace asio = boost::asio;
namespace chat = sync::chat;

constexpr auto kStopWindow = std::chrono::seconds(5);
constexpr auto kTeardownWindow = std::chrono::seconds(5);
constexpr std::uint64_t kCandidatePage = 4;

// One open chat's pieces. The outbox (subscription and writer) lives as long as this record;
// the room only while the chat is admitted.
struct Chat2Rooms::Chat {
  explicit Chat(asio::any_io_executor ex) : handed(ex) {}
  std::string chat_id;
  std::weak_ptr<OpenChatDoc> entry;
  ChatOutbox outbox;
  std::shared_ptr<OutboxAppender> appender;
  std::shared_ptr<Chat2Sink> sink;
  std::shared_ptr<chat::ChatRoom> room;
  // Batches made by commits, in commit order, for the hand-over task.
  std::deque<Batch> batches;
  util::Notifier handed;
  bool ended = false;    // the record is gone
  bool closing = false;  // a teardown runs: the join gives up
  ChatAdmission adm;
  std::int64_t seen_access = 0;
  // The wake job version the admission last acted on (0: none): the wake ends once the room has
  // settled after that, its catch-up included.
  std::int64_t acted_wake = 0;
  util::TaskTracker::TaskId join_task = 0;
  util::TaskTracker::TaskId hand_over_task = 0;
  // A checkpoint attempt runs for the chat: set when it starts, cleared when it ends.
  bool checkpoint_in_flight = false;
  // A tail upload runs for the chat, and the newest summary handed over meanwhile.
  bool tail_in_flight = false;
  std::optional<std::string> tail_pending;
};

Chat2Rooms::Chat2Rooms(asio::any_io_executor executor, Chat2Settings settings)
    : executor_(executor), settings_(std::move(settings)), tasks_(executor) {}

Chat2Rooms::~Chat2Rooms() = default;

std::int64_t Chat2Rooms::now() const {
  return settings_.now_ms ? settings_.now_ms() : util::now_unix_ms();
}

void Chat2Rooms::opened(const OpenChatDocPtr& entry) {
  if (stopping_ || !entry->sync_state) return;
  if (auto it = chats_.find(entry->chat_id); it != chats_.end()) {
    auto old = it->second;
    old->ended = true;
    old->handed.notify_all();
    old->outbox.local_updates.unsubscribe();
    if (old->room) old->room->stop();
    if (old->join_task) tasks_.cancel_task(old->join_task);
    chats_.erase(it);
  }
  auto c = std::make_shared<Chat>(executor_);
  c->chat_id = entry->chat_id;
  c->entry = entry;
  std::weak_ptr<Chat> weak = c;
  std::weak_ptr<Chat2Rooms> self = weak_from_this();
  auto executor = executor_;
  // Called in the writer's order (under its lock), so the posts reach the engine thread in
  // commit order.
  auto hand_on = [weak, self, executor](std::vector<Batch> made) {
    asio::post(executor, [weak, self, made = std::move(made)]() mutable {
      auto c = weak.lock();
      if (!c || c->ended) return;
      if (auto rooms = self.lock()) c->adm.local_stamp = ++rooms->local_stamps_;
      for (auto& b : made) c->batches.push_back(std::move(b));
      c->handed.notify_all();
    });
  };
  c->outbox = install_outbox(entry->doc, *entry->sync_state, settings_.store, entry->chat_id,
                             std::move(hand_on));
  c->appender = c->outbox.appender;
  c->sink = std::make_shared<Chat2Sink>(entry, settings_.store, c->appender);
  c->adm.chat_id = c->chat_id;
  c->adm.waiting = true;
  c->adm.last_access_ms = c->seen_access = entry->last_access_ms;
  entry->sync_view = [self, id = c->chat_id]() -> std::optional<ChatSyncView> {
    auto rooms = self.lock();
    if (!rooms) return std::nullopt;
    return rooms->view(id);
  };
  entry->request_checkpoint = [self, id = c->chat_id](std::string reason) {
    if (auto rooms = self.lock()) rooms->request_checkpoint(id, std::move(reason));
  };
  entry->upload_tail = [self, id = c->chat_id](std::string summary) {
    if (auto rooms = self.lock()) rooms->upload_tail(id, std::move(summary));
  };
  entry->nudge_room = [self, id = c->chat_id] {
    auto rooms = self.lock();
    if (!rooms) return;
    if (auto room = rooms->room(id)) room->wake_writer();
  };
  entry->unstored_marked = [weak] {
    if (auto c = weak.lock()) c->appender->hold();
  };
  entry->unstored_cleared = [weak] {
    if (auto c = weak.lock()) {
      c->appender->end_hold();
      c->handed.notify_all();
    }
  };
  chats_[c->chat_id] = c;
  c->hand_over_task = tasks_.spawn(hand_over(c), "chat2 outbox hand-over " + c->chat_id);
  start_loop();
}

void Chat2Rooms::start_loop() {
  if (loop_started_ || stopping_) return;
  loop_started_ = true;
  tasks_.spawn(admission_loop(), "chat2 sync admission");
}

asio::awaitable<void> Chat2Rooms::admission_loop() {
  asio::steady_timer timer(executor_);
  while (!stopping_) {
    timer.expires_after(settings_.tick);
    co_await timer.async_wait(asio::use_awaitable);
    if (stopping_) co_return;
    co_await tick();
  }
}

namespace {

// What one tick reads of the documents store, in one job on the blocking pool.
struct StoreView {
  std::vector<std::string> page;
  std::set<std::string, std::less<>> wakes;                        // chats with a wake job
  std::map<std::string, std::int64_t, std::less<>> wake_versions;  // their job versions
  std::map<std::string, std::string, std::less<>> wake_errors;     // wake reads that failed
  std::set<std::string, std::less<>> outbox;  // admitted chats whose outbox has rows (or
                                              // whose check failed)
  // Candidates that are not open: their stored snapshot's epoch, or why it could not be read.
  std::map<std::string, std::uint32_t, std::less<>> epochs;
  std::map<std::string, std::string, std::less<>> epoch_errors;
};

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
void admitted_with_wake(Chat2Rooms::Chat& c, std::optional<std::int64_t> version) {
  c.acted_wake = version.value_or(0);
}

// An admitted chat's wake job as this tick's store read saw it: a newer version than the one
// acted on sends the room to catch up once more from its cursor (raising the room's catch-up
// target, which keeps it unsettled until the server's rows-done), so the wake ends only after
// the room has fetched what the nudge announced; no job leaves nothing to act on.
void act_on_wake(Chat2Rooms::Chat& c, std::optional<std::int64_t> version) {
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
  std::shared_ptr<ChatSyncState> sync;
};

// Nothing when the chat's document is gone or its commands cannot be read (the wake waits).
std::optional<SettledWake> settled_wake(const Chat2Rooms::Chat& c, std::int64_t version,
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
    auto complete = [store, id = wake.chat_id, version = wake.version] {
      if (auto done = store->complete_job(id, "wake", version); !done) {
        spdlog::warn("chat2: wake completion failed chat={} error={}", id, done.error().message());
      }
    };
    co_await util::run_blocking(complete);
  }
  co_return owed;
}

}  // namespace

asio::awaitable<void> Chat2Rooms::tick() {
  // 1 and 3: the open chats, observed; records of closed documents end.
  std::vector<std::shared_ptr<Chat>> live;
  std::vector<std::shared_ptr<Chat>> gone;
  for (auto it = chats_.begin(); it != chats_.end();) {
    auto c = it->second;
    auto entry = c->entry.lock();
    if (!entry) {
      if (c->adm.connected) {
        if (!loop_.in_flight.contains(c->chat_id)) {
          loop_.in_flight.insert(c->chat_id);
          start_teardown(c);
        }
        ++it;
        continue;
      }
      c->ended = true;
      c->handed.notify_all();
      c->outbox.local_updates.unsubscribe();
      gone.push_back(c);
      it = chats_.erase(it);
      continue;
    }
    auto& a = c->adm;
    a.viewed = entry->viewers->load(std::memory_order_acquire) > 0;
    // The document held besides its entry, or the entry besides the host's table and this
    // loop (a run, a call in progress): someone may write.
    a.writer_live = entry->doc.use_count() > 1 || entry.use_count() > 2;
    a.has_room = c->room != nullptr;
    a.settled = c->room && c->room->settled();
    a.storage_failed = c->appender->storage_failed();
    if (entry->last_access_ms > c->seen_access) {
      // Put to new use: it wants its room again.
      c->seen_access = entry->last_access_ms;
      a.opened_for_durable_work = false;
      if (!a.connected) a.waiting = true;
    }
    a.last_access_ms = entry->last_access_ms;
    live.push_back(c);
    ++it;
  }
  const std::int64_t now = this->now();

  // A closed document's batches reach the outbox before its record goes.
  for (const auto& c : gone) {
    auto appender = c->appender;
    auto flush = [appender] { (void)appender->flush(); };
    co_await util::run_blocking(flush);
  }

  // 4: batches a failed write left in memory.
  bool storage_failure_left = false;
  for (const auto& c : live) {
    if (!c->adm.storage_failed) continue;
    auto appender = c->appender;
    auto flush = [appender] { return appender->flush().has_value(); };
    const bool flushed = co_await util::run_blocking(flush);
    c->adm.storage_failed = !flushed;
    if (!flushed) storage_failure_left = true;
  }

  // 5 and the store reads of 7, 8 and 11.
  std::vector<std::string> admitted_ids;
  // Wake jobs seen before this tick of chats whose room has settled since, nothing of theirs
  // waiting in memory for the outbox: done once their ends are stored.
  std::vector<SettledWake> woken;
  for (const auto& c : live) {
    if (!c->adm.connected) continue;
    admitted_ids.push_back(c->chat_id);
    if (c->acted_wake != 0 && c->adm.settled && !c->adm.storage_failed) {
      if (auto wake = settled_wake(*c, c->acted_wake, hosted_here(c->chat_id))) {
        woken.push_back(std::move(*wake));
      }
    }
  }
  auto ending = end_settled_wakes(settings_.store, std::move(woken));
  const auto owed_wakes = co_await std::move(ending);
  auto store = settings_.store;
  std::optional<std::vector<std::string>> hosted;
  if (settings_.hosted_chats) hosted = settings_.hosted_chats();
  std::set<std::string, std::less<>> open_ids;
  for (const auto& c : live) open_ids.insert(c->chat_id);
  std::optional<std::string> slot;
  if (loop_.next_slot) slot = loop_.next_slot->chat_id;
  auto read = [store, cursor = candidate_cursor_, admitted_ids, with_page = !storage_failure_left,
               hosted = std::move(hosted), open_ids = std::move(open_ids),
               slot = std::move(slot)]() {
    StoreView v;
    if (hosted) reconcile_page(*store, *hosted);
    if (with_page) {
      if (auto page = store->docs_with_pending_sync(cursor, kCandidatePage)) v.page = *page;
    }
    auto wake_of = [&](const std::string& id) {
      auto version = store->job_version(id, "wake");
      if (!version) {
        v.wake_errors.emplace(id, version.error().message());
      } else if (*version) {
        v.wakes.insert(id);
        v.wake_versions[id] = **version;
      }
    };
    auto epoch_of = [&](const std::string& id) {
      if (open_ids.contains(id)) return;
      auto epoch = store->snapshot_epoch(id);
      if (epoch) {
        v.epochs[id] = *epoch;
      } else {
        v.epoch_errors[id] = epoch.error().message();
      }
    };
    for (const auto& id : v.page) {
      wake_of(id);
      epoch_of(id);
    }
    if (slot && std::find(v.page.begin(), v.page.end(), *slot) == v.page.end()) {
      wake_of(*slot);
      epoch_of(*slot);
    }
    for (const auto& id : admitted_ids) {
      wake_of(id);
      auto rows = store->outbox_nonempty(id);
      if (!rows || *rows) v.outbox.insert(id);
    }
    return v;
  };
  StoreView view = co_await util::run_blocking(read);
  auto seen_wake = [&view](const std::string& id) -> std::optional<std::int64_t> {
    auto it = view.wake_versions.find(id);
    if (it == view.wake_versions.end()) return std::nullopt;
    return it->second;
  };
  for (const auto& c : live) {
    if (c->adm.connected && !loop_.in_flight.contains(c->chat_id))
      act_on_wake(*c, seen_wake(c->chat_id));
  }
  if (view.page.empty()) {
    candidate_cursor_.clear();
  } else {
    candidate_cursor_ = view.page.back();
  }

  // 6 and 7: the candidates. Open documents of this lineage are all eligible for a room; a chat
  // that is not open is judged from what the store and the registry say, without opening it.
  std::map<std::string, std::shared_ptr<Chat>, std::less<>> by_id;
  for (const auto& c : live) by_id[c->chat_id] = c;
  std::vector<Eligible> eligible;
  std::set<std::string, std::less<>> listed;
  // Wake jobs of closed chats another device hosts on the earlier generation: nothing to sync.
  std::vector<std::pair<std::string, std::int64_t>> ended_wakes;
  auto closed_eligible = [&](const std::string& id) {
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
    if (auto version = seen_wake(id)) ended_wakes.emplace_back(id, *version);
    return false;
  };
  auto add = [&](const std::string& id, ChatAdmission* doc) {
    if (listed.contains(id) || loop_.in_flight.contains(id)) return;
    if (doc && doc->connected) return;
    if (auto failed = view.wake_errors.find(id); failed != view.wake_errors.end()) {
      spdlog::warn("sync admission deferred: wake read failed chat={} error={}", id,
                   failed->second);
      return;
    }
    if (!doc && !closed_eligible(id)) return;
    listed.insert(id);
    eligible.push_back(Eligible{id, doc, view.wakes.contains(id), 0});
  };
  for (const auto& c : live) {
    if (c->adm.waiting) add(c->chat_id, &c->adm);
  }
  for (const auto& id : view.page) {
    auto it = by_id.find(id);
    add(id, it == by_id.end() ? nullptr : &it->second->adm);
  }
  if (loop_.next_slot) {
    auto it = by_id.find(loop_.next_slot->chat_id);
    add(loop_.next_slot->chat_id, it == by_id.end() ? nullptr : &it->second->adm);
    if (!listed.contains(loop_.next_slot->chat_id)) loop_.next_slot.reset();
  }
  if (!ended_wakes.empty()) {
    auto complete = [store, ended_wakes] {
      for (const auto& [id, version] : ended_wakes) (void)store->complete_job(id, "wake", version);
    };
    co_await util::run_blocking(complete);
  }

  // 8: the teardown pass.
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

  // 9 to 12.
  std::vector<ChatAdmission*> docs;
  for (const auto& c : live) docs.push_back(&c->adm);
  const auto budget = sync::budget::SyncBudget::global().snapshot();
  const BudgetPressure pressure{budget.sockets, budget.socket_limit, budget.socket_waiting,
                                budget.resource_paused};
  const Capacity capacity = judge_capacity(docs, eligible, loop_, pressure, now);
  const auto pick = choose_pick(eligible, loop_, now);
  auto outbox_rows = [&](const std::string& id) { return view.outbox.contains(id); };
  auto has_wake = [&](const std::string& id) {
    return view.wakes.contains(id) || view.wake_errors.contains(id);
  };
  if (auto victim =
          choose_victim(docs, capacity, pick, loop_, storage_failure_left, now, outbox_rows)) {
    spdlog::info("chat2 room preempted chat={}", victim->doc->chat_id);
    preempt(*victim, pick, loop_, now, has_wake);
    start_teardown(by_id.at(victim->doc->chat_id));
  }
  std::vector<std::string> cold;
  auto admitted = admit_candidates(eligible, capacity, loop_, now, [&](Eligible& e) {
    if (e.doc) return true;
    if (settings_.open_chat) cold.push_back(e.chat_id);
    return false;
  });
  for (const auto& id : admitted) {
    auto& c = by_id.at(id);
    admitted_with_wake(*c, seen_wake(id));
    admit(c);
  }
  // A chat with durable work that is not open opens now and takes its slot at once, with no
  // wait between: until it holds a room nothing pins its document, and the next open's eviction
  // would close it again before a later tick could admit it. It may close as soon as its work
  // is done. Only as many open as slots are left in this tick; the rest come round again.
  const std::size_t per_tick = std::min(capacity.free_slots, kAdmissionsPerTick);
  const std::size_t slots_left = per_tick > admitted.size() ? per_tick - admitted.size() : 0;
  if (cold.size() > slots_left) cold.resize(slots_left);
  for (const auto& id : cold) {
    auto opening = settings_.open_chat(id);
    const auto outcome = co_await std::move(opening);
    if (!outcome) {
      spdlog::warn("durable sync work deferred chat={} error={}", id, to_string(outcome.error()));
      continue;
    }
    const Chat2Settings::Opened opened = *outcome;
    // A chat of the earlier generation hosted here waits for its seed; one another device hosts
    // has nothing to sync from here, so its wake is done, unless its row has moved onto chat
    // sync: then the wake waits for the room its document gets when it reopens.
    if (opened == Chat2Settings::Opened::seed_armed ||
        opened == Chat2Settings::Opened::moved_elsewhere) {
      continue;
    }
    if (opened == Chat2Settings::Opened::hosted_elsewhere) {
      if (auto version = seen_wake(id)) {
        auto complete = [store, id, version = *version] {
          (void)store->complete_job(id, "wake", version);
        };
        co_await util::run_blocking(complete);
      }
      continue;
    }
    auto it = chats_.find(id);
    if (it == chats_.end() || stopping_) continue;
    auto c = it->second;
    auto entry = c->entry.lock();
    if (!entry) continue;
    c->adm.opened_for_durable_work = true;
    c->adm.waiting = true;
    c->seen_access = c->adm.last_access_ms = entry->last_access_ms;
    if (c->adm.connected || loop_.in_flight.contains(id)) continue;
    mark_admitted(c->adm, loop_, this->now());
    admitted_with_wake(*c, seen_wake(id));
    admit(c);
  }
}

void Chat2Rooms::admit(const std::shared_ptr<Chat>& c) {
  spdlog::info("chat2 room admitted chat={}", c->chat_id);
  c->join_task = tasks_.spawn(join(c), "chat2 join " + c->chat_id);
}

void Chat2Rooms::start_teardown(const std::shared_ptr<Chat>& c) {
  tasks_.spawn(teardown(c), "chat2 teardown " + c->chat_id);
}

asio::awaitable<void> Chat2Rooms::teardown(std::shared_ptr<Chat> c) {
  // A teardown the stop cancels ends without its chat being given back; said once.
  try {
    auto closing = close_room(c);
    co_await std::move(closing);
  } catch (const boost::system::system_error& e) {
    spdlog::error("chat sync teardown failed chat={} error={}", c->chat_id, e.code().message());
    throw;
  }
}

asio::awaitable<void> Chat2Rooms::close_room(std::shared_ptr<Chat> c) {
  c->closing = true;
  if (c->join_task) {
    tasks_.cancel_task(c->join_task);
    c->join_task = 0;
  }
  if (auto room = c->room) {
    room->stop();
    asio::steady_timer timer(executor_);
    const auto deadline = std::chrono::steady_clock::now() + kTeardownWindow;
    while (room->running && std::chrono::steady_clock::now() < deadline) {
      timer.expires_after(std::chrono::milliseconds(20));
      co_await timer.async_wait(asio::use_awaitable);
    }
  }
  c->room = nullptr;
  c->handed.notify_all();
  c->closing = false;
  c->adm.connected = false;
  loop_.in_flight.erase(c->chat_id);
  spdlog::info("chat2 room closed chat={}", c->chat_id);
  if (c->entry.expired()) {
    auto it = chats_.find(c->chat_id);
    if (it != chats_.end() && it->second == c) {
      c->ended = true;
      c->handed.notify_all();
      c->outbox.local_updates.unsubscribe();
      chats_.erase(it);
      auto appender = c->appender;
      auto flush = [appender] { (void)appender->flush(); };
      co_await util::run_blocking(flush);
    }
  }
}

namespace {

constexpr std::chrono::milliseconds kJoinFirstBackoff{500};
constexpr std::chrono::milliseconds kJoinBackoffCap{16'000};

// 0 to 499 ms, from the wall clock's sub-second part, so rooms that failed together do not
// retry together.
std::chrono::milliseconds join_jitter() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since).count();
  if (nanos < 0) return std::chrono::milliseconds(0);
  return std::chrono::milliseconds((nanos % 1'000'000'000) % 500);
}

bool holds_unstored(const Chat2Rooms::Chat& c) {
  auto entry = c.entry.lock();
  return entry && !entry->unstored_ids.empty();
}

// The outbox turns what a released hold kept back into one batch (a message a refused call took
// back travels with its removal); the hand-over's own copies of those batches become that one.
asio::awaitable<void> merge_released(std::shared_ptr<Chat2Rooms::Chat> c) {
  auto entry = c->entry.lock();
  if (!entry || !c->appender->has_released()) co_return;
  auto merging = [appender = c->appender, doc = entry->doc] {
    return appender->merge_released(doc->document());
  };
  entry.reset();
  auto merged = co_await util::run_blocking(merging);
  if (!merged) co_return;
  const std::set<std::string, std::less<>> replaced(merged->replaced.begin(),
                                                    merged->replaced.end());
  auto& batches = c->batches;
  const auto first =
      std::ranges::find_if(batches, [&](const Batch& b) { return replaced.contains(b.batch_id); });
  const auto at = first - batches.begin();
  std::erase_if(batches, [&](const Batch& b) { return replaced.contains(b.batch_id); });
  batches.insert(batches.begin() + std::min<std::ptrdiff_t>(at, std::ssize(batches)),
                 std::move(merged->batch));
}

}  // namespace

asio::awaitable<void> Chat2Rooms::hand_over(std::shared_ptr<Chat> c) {
  std::shared_ptr<chat::ChatRoom> replayed;
  for (;;) {
    while (c->batches.empty() && c->room == replayed && !c->ended) co_await c->handed.wait();
    if (c->ended) co_return;
    // Nothing of a queued message or command goes to the room before the call that wrote it has
    // stored it or taken it back: the chat's host must never run what the caller was refused.
    while (holds_unstored(*c) && !c->ended) co_await c->handed.wait();
    if (c->ended) co_return;
    co_await merge_released(c);
    auto appender = c->appender;
    auto flush = [appender] { (void)appender->flush(); };
    if (c->room != replayed) {
      // A new room's pending queue starts from the durable outbox, in outbox order; batches
      // handed over later are queued after it (a repeat of a replayed one changes nothing).
      replayed = c->room;
      if (!replayed) continue;
      co_await util::run_blocking(flush);
      auto reading = c->sink->pending_batches();
      auto pending = co_await std::move(reading);
      if (!pending) {
        spdlog::warn("chat2: outbox read failed chat={} error={}", c->chat_id,
                     pending.error().display());
        continue;
      }
      for (auto& [id, bytes] : *pending) {
        auto queuing = replayed->queue_update(id, bytes);
        co_await std::move(queuing);
      }
      continue;
    }
    if (!c->room) {
      c->batches.clear();  // they wait in the outbox
      co_await util::run_blocking(flush);
      appender->forget_written();  // a later room reads them from the outbox
      continue;
    }
    // One grouped write stores every batch committed so far; the room's own insert before
    // each send then finds its batch stored (and goes through the chat's ordered writer when
    // it does not).
    co_await util::run_blocking(flush);
    while (!c->batches.empty() && c->room == replayed && !c->ended && !holds_unstored(*c)) {
      Batch b = std::move(c->batches.front());
      c->batches.pop_front();
      auto queuing = c->room->queue_update(std::move(b.batch_id), std::move(b.bytes));
      co_await std::move(queuing);
    }
  }
}

asio::awaitable<void> Chat2Rooms::join(std::shared_ptr<Chat> c) {
  using namespace asio::experimental::awaitable_operators;
  auto entry = c->entry.lock();
  if (!entry) co_return;
  auto sink = c->sink;
  const RoomAddress address = this->address(c->chat_id);
  const bool hosted = hosted_here(c->chat_id);
  const std::uint64_t cursor = entry->sync_state->cursor();
  entry.reset();

  chat::Chat2UrlProvider urls =
      [address]() -> asio::awaitable<std::expected<std::string, sync::ChatClientError>> {
    auto asking = address.tokens();
    auto token = co_await std::move(asking);
    if (!token) co_return std::unexpected(token.error());
    co_return room_ws_url(address.edge_base, address.chat_id, *token, address.device_id,
                          address.host_device);
  };
  auto cursor_repaired = std::make_shared<std::atomic<bool>>(false);
  // A resume or a connectivity change cuts a back-off short: the next join goes at once.
  wake::Receiver resume = wake::subscribe_resume(executor_);
  wake::Receiver network = wake::subscribe_network(executor_);
  auto backoff = kJoinFirstBackoff;
  for (;;) {
    if (c->ended || c->closing) co_return;
    chat::ChatRoomInputs in;
    in.chat_id = c->chat_id;
    in.device_id = settings_.device_id;
    in.cursor = cursor;
    in.sink = sink;
    in.checkpoint_source = [address] { return download_checkpoint(address, false); };
    in.http_transport = chat::Chat2Transport{
        [address](std::uint64_t after) { return pull_rows(address, after, false); },
        [address](std::string id, std::string bytes) {
          return push_rows(address, std::move(id), std::move(bytes), false);
        }};
    in.connector = chat::chat_connector(urls, &tasks_);
    in.cursor_repaired = cursor_repaired;
    in.timings = settings_.timings;
    // The seed watch: on the hosting device, a room that lost its state or refused a batch as
    // a row gets the whole document as a checkpoint. The event comes from inside the room's
    // session; the checkpoint starts once the session has moved on (after a reset its cursor
    // is the server's, so the checkpoint claims no row the server does not hold).
    if (hosted) {
      std::weak_ptr<Chat> weak_chat = c;
      std::weak_ptr<Chat2Rooms> self = weak_from_this();
      auto executor = executor_;
      in.on_event = [weak_chat, self, executor](const chat::RoomEvent& event) {
        if (event.kind != chat::RoomEvent::Kind::ServerReset &&
            event.kind != chat::RoomEvent::Kind::Rejected) {
          return;
        }
        asio::post(executor, [weak_chat, self, kind = event.kind] {
          auto rooms = self.lock();
          auto chat = weak_chat.lock();
          if (rooms && chat) rooms->room_event(chat, kind);
        });
      };
    }
    auto room = std::make_shared<chat::ChatRoom>(executor_, std::move(in));
    c->room = room;
    c->handed.notify_all();
    auto starting = chat::start_room(room, &tasks_);
    auto started = co_await std::move(starting);
    if (started) {
      // Signed out meanwhile: the room goes quietly and nothing joins it again until the chat
      // is admitted anew. A transient token error keeps it.
      auto asking = settings_.tokens();
      auto token = co_await std::move(asking);
      if (!token && token.error().kind == sync::ChatClientError::Kind::Auth) {
        room->stop();
        if (c->room == room) {
          c->room = nullptr;
          c->handed.notify_all();
        }
        co_return;
      }
      if (c->ended || c->closing || c->room != room || c->entry.expired()) co_return;
      spdlog::info("chat2 client admitted (catch-up pending) chat={}", c->chat_id);
      std::weak_ptr<chat::ChatRoom> joined = room;
      if (hosted) {
        tasks_.spawn(bootstrap_watch(c, joined), "chat2 bootstrap checkpoint " + c->chat_id);
      }
      tasks_.spawn(durable_rejection_watch(c, joined),
                   "chat2 checkpoint obligations " + c->chat_id);
      if (settings_.watch_auth) {
        tasks_.spawn(leave_on_sign_out(c, joined, settings_.watch_auth()),
                     "chat2 sign-out watch " + c->chat_id);
      }
      co_return;
    }
    c->room = nullptr;
    c->handed.notify_all();
    spdlog::warn("chat2 join failed; retrying chat={} error={} backoff_ms={}", c->chat_id,
                 started.error().display(), backoff.count());
    // Connectivity notices from the failed attempt are stale; a resume still counts.
    network.drain();
    asio::steady_timer timer(executor_, backoff + join_jitter());
    auto waiting = timer.async_wait(asio::use_awaitable) || resume.receive() || network.receive();
    const auto woke = co_await std::move(waiting);
    backoff = woke.index() == 0 ? std::min(backoff * 2, kJoinBackoffCap) : kJoinFirstBackoff;
  }
}

RoomAddress Chat2Rooms::address(const std::string& chat_id) const {
  RoomAddress address;
  address.edge_base = settings_.edge_base;
  address.chat_id = chat_id;
  address.device_id = settings_.device_id;
  if (settings_.host_device) address.host_device = settings_.host_device(chat_id);
  address.tokens = settings_.tokens;
  return address;
}

bool Chat2Rooms::hosted_here(const std::string& chat_id) const {
  return !settings_.host_device || !settings_.host_device(chat_id).has_value();
}

void Chat2Rooms::request_checkpoint(std::string_view chat_id, std::string reason) {
  auto it = chats_.find(chat_id);
  if (it != chats_.end()) start_checkpoint(it->second, std::move(reason));
}

void Chat2Rooms::start_checkpoint(const std::shared_ptr<Chat>& c, std::string reason) {
  if (stopping_ || c->ended || !c->room || c->checkpoint_in_flight) return;
  const std::uint64_t seq = c->room->status().cursor;
  c->checkpoint_in_flight = true;
  tasks_.spawn(checkpoint_attempt(c, seq, std::move(reason)), "chat2 checkpoint " + c->chat_id);
}

asio::awaitable<void> Chat2Rooms::checkpoint_attempt(std::shared_ptr<Chat> c, std::uint64_t seq,
                                                     std::string reason) {
  // Cleared however the attempt ends, a cancellation included.
  struct InFlight {
    Chat& chat;
    ~InFlight() { chat.checkpoint_in_flight = false; }
  } in_flight{*c};
  auto entry = c->entry.lock();
  if (!entry) co_return;
  auto doc = entry->doc;
  entry.reset();
  auto store = settings_.store;
  const std::string id = c->chat_id;
  auto prepare = [doc, store, id] { return prepare_checkpoint(*doc, *store, id); };
  auto preparing = util::run_blocking(prepare);
  auto payload = co_await std::move(preparing);
  if (!payload) co_return;
  const std::uint64_t size = payload->snapshot.size();
  auto posting =
      post_checkpoint(address(id), seq, std::move(payload->snapshot), std::move(payload->frontier));
  const CheckpointOutcome outcome = co_await std::move(posting);
  switch (outcome.kind) {
    case CheckpointOutcome::Kind::not_sent:
      co_return;
    case CheckpointOutcome::Kind::failed:
      spdlog::warn("chat2 checkpoint POST failed chat={} error={}", id,
                   outcome.failure ? to_string(*outcome.failure) : std::string());
      co_return;
    case CheckpointOutcome::Kind::rejected:
      spdlog::warn("chat2 checkpoint rejected chat={} status={}", id, outcome.status);
      co_return;
    case CheckpointOutcome::Kind::posted:
      break;
  }
  spdlog::info("chat2 checkpoint posted chat={} seq_covered={} reason={}", id, seq, reason);
  auto retire = [store, id, covered = std::move(payload->covered)] {
    for (const auto& batch : covered) {
      if (auto removed = store->remove_outbox_batch(id, batch); !removed) {
        spdlog::warn("chat2: checkpoint obligation retirement failed; will retry err={}",
                     removed.error().message());
      }
    }
  };
  auto retiring = util::run_blocking(std::move(retire));
  co_await std::move(retiring);
  if (!c->entry.expired() && c->room) c->room->note_checkpoint_posted(seq, size);
}

void Chat2Rooms::upload_tail(std::string_view chat_id, std::string summary) {
  auto it = chats_.find(chat_id);
  if (stopping_ || it == chats_.end()) return;
  const auto& c = it->second;
  if (c->tail_in_flight) {
    c->tail_pending = std::move(summary);
    return;
  }
  c->tail_in_flight = true;
  if (tasks_.spawn(tail_upload(c, std::move(summary)), "chat2 tail " + c->chat_id) == 0) {
    c->tail_in_flight = false;
  }
}

asio::awaitable<void> Chat2Rooms::tail_upload(std::shared_ptr<Chat> c, std::string summary) {
  // Cleared however the upload ends, a cancellation included.
  struct InFlight {
    Chat& chat;
    ~InFlight() {
      chat.tail_in_flight = false;
      chat.tail_pending.reset();
    }
  } in_flight{*c};
  for (;;) {
    auto putting = put_tail(address(c->chat_id), std::move(summary));
    co_await std::move(putting);
    if (stopping_ || c->ended || !c->tail_pending) co_return;
    summary = std::move(*c->tail_pending);
    c->tail_pending.reset();
  }
}

void Chat2Rooms::room_event(const std::shared_ptr<Chat>& c, chat::RoomEvent::Kind kind) {
  if (c->ended || c->entry.expired()) return;
  if (kind == chat::RoomEvent::Kind::ServerReset) {
    spdlog::warn("chat2 room reset; posting seed checkpoint chat={}", c->chat_id);
    start_checkpoint(c, "server-reset");
  } else {
    spdlog::warn("chat2 push rejected; compensating via checkpoint chat={}", c->chat_id);
    start_checkpoint(c, "push-rejected");
  }
}

// Waits `length`; false as soon as the chat's room is no longer `joined` (closed, replaced,
// the record ended) or the rooms stop.
asio::awaitable<bool> Chat2Rooms::pause(std::shared_ptr<Chat> c,
                                        std::weak_ptr<chat::ChatRoom> joined,
                                        std::chrono::milliseconds length) {
  using namespace asio::experimental::awaitable_operators;
  const auto until = std::chrono::steady_clock::now() + length;
  asio::steady_timer timer(executor_);
  for (;;) {
    auto room = joined.lock();
    if (stopping_ || c->ended || c->closing || !room || c->room != room) co_return false;
    room.reset();
    if (std::chrono::steady_clock::now() >= until) co_return true;
    timer.expires_at(until);
    auto waking = c->handed.wait() || timer.async_wait(asio::as_tuple(asio::use_awaitable));
    co_await std::move(waking);
  }
}

asio::awaitable<void> Chat2Rooms::bootstrap_watch(std::shared_ptr<Chat> c,
                                                  std::weak_ptr<chat::ChatRoom> joined) {
  for (int i = 0; i < settings_.bootstrap_waits; ++i) {
    auto pausing = pause(c, joined, settings_.bootstrap_wait);
    if (!co_await std::move(pausing)) co_return;
    if (c->room->status().has_server_state) break;
  }
  auto entry = c->entry.lock();
  if (!entry || !c->room) co_return;
  const chat::RoomStatus status = c->room->status();
  if (!status.has_server_state || status.checkpoint_size != 0) co_return;
  auto doc = entry->doc;
  entry.reset();
  auto has_messages = [doc] {
    auto messages = chat_doc::schema::read_messages(*doc);
    return messages && !messages->empty();
  };
  auto reading = util::run_blocking(has_messages);
  if (!co_await std::move(reading)) co_return;
  if (c->ended || !c->room) co_return;
  spdlog::info("chat2 room has rows but no checkpoint; posting bootstrap checkpoint chat={}",
               c->chat_id);
  start_checkpoint(c, "bootstrap");
}

asio::awaitable<void> Chat2Rooms::durable_rejection_watch(std::shared_ptr<Chat> c,
                                                          std::weak_ptr<chat::ChatRoom> joined) {
  for (;;) {
    auto pausing = pause(c, joined, settings_.durable_rejection_every);
    if (!co_await std::move(pausing)) co_return;
    if (c->entry.expired()) co_return;
    if (!c->room->status().has_server_state) continue;
    auto store = settings_.store;
    auto load = [store, id = c->chat_id] {
      auto rows = store->load_outbox_for_checkpoint(id);
      return rows && !rows->empty();
    };
    auto loading = util::run_blocking(load);
    if (co_await std::move(loading)) start_checkpoint(c, "durable-rejection");
  }
}

asio::awaitable<void> Chat2Rooms::leave_on_sign_out(std::shared_ptr<Chat> c,
                                                    std::weak_ptr<chat::ChatRoom> joined,
                                                    ChangeWait next_change) {
  using namespace asio::experimental::awaitable_operators;
  auto gone = [&] {
    auto room = joined.lock();
    return stopping_ || c->ended || !room || c->room != room;
  };
  for (;;) {
    if (gone()) co_return;
    // Also woken when the room leaves or changes hands, so the watch ends with its room.
    auto waiting = next_change() || c->handed.wait();
    const auto woke = co_await std::move(waiting);
    if (woke.index() == 1) continue;
    if (!std::get<0>(woke)) co_return;
    if (gone()) co_return;
    auto asking = settings_.tokens();
    auto token = co_await std::move(asking);
    if (token || token.error().kind != sync::ChatClientError::Kind::Auth) continue;
    if (gone()) co_return;
    // The room goes with its handle: nothing joins it again until the chat is admitted anew.
    auto room = joined.lock();
    room->stop();
    c->room = nullptr;
    c->handed.notify_all();
    spdlog::info("chat2 credentials removed; leaving room chat={}", c->chat_id);
    co_return;
  }
}

std::shared_ptr<chat::ChatRoom> Chat2Rooms::room(std::string_view chat_id) const {
  auto it = chats_.find(chat_id);
  return it == chats_.end() ? nullptr : it->second->room;
}

std::vector<std::string> Chat2Rooms::chats() const {
  std::vector<std::string> ids;
  for (const auto& [id, c] : chats_) {
    if (c->room) ids.push_back(id);
  }
  return ids;
}

void Chat2Rooms::probe_rooms() {
  for (const auto& [id, c] : chats_) {
    if (c->room) c->room->request_probe();
  }
}

bool Chat2Rooms::storage_failed(std::string_view chat_id) const {
  auto it = chats_.find(chat_id);
  return it != chats_.end() && it->second->appender->storage_failed();
}

std::optional<ChatSyncView> Chat2Rooms::view(std::string_view chat_id) const {
  auto it = chats_.find(chat_id);
  if (it == chats_.end()) return std::nullopt;
  const auto& c = *it->second;
  ChatSyncView v;
  v.room_active = c.adm.connected;
  v.waiting = c.adm.waiting;
  v.storage_failed = c.appender->storage_failed();
  if (c.room) {
    v.room = c.room->status();
    v.room_up = c.room->stats.connected.load();
    v.delivery_live = c.room->delivery_live();
    v.settled = c.room->settled();
  }
  return v;
}

std::size_t Chat2Rooms::admitted() const {
  std::size_t n = 0;
  for (const auto& [id, c] : chats_) {
    if (c->adm.connected || loop_.in_flight.contains(id)) ++n;
  }
  return n;
}

asio::awaitable<void> Chat2Rooms::stop() {
  stopping_ = true;
  for (auto& [id, c] : chats_) {
    c->ended = true;
    c->handed.notify_all();
    c->outbox.local_updates.unsubscribe();
    if (c->room) c->room->stop();
  }
  tasks_.close();
  const bool ended = co_await tasks_.wait_for(kStopWindow);
  if (!ended) {
    tasks_.cancel();
    co_await tasks_.wait_for(kStopWindow);
  }
  // What the commits queued reaches the outbox (a hand-over ended by the stop left it queued).
  for (auto& [id, c] : chats_) {
    auto appender = c->appender;
    auto flush = [appender] { (void)appender->flush(); };
    co_await util::run_blocking(flush);
  }
  chats_.clear();
}

}  // namespace rovedizi::dochost::chat_sync
