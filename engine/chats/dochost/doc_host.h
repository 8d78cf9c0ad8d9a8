#pragma once

// DocHost: the chat document host, the one way the engine reaches a chat's CRDT document. It
// keeps the documents of recently used chats open (at most 12, or 80 MiB of estimated memory,
// except pinned ones), opens them from the documents store, saves them back as snapshots, and
// runs each open chat's command-queue drain under its task tracker.
//
// Engine-thread use only: every member is called on the executor given at construction, where
// the host's tasks run. Store calls and snapshot export run on the blocking pool. The host must
// outlive its tasks: shutdown() ends them; destroying a host with tasks running cancels them.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/chats/dochost/chat_sync_port.h"
#include "engine/chats/dochost/edge_http.h"
#include "engine/chats/dochost/edit_lease.h"
#include "engine/chats/dochost/host_port.h"
#include "engine/chats/dochost/open_chat_doc.h"
#include "engine/chats/dochost/peer_port.h"
#include "engine/chats/dochost/sessions_port.h"
#include "engine/chats/dochost/upload_cache.h"
#include "engine/chats/dochost/worktree_port.h"
#include "engine/error/engine_error.h"
#include "proto/harness_kind.h"
#include "registry/chat_row_error.h"
#include "store/docs_store.h"
#include "sync/chat_room/chat_client_error.h"
#include "util/async_mutex.h"
#include "util/task_tracker.h"
#include "util/watch.h"

namespace boost::json {
class value;
}

namespace rovedizi::dochost {

using engine::EngineError;

// What the host needs to reach the edge server (waking the device hosting a chat, tool
// sidecars): present only when the chat sync rooms exist (an edge server and a product account).
struct EdgeSyncSettings {
  std::string edge_base;
  // An edge session token for one request; never logged.
  EdgeTokens tokens;
  // The deviceId of the chat's registry row when it is not this device; nothing without a row,
  // with an empty deviceId, or while the registry is closing.
  std::function<std::optional<std::string>(std::string_view chat_id)> remote_host;
  // Whether the engine's registry replica (the registry's owner) is still there.
  std::function<bool()> has_registry_replica;
  // Whether the registry room has completed a sync since start-up; false without a room.
  std::function<bool()> registry_synced;
  // The version text of the registry's row of a device; nothing without a row or a version.
  std::function<std::optional<std::string>(std::string_view device_id)> device_version;
  // The registry's chats rows in registry order; none while the registry is closing.
  std::function<std::vector<MigrationRow>()> chat_rows;
  // A wait for the registry's next change of its chats (one per caller); absent: the cutover
  // reopen does not run.
  std::function<ChangeWait()> watch_chats;
  // The chat sync's migration and salvage tasks (chat_sync_port.h); set by the core assembly.
  ChatSyncTasks tasks;
};

// What a run command reads of its chat's registry row once the row exists.
struct RunRow {
  std::optional<std::string> cwd;
  bool has_space = false;
  // The agent family of the row's settings (a run that names none is of this family).
  std::optional<proto::HarnessKind> harness;
};

struct DocHostOptions {
  std::string device_id;
  std::shared_ptr<store::DocsStore> store;
  // The registry's roomGen of a chat (1 for a row without one); nothing when the chat has no
  // row or the registry is closing, which counts as generation 2. Absent: always 2.
  std::function<std::optional<std::uint32_t>(std::string_view chat_id)> room_gen;
  // Whether this device hosts the chat. Absent: every chat is hosted here.
  std::function<bool(std::string_view chat_id)> hosts_chat;
  // The chat's roomGen in the registry (1 for a row without one); nothing without a row or
  // without the hook.
  std::optional<std::uint32_t> registry_gen(std::string_view chat_id) const;
  // Writes roomGen 2 into the chat's registry row; absent or false: not written.
  std::function<bool(std::string_view chat_id)> flip_room_gen;
  // Why this device takes no run or steer from an agent on another device (the mesh settings'
  // refusal text), or nothing when it takes them or the registry is closing. Absent: taken.
  std::function<std::optional<std::string>()> agent_work_refusal;
  // Makes sure a run's chat has its registry row (made for this device with the run's folder
  // when missing), gives a row without settings the run's (agent, model, options, reasoning,
  // sandbox), and answers what the run reads of the row. Blocking; fails with the registry's
  // error. Absent: rows are neither read nor written.
  std::function<std::expected<RunRow, registry::ChatRowError>(std::string_view chat_id,
                                                              const RunConfig& run)>
      prepare_run_row;
  std::size_t max_open = 12;
  std::uint64_t max_bytes = 83'886'080;
  // How long a chat's drain stays quiet (no change to its document) before the document leaves
  // memory, saved, unless it must stay or is on a room; it is read back from the store when next
  // asked for.
  std::chrono::milliseconds idle_close{20'000};
  // The wall clock (Unix ms) of edit leases. Absent: the system clock. Tests set it and call
  // DocHost::clock_changed after moving it.
  std::function<std::int64_t()> clock;
  // How long an edit lease lasts from its acquisition or its last renewal (ms).
  std::int64_t edit_lease_ms = kEditLeaseMs;
  // The upload cache that "pending://" attachments wait for; absent: references are passed on
  // unchanged and nothing waits.
  std::shared_ptr<UploadCache> uploads;
  // Further folders of the upload cache, and the working folders of the chats, from which
  // attachments may be read (chat folders: images only). Absent: none.
  std::function<std::vector<std::filesystem::path>()> upload_folders;
  std::function<std::vector<std::filesystem::path>()> chat_folders;
  // Clears the chat's archived flag when it is set (a message was sent into it). Absent:
  // nothing is unarchived.
  std::function<void(std::string_view chat_id)> unarchive_chat;
  // Told of every opened document of the chat sync lineage (the chat sync rooms install their
  // outbox writer and join the room). Absent: no chat sync.
  std::function<void(const std::shared_ptr<OpenChatDoc>& entry)> chat_sync_opened;
  // Asks every open chat sync room to probe its connection. Absent: no chat sync.
  std::function<void()> probe_chat_rooms;
  // The edge server settings of chat sync; absent: nothing wakes another device.
  std::optional<EdgeSyncSettings> edge_sync;
};

// The sessions engine reaches the host through HostPort only (host_port.h).
class DocHost : public HostPort {
 public:
  DocHost(boost::asio::any_io_executor executor, DocHostOptions options);
  ~DocHost() override;
  DocHost(const DocHost&) = delete;
  DocHost& operator=(const DocHost&) = delete;

