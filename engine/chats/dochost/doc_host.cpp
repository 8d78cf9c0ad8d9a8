#include "engine/chats/dochost/doc_host.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>
#include <span>
#include <string>
#include <utility>

#include <spdlog/spdlog.h>
#include <boost/asio/dispatch.hpp>

#include "chat_doc/meta.h"
#include "chat_doc/queue.h"
#include "chat_doc/session_command.h"
#include "engine/chats/dochost/command_drain.h"
#include "engine/chats/dochost/edit_lease.h"
#include "engine/chats/dochost/history_channel.h"
#include "engine/chats/dochost/host_error.h"
#include "util/blocking.h"
#include "util/freed_memory.h"
#include "util/hex.h"
#include "util/time.h"
#include "util/wake_set.h"

namespace rovedizi::dochost {

namespace asio = boost::asio;

namespace {

constexpr std::uint64_t kWeightFloor = 524'288;
constexpr std::uint64_t kWeightFactor = 6;
constexpr auto kShutdownWait = std::chrono::seconds(5);

using store::bytes_of;
using store::text_of;

// Imports stored snapshot bytes into a fresh document.
HostResult<chat_doc::ChatDocPtr> import_snapshot(const store::Bytes& bytes) {
  auto doc = std::make_shared<chat_doc::ChatDoc>();
  auto imported = chat_doc::schema::import_with_origin(*doc, text_of(bytes), "");
  if (!imported) {
    return std::unexpected(
        EngineError::from(HostError{HostError::Case::SnapshotImportFailed, imported.error()}));
  }
  return doc;
}

HostResult<chat_doc::ChatDocPtr> new_document(std::string_view chat_id);

// Whether a chat whose stored bytes no longer read is read in again from its room.
enum class FromRoom : bool { No, Yes };

// A chat whose stored bytes cannot be read: the bytes are kept in a file beside the store and
// the chat starts again from an empty document, so it can be used. A synced chat's is saved at
// room cursor 0, so the room's history is read into it again; a chat kept on this device only
// keeps its row's cursor and epoch.
HostResult<chat_doc::ChatDocPtr> set_aside_damaged_snapshot(store::DocsStore& store,
                                                            std::string_view chat_id,
                                                            const store::Bytes& bytes,
                                                            const EngineError& failure,
                                                            FromRoom from_room) {
  auto aside = store.keep_damaged("chat-" + util::to_hex(chat_id), text_of(bytes));
  if (!aside) return std::unexpected(failure);
  auto doc = new_document(chat_id);
  if (!doc) return std::unexpected(doc.error());
  auto fresh = chat_doc::schema::export_snapshot(**doc);
  if (!fresh) return std::unexpected(EngineError::doc(fresh.error()));
  auto saved = from_room == FromRoom::Yes
                   ? store.save_snapshot_with_cursor(chat_id, bytes_of(*fresh), 0, kChatSyncEpoch)
                   : store.save_snapshot_synced(chat_id, bytes_of(*fresh));
  if (!saved) return std::unexpected(EngineError::store(saved.error()));
  spdlog::warn(
      "chat snapshot unreadable, set aside; the chat starts again {} chat={} aside={} "
      "error={}",
      from_room == FromRoom::Yes ? "from the room" : "empty", chat_id, aside->string(),
      engine::to_string(failure));
  return doc;
}

// The stored bytes of a chat no room holds, or an empty document in place of bytes that no
// longer read.
HostResult<chat_doc::ChatDocPtr> import_local_snapshot(store::DocsStore& store,
                                                       std::string_view chat_id,
                                                       const store::Bytes& bytes) {
  auto doc = import_snapshot(bytes);
  if (doc) return doc;
  return set_aside_damaged_snapshot(store, chat_id, bytes, doc.error(), FromRoom::No);
}

// Imports the chat's outbox batches, in outbox order, into its document: the changes stored
// there after the last snapshot was saved are in the document again. A batch that does not
// import stays in the outbox and is left out, so the chat still opens.
HostResult<void> replay_outbox(store::DocsStore& store, std::string_view chat_id,
                               chat_doc::ChatDoc& doc) {
  auto rows = store.load_outbox(chat_id);
  if (!rows) return std::unexpected(EngineError::store(rows.error()));
  for (const auto& row : *rows) {
    auto imported = chat_doc::schema::import_with_origin(doc, text_of(row.bytes), "");
    if (!imported) {
      spdlog::warn("chat outbox batch unreadable; left out chat={} batch={} error={}", chat_id,
                   row.batch_id, imported.error().message());
    }
  }
  return {};
}

// Whether the entry's running drain has a wake it has not taken yet. A drain that ended (it
// failed) takes none: such an entry may go, and the chat's next open starts a new drain.
bool wake_untaken(const OpenChatDoc& entry) {
  return entry.drain_running && entry.change.borrow() != entry.drained_changes;
}

HostResult<chat_doc::ChatDocPtr> new_document(std::string_view chat_id) {
  auto doc = chat_doc::schema::write_schema_version(chat_id);
  if (!doc) return std::unexpected(EngineError::doc(doc.error()));
  return *doc;
}

}  // namespace

// What the blocking part of an open found.
struct DocHost::Loaded {
  chat_doc::ChatDocPtr doc;
  bool chat_sync = false;
  bool sync_state = false;
  bool verified = false;
  std::uint64_t cursor = 0;
  std::uint32_t room_gen = 2;
  std::uint64_t snapshot_size = 0;
  QueueList queue;
  // Commands this device issued that were still pending in an adopted pre-chat2 document.
  std::vector<chat_doc::SessionCommandEntry> carried;
};

DocHost::DocHost(asio::any_io_executor executor, DocHostOptions options)
    : executor_(executor),
      options_(std::move(options)),
      clock_moves_(util::make_watch<std::uint64_t>(executor, 0).sender),
      open_lock_(executor),
      tracker_(executor) {}

DocHost::~DocHost() = default;

std::optional<std::uint32_t> DocHost::registry_gen(std::string_view chat_id) const {
  if (!options_.room_gen) return std::nullopt;
  return options_.room_gen(chat_id);
}

bool DocHost::hosts_chat(std::string_view chat_id) const {
  return !options_.hosts_chat || options_.hosts_chat(chat_id);
}

std::optional<EdgeAccess> DocHost::edge_access() const {
  if (!options_.edge_sync) return std::nullopt;
  return EdgeAccess{options_.edge_sync->edge_base, options_.edge_sync->tokens};
}

boost::asio::awaitable<std::optional<TrackedTranscript>> DocHost::tracked_transcript(
    OpenChatDocPtr entry) {
  return dochost::tracked_transcript(std::move(entry));
}

std::optional<std::string> DocHost::chat_remote_host_device(std::string_view chat_id) const {
  if (!options_.edge_sync || !options_.edge_sync->remote_host) return std::nullopt;
  return options_.edge_sync->remote_host(chat_id);
}

bool DocHost::has_registry_replica() const {
  return options_.edge_sync && options_.edge_sync->has_registry_replica &&
         options_.edge_sync->has_registry_replica();
}

bool DocHost::registry_synced() const {
  return options_.edge_sync && options_.edge_sync->registry_synced &&
         options_.edge_sync->registry_synced();
}

std::optional<std::string> DocHost::device_version(std::string_view device_id) const {
  if (!options_.edge_sync || !options_.edge_sync->device_version) return std::nullopt;
  return options_.edge_sync->device_version(device_id);
}

void DocHost::start_chat_sync_migration() {
  if (!options_.edge_sync) return;
  const ChatSyncTasks& tasks = options_.edge_sync->tasks;
  if (options_.edge_sync->watch_chats && tasks.reopen_after_cutover) {
    tracker_.spawn(tasks.reopen_after_cutover(handle(), options_.edge_sync->watch_chats()),
                   "chat2 cutover reopen");
  }
  if (tasks.migration_sweep)
    tracker_.spawn(tasks.migration_sweep(handle()), "chat2 migration sweep");
}

void DocHost::start_transcript_salvage(std::filesystem::path journals) {
  if (!options_.edge_sync || !options_.edge_sync->tasks.salvage) return;
  tracker_.spawn(options_.edge_sync->tasks.salvage(handle(), std::move(journals)),
                 "transcript salvage");
}

std::vector<MigrationRow> DocHost::chat_rows() const {
  if (!options_.edge_sync || !options_.edge_sync->chat_rows) return {};
  return options_.edge_sync->chat_rows();
}

void DocHost::arm_chat_sync_seed(const OpenChatDocPtr& entry) {
  if (!options_.edge_sync || !options_.edge_sync->tasks.seed_when_quiet || closing_) return;
  if (!seed_armed_.insert(entry->chat_id).second) return;
  std::weak_ptr<OpenChatDoc> weak = entry;
  auto watch = options_.edge_sync->tasks.seed_when_quiet(handle(), entry->chat_id, std::move(weak));
  if (tracker_.spawn(std::move(watch), "chat2 seed watcher") == 0) {
    seed_armed_.erase(entry->chat_id);
  }
}

void DocHost::spawn_seed_task(const std::string& chat_id, chat_doc::ChatDocPtr doc) {
  if (!options_.edge_sync || !options_.edge_sync->tasks.seed) return;
  if (!seeding_.insert(chat_id).second) return;
  auto seed = options_.edge_sync->tasks.seed(handle(), chat_id, std::move(doc));
  if (tracker_.spawn(std::move(seed), "chat2 seed") == 0) seeding_.erase(chat_id);
}

std::int64_t DocHost::now_ms() const {
  return options_.clock ? options_.clock() : util::now_unix_ms();
}

void DocHost::clock_changed() {
  clock_moves_.send(clock_moves_.borrow() + 1);
}

asio::awaitable<void> DocHost::sleep_until_ms(std::int64_t unix_ms) {
  auto moves = clock_moves_.subscribe();
  for (std::int64_t now = now_ms(); now < unix_ms; now = now_ms()) {
    auto waiting = util::first_change(
        std::chrono::steady_clock::now() + std::chrono::milliseconds(unix_ms - now), moves);
    if (!(co_await std::move(waiting)).open) co_return;
  }
}

void DocHost::arm_edit_lease_expiry(OpenChatDocPtr entry, std::string message_id,
                                    std::string lease_id, std::int64_t expires_at_ms) {
  auto key = std::make_pair(entry->chat_id, message_id);
  if (auto it = leases_.find(key); it != leases_.end()) {
    if (it->second.lease_id == lease_id && it->second.expires_at_ms == expires_at_ms) return;
    tracker_.cancel_task(it->second.task);
    leases_.erase(it);
  }
  // The entry goes in first: a lease already past its time may end its task within the spawn,
  // which takes the entry out as it ends.
  leases_[key] = LeaseTask{lease_id, expires_at_ms, tracker_.next_id()};
  auto task = expire_edit_lease(*this, std::move(entry), message_id, lease_id, expires_at_ms);
  if (tracker_.spawn(std::move(task), "edit lease expiry") == 0) leases_.erase(key);
}

void DocHost::edit_lease_task_ended(const std::string& chat_id, const std::string& message_id,
                                    const std::string& lease_id, std::int64_t expires_at_ms) {
  auto it = leases_.find(std::make_pair(chat_id, message_id));
  if (it == leases_.end()) return;
  if (it->second.lease_id == lease_id && it->second.expires_at_ms == expires_at_ms) {
    leases_.erase(it);
  }
}

void DocHost::disarm_edit_lease_expiry(const std::string& chat_id, const std::string& message_id) {
  auto it = leases_.find(std::make_pair(chat_id, message_id));
  if (it == leases_.end()) return;
  tracker_.cancel_task(it->second.task);
  leases_.erase(it);
}

std::vector<std::filesystem::path> DocHost::upload_folders() const {
  return options_.upload_folders ? options_.upload_folders() : std::vector<std::filesystem::path>{};
}

std::vector<std::filesystem::path> DocHost::chat_folders() const {
  return options_.chat_folders ? options_.chat_folders() : std::vector<std::filesystem::path>{};
}

std::optional<DocHost::PassToken> DocHost::enter_pass() {
  passes_.fetch_add(1);
  if (closing_) {
    passes_.fetch_sub(1);
    return std::nullopt;
  }
  return PassToken(passes_);
}

asio::awaitable<HostResult<OpenChatDocPtr>> DocHost::get_chat_doc(std::string chat_id) {
  auto entry = co_await open_chat_doc(std::move(chat_id));
  if (!entry) co_return entry;
  touch_chat_doc(**entry);
  // An s2 chat put to use on its hosting device moves onto chat sync once it is quiet.
  const OpenChatDocPtr& e = *entry;
  if (options_.edge_sync && e->room_gen <= 1 && !e->sync_state && !e->flipped.load() &&
      chat_hosted_here(e->chat_id)) {
    arm_chat_sync_seed(e);
  }
  co_return entry;
}

void DocHost::touch_chat_doc(OpenChatDoc& entry) {
  entry.last_access_ms = util::now_unix_ms();
}

asio::awaitable<HostResult<OpenChatDocPtr>> DocHost::open_chat_doc(std::string chat_id) {
  const std::uint32_t gen = registry_gen(chat_id).value_or(2);
  if (auto it = open_.find(chat_id); it != open_.end()) {
    OpenChatDocPtr entry = it->second;
    const bool stale =
        entry->retired.load() || entry->flipped.load() || (gen >= 2 && entry->room_gen <= 1);
    bool keep = !stale;
    if (!keep) keep = co_await is_doc_pinned(entry);
    if (keep) {
      entry->last_access_ms = util::now_unix_ms();
      co_return entry;
    }
    entry->retired.store(true);
    if (auto again = open_.find(chat_id); again != open_.end() && again->second == entry)
      open_.erase(again);
  }

  util::AsyncMutex::Guard guard = co_await open_lock_.lock();
  if (auto it = open_.find(chat_id); it != open_.end()) {
    it->second->last_access_ms = util::now_unix_ms();
    co_return it->second;
  }
  ++document_loads_;
  auto store = options_.store;
  auto flip = options_.flip_room_gen;
  const bool edge = options_.edge_sync.has_value();
  auto load = [store, chat_id, gen, flip, edge,
               device = options_.device_id]() -> HostResult<Loaded> {
    auto row = store->load_snapshot_with_cursor(chat_id);
    if (!row) return std::unexpected(EngineError::store(row.error()));
    Loaded loaded;
    loaded.room_gen = gen;
    const bool stored = row->has_value();
    const std::uint32_t epoch = stored ? (*row)->epoch : 0;
    if (stored) loaded.snapshot_size = (*row)->bytes.size();
    if (stored && epoch >= 2) {
      if (gen < 2) {
        if (flip) flip(chat_id);
        spdlog::info("completed interrupted chat2 flip (local epoch 2, registry said s2) chat={}",
                     chat_id);
      }
      auto doc = import_snapshot((*row)->bytes);
      loaded.cursor = static_cast<std::uint64_t>(std::max<std::int64_t>((*row)->cursor, 0));
      if (!doc) {
        auto fresh =
            set_aside_damaged_snapshot(*store, chat_id, (*row)->bytes, doc.error(), FromRoom::Yes);
        if (!fresh) return std::unexpected(fresh.error());
        doc = std::move(fresh);
        loaded.cursor = 0;
      }
      loaded.doc = std::move(*doc);
      loaded.chat_sync = loaded.sync_state = true;
      loaded.room_gen = 2;
    } else if (!stored && gen >= 2) {
      auto doc = new_document(chat_id);
      if (!doc) return std::unexpected(doc.error());
      loaded.doc = std::move(*doc);
      if (auto bytes = chat_doc::schema::export_snapshot(*loaded.doc)) {
        (void)store->save_snapshot_with_cursor(chat_id, bytes_of(*bytes), 0, kChatSyncEpoch);
      }
      loaded.chat_sync = loaded.sync_state = true;
    } else if (stored && gen >= 2 && edge) {
      // The registry moved the chat onto chat sync while this device kept its pre-chat2
      // document: the room holds the chat's history now, so the document starts afresh (the old
      // one kept as the rollback copy, never overwritten), carrying only the commands this
      // device issued that have not run.
      spdlog::info(
          "chat2 adopt: discarding pre-chat2 local doc (rollback copy kept) chat={} old_epoch={}",
          chat_id, epoch);
      const std::string key = rollback_key(chat_id);
      if (auto kept = store->load_snapshot(key); kept && !kept->has_value()) {
        (void)store->save_snapshot(key, (*row)->bytes);
      }
      if (auto old = import_snapshot((*row)->bytes)) {
        if (auto commands = chat_doc::schema::read_commands(**old)) {
          for (auto& c : *commands) {
            if (c.status == chat_doc::SessionCommandStatus::Pending && c.issued_by == device) {
              loaded.carried.push_back(std::move(c));
            }
          }
        }
      }
      auto doc = new_document(chat_id);
      if (!doc) return std::unexpected(doc.error());
      loaded.doc = std::move(*doc);
      loaded.chat_sync = loaded.sync_state = true;
    } else if (stored && gen >= 2) {
      // Adopting a pre-chat2 document needs an edge server to seed the outbox; none is
      // configured, so the document opens as it is.
      spdlog::info("chat2 adopt deferred (no edge configured) chat={} old_epoch={}", chat_id,
                   epoch);
      auto doc = import_local_snapshot(*store, chat_id, (*row)->bytes);
      if (!doc) return std::unexpected(doc.error());
      loaded.doc = std::move(*doc);
      loaded.chat_sync = true;
    } else if (!stored) {
      auto doc = new_document(chat_id);
      if (!doc) return std::unexpected(doc.error());
      loaded.doc = std::move(*doc);
    } else {
      auto doc = import_local_snapshot(*store, chat_id, (*row)->bytes);
      if (!doc) return std::unexpected(doc.error());
      loaded.doc = std::move(*doc);
    }
    if (loaded.chat_sync) {
      if (auto replayed = replay_outbox(*store, chat_id, *loaded.doc); !replayed)
        return std::unexpected(replayed.error());
    }
    if (loaded.sync_state) loaded.verified = ChatSyncState::read_cursor_verified(*store, chat_id);
    loaded.queue = chat_doc::schema::read_queue(*loaded.doc);
    return loaded;
  };
  auto loaded = co_await util::run_blocking(load);
  if (!loaded) {
    HostResult<OpenChatDocPtr> failed = std::unexpected(std::move(loaded.error()));
    co_return failed;
  }

  std::vector<chat_doc::SessionCommandEntry> carried = std::move(loaded->carried);
  OpenChatDocPtr entry = build_entry(chat_id, std::move(*loaded));
  if (auto it = open_.find(chat_id); it != open_.end()) it->second->retired.store(true);
  open_[chat_id] = entry;
  guard.unlock();

  if (entry->sync_state && options_.chat_sync_opened) options_.chat_sync_opened(entry);
  // Written after the outbox is installed, so they reach the room like any local change.
  for (const auto& command : carried) (void)chat_doc::schema::write_command(*entry->doc, command);
  auto change = entry->change.subscribe();
  tracker_.spawn(drain_command_queue(*this, entry, std::move(change)), "chat drain");
  for (const auto& message : chat_doc::schema::read_queue(*entry->doc)) {
    if (!message.delivery_gate) continue;
    const auto* lease =
        std::get_if<chat_doc::QueueDeliveryGate::Editing>(&message.delivery_gate->value);
    if (lease) arm_edit_lease_expiry(entry, message.id, lease->lease_id, lease->expires_at_ms);
  }
  co_await evict_lru_doc();
  co_return entry;
}

OpenChatDocPtr DocHost::build_entry(std::string chat_id, Loaded loaded) {
  auto entry =
      std::make_shared<OpenChatDoc>(executor_, std::move(chat_id), loaded.doc, loaded.queue);
  entry->room_gen = loaded.room_gen;
  entry->stored_snapshot_size.store(loaded.snapshot_size);
  entry->last_access_ms = util::now_unix_ms();
  // A queue found waiting at the first open (after a restart) waits for an explicit send; a
  // chat evicted in this run reopens with the pause it had.
  bool paused = !loaded.queue.empty();
  if (auto it = evicted_paused_.find(entry->chat_id); it != evicted_paused_.end()) {
    paused = paused && it->second;
    evicted_paused_.erase(it);
  }
  entry->queued_send_pending.store(paused);
  if (loaded.sync_state) {
    entry->sync_state = ChatSyncState::create(entry->doc, options_.store, entry->chat_id,
                                              loaded.cursor, loaded.verified, &tracker_, executor_);
  }
  // The document's event subscriber: runs on the thread that committed or imported. It touches
  // only the tracker (its own mutex), the sync state (atomics) and, on the engine thread, the
  // change channel.
  std::weak_ptr<OpenChatDoc> weak = entry;
  std::weak_ptr<ChatSyncState> weak_sync = entry->sync_state;
  std::weak_ptr<chat_doc::ChatDoc> weak_doc = entry->doc;
  auto tracker = entry->tracker;
  auto viewers = entry->history_viewers;
  auto for_starts = entry->tracked_for_starts;
  auto executor = executor_;
  entry->event_subscription =
      entry->doc->document().subscribe([weak, weak_sync, weak_doc, tracker, viewers, for_starts,
                                        executor](const crdt::DocEvent& event) {
        if (viewers->load(std::memory_order_acquire) == 0 &&
            !for_starts->load(std::memory_order_acquire)) {
          tracker->reset();
        } else if (auto doc = weak_doc.lock()) {
          tracker->track(event, doc->document());
        }
        if (auto sync = weak_sync.lock()) sync->mark_dirty(false);
        asio::dispatch(executor, [weak] {
          if (auto e = weak.lock()) e->change.send(e->change.borrow() + 1);
        });
      });
  return entry;
}

std::uint64_t DocHost::weight(const OpenChatDoc& entry) const {
  std::uint64_t size = entry.stored_snapshot_size.load();
  if (entry.sync_state) size = std::max(size, entry.sync_state->snapshot_size());
  return std::max(kWeightFactor * size, kWeightFloor);
}

asio::awaitable<bool> DocHost::is_doc_pinned(OpenChatDocPtr entry) {
  if (entry->viewers->load(std::memory_order_acquire) > 0) co_return true;
  // A chat admitted to its sync room, or one whose outbox batches wait in memory.
  if (entry->sync_view) {
    const auto view = entry->sync_view();
    if (view && (view->room_active || view->storage_failed)) co_return true;
  }
  // The entry itself holds one reference to the document.
  if (entry->doc.use_count() > 1) co_return true;
  if (!hosts_chat(entry->chat_id)) co_return false;
  auto commands = chat_doc::schema::read_commands(*entry->doc);
  if (!commands) co_return true;
  std::vector<std::string> pending;
  for (const auto& c : *commands) {
    if (c.status == chat_doc::SessionCommandStatus::Pending) pending.push_back(c.id);
  }
  if (pending.empty()) co_return false;
  auto store = options_.store;
  auto lookup = [store, pending] {
    for (const auto& id : pending) {
      auto processed = store->command_processed(id);
      if (!processed || !*processed) return true;
    }
    return false;
  };
  co_return co_await util::run_blocking(lookup);
}

asio::awaitable<void> DocHost::evict_lru_doc() {
  util::AsyncMutex::Guard guard = co_await open_lock_.lock();
  bool evicted = false;
  std::vector<std::pair<std::int64_t, std::string>> order;
  order.reserve(open_.size());
  for (const auto& [id, entry] : open_) order.emplace_back(entry->last_access_ms, id);
  std::sort(order.begin(), order.end());
  // The open entries' weight, summed again after each wait of this pass (sizes move as saves
  // end, on any thread, so any sum is a recent look, not an exact one): an entry passed over
  // without a wait (held by a caller or a task, or with a wake untaken) costs no new sum, so a
  // run holding hundreds open costs one sum, not one per entry.
  const auto open_weight = [this] {
    std::uint64_t sum = 0;
    for (const auto& [id, entry] : open_) sum += weight(*entry);
    return sum;
  };
  std::optional<std::uint64_t> total;
  for (const auto& [accessed, chat_id] : order) {
    if (!total) total = open_weight();
    if (open_.size() <= options_.max_open && *total <= options_.max_bytes) break;
    auto it = open_.find(chat_id);
    if (it == open_.end()) continue;
    // Anyone besides the map (a caller, a task) keeps it open, and so does a wake its drain has
    // not taken yet: passed over without a wait.
    if (it->second.use_count() > 1 || wake_untaken(*it->second)) continue;
    total.reset();
    if (!co_await evict_entry(chat_id)) continue;
    spdlog::debug("doc evicted (LRU) chat={}", chat_id);
    evicted = true;
  }
  // The documents go with their last holders, the entries here; the allocator keeps their
  // pages until it is told to hand them back.
  if (evicted) util::note_freed_memory();
}

asio::awaitable<bool> DocHost::evict_entry(const std::string& chat_id) {
  auto it = open_.find(chat_id);
  if (it == open_.end()) co_return false;
  OpenChatDocPtr entry = it->second;
  // The map and this copy: anyone else (a caller, a task) keeps it open, and so does a wake
  // its drain has not taken yet.
  if (entry.use_count() > 2 || wake_untaken(*entry)) co_return false;
  if (co_await is_doc_pinned(entry)) co_return false;
  // Stored while it is still the chat's open entry: whoever asks for the chat during the save
  // shares this entry. An entry taken out first and stored after would let its drain and the
  // run writing into it carry on beside a second entry opened from the store, and the chat's
  // queue would then be sent by two passes under two locks.
  const std::uint64_t changes = entry->change.borrow();
  const bool saved = co_await save_doc_snapshot(entry);
  if (!saved) co_return false;
  // Taken out with no wait between this last look and the erase: nobody took the entry or
  // changed its document meanwhile, so nothing can go on working on a copy the chat no longer
  // has.
  auto again = open_.find(chat_id);
  if (again == open_.end() || again->second != entry || entry.use_count() > 2 ||
      entry->change.borrow() != changes || wake_untaken(*entry) ||
      entry->viewers->load(std::memory_order_acquire) > 0) {
    co_return false;
  }
  open_.erase(again);
  evicted_paused_[chat_id] = entry->queued_send_pending.load();
  co_return true;
}

asio::awaitable<void> DocHost::close_idle_doc(std::string chat_id) {
  util::AsyncMutex::Guard guard = co_await open_lock_.lock();
  auto it = open_.find(chat_id);
  if (it == open_.end()) co_return;
  // A chat with a room client, or waiting for one, stays: what other devices write into it
  // (a message for this device to run, among them) reaches it only while it is open. One
  // admitted to its room, or whose outbox waits in memory, is pinned against every eviction.
  if (it->second->sync_view) {
    const auto view = it->second->sync_view();
    if (view && (view->room || view->waiting)) co_return;
  }
  if (!co_await evict_entry(chat_id)) co_return;
  spdlog::debug("doc closed (idle) chat={}", chat_id);
  util::note_freed_memory();
}

asio::awaitable<bool> DocHost::save_doc_snapshot(OpenChatDocPtr entry) {
  co_return (co_await store_doc_snapshot(std::move(entry))).has_value();
}

asio::awaitable<HostResult<void>> DocHost::store_doc_snapshot(OpenChatDocPtr entry) {
  auto store = options_.store;
  if (entry->retired.load()) {
    std::string id = entry->chat_id;
    auto epoch_of = [store, id] { return store->snapshot_epoch(id); };
    auto epoch = co_await util::run_blocking(epoch_of);
    if (epoch && *epoch >= kChatSyncEpoch && entry->room_gen <= 1) co_return HostResult<void>{};
  }
  if (entry->sync_state) co_return co_await persist_checked(entry->sync_state);
  auto doc = entry->doc;
  std::string id = entry->chat_id;
  auto save = [store, doc, id]() -> HostResult<std::uint64_t> {
    auto bytes = chat_doc::schema::export_snapshot(*doc);
    if (!bytes) {
      spdlog::warn("snapshot export failed chat={} error={}", id, bytes.error().message());
      return std::unexpected(EngineError::doc(bytes.error()));
    }
    // An answer may acknowledge this save: it is on disk before it returns.
    auto saved = store->save_snapshot(id, bytes_of(*bytes));
    if (saved) saved = store->flush();
    if (!saved) {
      spdlog::warn("snapshot save failed chat={} error={}", id, saved.error().message());
      return std::unexpected(EngineError::store(saved.error()));
    }
    return bytes->size();
  };
  // One save at a time, each exporting as it begins: the bytes that stay are the latest export's.
  auto locking = entry->save_lock.lock();
  util::AsyncMutex::Guard saving = co_await std::move(locking);
  auto size = co_await util::run_blocking(save);
  saving.unlock();
  if (!size) co_return std::unexpected(std::move(size.error()));
  entry->stored_snapshot_size.store(*size);
  co_return HostResult<void>{};
}

std::vector<OpenChatDocPtr> DocHost::collect_open_docs() const {
  std::vector<OpenChatDocPtr> out;
  out.reserve(open_.size());
  for (const auto& [id, entry] : open_) out.push_back(entry);
  return out;
}

void DocHost::forget_open_doc(std::string_view chat_id) {
  auto it = open_.find(std::string(chat_id));
  if (it == open_.end()) return;
  it->second->retired.store(true);
  open_.erase(it);
  util::note_freed_memory();
}

bool DocHost::is_open(std::string_view chat_id) const {
  return open_.find(std::string(chat_id)) != open_.end();
}

OpenChatDocPtr DocHost::find_open_doc(std::string_view chat_id) const {
  auto it = open_.find(std::string(chat_id));
  return it == open_.end() ? nullptr : it->second;
}

asio::awaitable<bool> DocHost::flush_snapshots() {
  bool saved_all = true;
  std::optional<std::string> failed_job;
  for (const auto& entry : collect_open_docs()) {
    try {
      auto storing = store_doc_snapshot(entry);
      auto saved = co_await std::move(storing);
      if (!saved) {
        spdlog::error("chat document not stored at shutdown chat={} error={}", entry->chat_id,
                      engine::to_string(saved.error()));
        saved_all = false;
      }
    } catch (const std::exception& e) {
      if (!failed_job) failed_job = e.what();
      saved_all = false;
    }
  }
  if (failed_job) spdlog::error("shutdown snapshot flush failed error={}", *failed_job);
  co_return saved_all;
}

asio::awaitable<bool> DocHost::shutdown() {
  closing_ = true;
  tracker_.close();
  tracker_.cancel();
  co_await tracker_.wait_for(kShutdownWait);
  auto flushing = flush_snapshots();
  const bool saved_all = co_await std::move(flushing);
  for (const auto& entry : collect_open_docs()) {
    entry->change.close();
    entry->history.close();
    entry->queue.close();
  }
  co_return saved_all;
}

}  // namespace rovedizi::dochost