  // The chat's open entry, opening it when needed, and records an ordinary access.
  boost::asio::awaitable<HostResult<OpenChatDocPtr>> get_chat_doc(std::string chat_id) override;
  // The same without the access record.
  boost::asio::awaitable<HostResult<OpenChatDocPtr>> open_chat_doc(std::string chat_id);
  void touch_chat_doc(OpenChatDoc& entry);
  // Whether the entry must stay open: watched, held by someone besides the host, or holding a
  // pending command not yet in the processed ledger (the ledger is read on the blocking pool).
  boost::asio::awaitable<bool> is_doc_pinned(OpenChatDocPtr entry);
  // Evicts least recently accessed unpinned entries while the limits are exceeded, saving each;
  // an entry whose drain has a wake it has not taken yet stays.
  boost::asio::awaitable<void> evict_lru_doc();
  // Takes the chat's entry out of memory, saved, unless it must stay (as evict_lru_doc decides)
  // or it has a room client or waits for one: for a chat whose drain has been quiet for
  // `DocHostOptions::idle_close`. Its document is read back from the store when next asked for.
  boost::asio::awaitable<void> close_idle_doc(std::string chat_id);
  std::chrono::milliseconds idle_close() const { return options_.idle_close; }
  // Saves the entry's document into the store now and waits for it; false when the save failed
  // (logged). Callers await it before they acknowledge a change that must survive a crash.
  boost::asio::awaitable<bool> save_doc_snapshot(OpenChatDocPtr entry) override;
  // The same with the failure (the store's error): the form for replies that must fail when
  // what they acknowledge is not stored.
  boost::asio::awaitable<HostResult<void>> store_doc_snapshot(OpenChatDocPtr entry);
  std::vector<OpenChatDocPtr> collect_open_docs() const;
  // Takes the chat's document out of the open documents without saving it: its stored
  // document is being deleted, or replaced by its chat sync form. Holders of the entry keep it
  // until they let go.
  void forget_open_doc(std::string_view chat_id);
  bool is_open(std::string_view chat_id) const;
  // Whether an open or an eviction waits for another to end.
  bool open_lock_waited_on() const { return open_lock_.has_waiters(); }
  // The chat's open entry, or null when it is not open (no access is recorded).
  OpenChatDocPtr find_open_doc(std::string_view chat_id) const;
  std::size_t open_count() const { return open_.size(); }

  // Saves every open document, one after another; false when one was not stored. A save that
  // fails is logged with its chat; a save whose job itself fails (it threw, or the caller was
  // cancelled) is logged once for the whole flush ("shutdown snapshot flush failed"), and the
  // documents after it are still tried. The engine's shutdown flushes through it.
  boost::asio::awaitable<bool> flush_snapshots();
  // Stops the drains and lease tasks, saves every open document, then waits for the tasks.
  // False when a document could not be saved (logged): the engine then exits non-zero.
  boost::asio::awaitable<bool> shutdown();

  // The sessions engine, once the engine core has wired it.
  void wire_sessions(SessionsPort* sessions) { sessions_ = sessions; }
  SessionsPort* sessions_engine() const { return sessions_; }
  // The repositories layer of runs that ask for a worktree, once the engine core has wired it.
  void wire_worktrees(std::shared_ptr<WorktreePort> worktrees) {
    worktrees_ = std::move(worktrees);
  }
  WorktreePort* worktrees() const { return worktrees_.get(); }
  // The peer links to other devices, once the engine core has wired them (with its device
  // room); null before.
  void wire_peers(std::shared_ptr<PeerPort> peers) { peers_ = std::move(peers); }
  const std::shared_ptr<PeerPort>& peers() const { return peers_; }
  // Whether shutdown has begun.
  bool closing() const { return closing_; }

  // A command pass in progress; nothing while the host is closing.
  class PassToken {
   public:
    explicit PassToken(std::atomic<std::int64_t>& passes) : passes_(&passes) {}
    PassToken(PassToken&& other) noexcept : passes_(std::exchange(other.passes_, nullptr)) {}
    PassToken& operator=(PassToken&& other) noexcept {
      std::swap(passes_, other.passes_);
      return *this;
    }
    PassToken(const PassToken&) = delete;
    PassToken& operator=(const PassToken&) = delete;
    ~PassToken() {
      if (passes_) passes_->fetch_sub(1);
    }

   private:
    std::atomic<std::int64_t>* passes_;
  };
  std::optional<PassToken> enter_pass();
  // How many command passes are running or waiting for the chat's command lock.
  std::int64_t passes_in_progress() const { return passes_.load(); }

  // Ids of commands being executed on this device (claimed by a pass until their outcome is
  // written). Engine thread only.
  std::set<std::string, std::less<>>& executing_commands() { return executing_commands_; }
  bool hosts_chat(std::string_view chat_id) const;
  // The registry row of a run's chat (see DocHostOptions); nothing without the hook.
  std::function<std::expected<RunRow, registry::ChatRowError>(std::string_view, const RunConfig&)>
  run_row_preparer() const {
    return options_.prepare_run_row;
  }
  // The refusal of agent work sent from another device (see DocHostOptions).
  std::optional<std::string> agent_work_refusal() const {
    return options_.agent_work_refusal ? options_.agent_work_refusal() : std::nullopt;
  }
  // A message or a run was sent into the chat: an archived chat comes back.
  void unarchive_on_send(std::string_view chat_id) const {
    if (options_.unarchive_chat) options_.unarchive_chat(chat_id);
  }

  // The wall clock of edit leases (Unix ms).
  std::int64_t now_ms() const;
  std::int64_t edit_lease_ms() const { return options_.edit_lease_ms; }
  // Nudges every open chat sync room to probe its connection.
  void probe_chat_rooms() const {
    if (options_.probe_chat_rooms) options_.probe_chat_rooms();
  }
  // Wakes every wait on the wall clock to look at it again (the clock was moved).
  void clock_changed();
  // Waits until now_ms() reaches `unix_ms`.
  boost::asio::awaitable<void> sleep_until_ms(std::int64_t unix_ms);

  // Starts the expiry task of a queued message's edit lease (tracked by the host). One task
  // per queued message: arming the same lease and expiry again does nothing, arming another
  // one ends the task of the earlier one.
  void arm_edit_lease_expiry(OpenChatDocPtr entry, std::string message_id, std::string lease_id,
                             std::int64_t expires_at_ms);
  // Called by an expiry task as it ends: forgets its record unless a newer lease replaced it.
  void edit_lease_task_ended(const std::string& chat_id, const std::string& message_id,
                             const std::string& lease_id, std::int64_t expires_at_ms);
  // Ends the expiry task of the message's lease, if one runs: the lease was finished or the
  // message left the queue, so nothing is left to expire.
  void disarm_edit_lease_expiry(const std::string& chat_id, const std::string& message_id);
  std::size_t edit_lease_tasks() const { return leases_.size(); }

  const std::shared_ptr<UploadCache>& uploads() const { return options_.uploads; }
  std::vector<std::filesystem::path> upload_folders() const;
  std::vector<std::filesystem::path> chat_folders() const;
  // Chats whose attachment-wait task runs. Engine thread only.
  std::set<std::string, std::less<>>& attachment_waits() { return attachment_waits_; }

  // The edge server settings of chat sync, or null when the host has none.
  const EdgeSyncSettings* edge_sync() const {
    return options_.edge_sync ? &*options_.edge_sync : nullptr;
  }
  // The edge base and token source of those settings (HostPort).
  std::optional<EdgeAccess> edge_access() const override;
  // The viewers' tracked transcript (HostPort; history_channel.h).
  boost::asio::awaitable<std::optional<TrackedTranscript>> tracked_transcript(
      OpenChatDocPtr entry) override;
  // The other device hosting the chat (see EdgeSyncSettings::remote_host); nothing without
  // edge sync settings.
  std::optional<std::string> chat_remote_host_device(std::string_view chat_id) const;
  // Whether the host still has its registry replica (false without edge sync settings).
  bool has_registry_replica() const;
  // Whether the registry room has synced since start-up (false without edge sync settings).
  bool registry_synced() const;
  // The registry's version text of the device (see EdgeSyncSettings::device_version); nothing
  // without edge sync settings.
  std::optional<std::string> device_version(std::string_view device_id) const;
  // Starts the cutover reopen and the migration sweep of s2 chats (EdgeSyncSettings::tasks) as
  // tasks of the host; nothing without edge sync settings. Called once, by the core assembly.
  void start_chat_sync_migration();
  // Starts the transcript salvage into the chat sync lineage (EdgeSyncSettings::tasks) over the
  // run journals in `journals`, as a task of the host; nothing without edge sync settings.
  // Called once, by the core assembly.
  void start_transcript_salvage(std::filesystem::path journals);

  // Arms the seed of an open s2 chat: one watcher per chat seeds it once its document has been
  // quiet (EdgeSyncSettings::tasks). Nothing without edge sync settings.
  void arm_chat_sync_seed(const OpenChatDocPtr& entry);
  // Starts the chat's seed unless one runs.
  void spawn_seed_task(const std::string& chat_id, chat_doc::ChatDocPtr doc);
  // The watcher or the seed of the chat ended.
  void seed_watch_ended(const std::string& chat_id) { seed_armed_.erase(chat_id); }
  void seed_ended(const std::string& chat_id) { seeding_.erase(chat_id); }
  bool seed_armed(std::string_view chat_id) const { return seed_armed_.contains(chat_id); }
  bool seeding(std::string_view chat_id) const { return seeding_.contains(chat_id); }
  // Whether the chat counts as hosted here for the migration: always without a registry replica.
  bool chat_hosted_here(std::string_view chat_id) const {
    return !has_registry_replica() || hosts_chat(chat_id);
  }
  // The chat's roomGen in the registry (1 for a row without one); nothing without a row or
  // without the hook.
  std::optional<std::uint32_t> registry_gen(std::string_view chat_id) const;
  // Writes roomGen 2 into the chat's registry row; false when it has no row (or nothing writes).
  bool flip_room_gen(std::string_view chat_id) const {
    return options_.flip_room_gen && options_.flip_room_gen(chat_id);
  }
  // The registry's chats rows (see EdgeSyncSettings::chat_rows); none without them.
  std::vector<MigrationRow> chat_rows() const;
  // A handle that stops locking once the host is destroyed. Holders lock it for one step at a
  // time, never across a suspension.
  std::weak_ptr<DocHost> handle() { return std::shared_ptr<DocHost>(lifetime_, this); }

  const std::string& device_id() const { return options_.device_id; }
  const std::shared_ptr<store::DocsStore>& store() const { return options_.store; }
  boost::asio::any_io_executor executor() const { return executor_; }
  util::TaskTracker& tracker() { return tracker_; }
  std::uint64_t document_loads() const { return document_loads_; }
  std::uint64_t next_focus() { return ++focus_counter_; }
  // How many remote-wake jobs this host has written to the store (counted once written), so that
  // the wake discovery lists the store again only when one may have come. Engine thread only.
  std::uint64_t remote_wakes_recorded() const { return remote_wakes_recorded_; }
  void note_remote_wake_recorded() { ++remote_wakes_recorded_; }
  // The connectivity snapshot's grace tracker (one per host, shared by every stream).
  GraceTracker& connectivity_grace() { return connectivity_grace_; }
  // The channel of connectivity snapshots (sync_status.h), made with its publisher by the
  // first WatchConnectivity stream. Engine thread.
  std::shared_ptr<util::WatchSender<boost::json::value>>& connectivity_channel() {
    return connectivity_;
  }

 private:
  // With open_lock_ held: saves the chat's entry and takes it out of the cache, unless someone
  // besides the cache holds it, its drain has a wake it has not taken, or it is pinned; whether
  // it was taken out.
  boost::asio::awaitable<bool> evict_entry(const std::string& chat_id);
  struct Loaded;
  OpenChatDocPtr build_entry(std::string chat_id, Loaded loaded);
  std::uint64_t weight(const OpenChatDoc& entry) const;

  // Constant after construction.
  const boost::asio::any_io_executor executor_;
  const DocHostOptions options_;

  struct LeaseTask {
    std::string lease_id;
    std::int64_t expires_at_ms = 0;
    util::TaskTracker::TaskId task = 0;
  };

  std::unordered_map<std::string, OpenChatDocPtr> open_;
  // Whether the queue of an evicted chat was paused: a reopen in the same run keeps that state
  // (a first open pauses a waiting queue). One flag per evicted chat id.
  std::unordered_map<std::string, bool> evicted_paused_;
  // The expiry task of each leased queued message, by chat id and message id.
  std::map<std::pair<std::string, std::string>, LeaseTask> leases_;
  util::WatchSender<std::uint64_t> clock_moves_;
  util::AsyncMutex open_lock_;  // serialises opening and eviction
  std::set<std::string, std::less<>> executing_commands_;
  std::set<std::string, std::less<>> attachment_waits_;
  // Chats whose seed watcher runs, and chats whose seed runs.
  std::set<std::string, std::less<>> seed_armed_;
  std::set<std::string, std::less<>> seeding_;
  std::atomic<std::int64_t> passes_{0};
  bool closing_ = false;
  std::uint64_t document_loads_ = 0;
  std::uint64_t focus_counter_ = 0;
  std::uint64_t remote_wakes_recorded_ = 0;
  GraceTracker connectivity_grace_;
  std::shared_ptr<util::WatchSender<boost::json::value>> connectivity_;
  SessionsPort* sessions_ = nullptr;
  std::shared_ptr<WorktreePort> worktrees_;
  std::shared_ptr<PeerPort> peers_;
  util::TaskTracker tracker_;
  // Destroyed first of all members: handle() stops locking before anything else goes.
  std::shared_ptr<int> lifetime_ = std::make_shared<int>(0);
};

}  // namespace rovedizi::dochost
