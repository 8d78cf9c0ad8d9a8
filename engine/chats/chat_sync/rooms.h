#pragma once

// The chat sync rooms of this engine: for every open document of the chat sync lineage, the
// outbox writer on its local updates (for as long as the document is open), and, while the
// sync admission holds one of its 28 slots for the chat, the chat's room client, joined with
// this device's id (and the hosting device's id for a chat hosted elsewhere). Built by the core
// assembly only when the engine has an edge server and a product account; stopped by the
// shutdown.
//
// The admission loop (decisions in admission.h) ticks every 100 ms:
// it pages a scheduled reconcile into wake jobs for the chats hosted here, admits waiting
// chats and chats with durable work (outbox rows, wake jobs) into free
// slots, preempts under pressure, closes a settled room without viewers or writers 10 s after
// its chat's last access (a hosted chat's too when `ChatSyncSettings::idle_close_hosted_here`:
// another device's message wakes the host through the edge, see remote_wake.h), and ends an
// admitted chat's wake job once its room has settled after the job was seen (a newer job sends
// a room that is up to catch up from its cursor again first), every pending command of a chat
// hosted here is in the processed ledger and the document is stored; a room whose wake waits
// for its commands is not closed idle.
//
// Engine-thread object, except the local-update callbacks, which run on the committing thread
// and only queue work for the engine thread.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/chats/chat_sync/admission.h"
#include "engine/chats/chat_sync/edge_requests.h"
#include "engine/chats/chat_sync/migration.h"
#include "engine/chats/chat_sync/outbox_writer.h"
#include "engine/chats/dochost/chat_sync_view.h"
#include "engine/chats/dochost/open_chat_doc.h"
#include "sync/chat_room/room.h"
#include "util/json_error.h"
#include "util/task_tracker.h"

namespace rovedizi::chat_sync {

struct ChatSyncSettings {
  std::string edge_base;
  std::string device_id;
  TokenSource tokens;
  std::shared_ptr<store::DocsStore> store;
  // The device hosting the chat, when it is known and is another device.
  std::function<std::optional<std::string>(std::string_view chat_id)> host_device;
  // What opening a chat with durable sync work found (a document of the chat sync lineage is
  // reported through `opened`).
  using Opened = SyncWorkOpen;
  // Opens a chat that has durable sync work but is not open to the rooms (the document host's
  // open, open_for_sync_work); may be empty.
  std::function<boost::asio::awaitable<std::expected<Opened, MigrationError>>(std::string chat_id)>
      open_chat;
  // The chat's registry row, for judging a chat with durable work before it is opened: nothing
  // without a row (or without the registry), the row's decode error when it cannot be read.
  // Absent: no registry replica, so every such chat may take a slot.
  std::function<std::expected<std::optional<AdmissionRow>, util::JsonError>(
      std::string_view chat_id)>
      chat_row;
  sync::chat_room::ChatRoomTimings timings;
  std::chrono::milliseconds tick = std::chrono::milliseconds(100);
  // Whether a chat hosted on this device closes its idle room too. The core sets it: another
  // device writing into the chat nudges this device, whose wake job brings the room back.
  // Without that wake a closed host room would leave such messages for its next local use.
  bool idle_close_hosted_here = false;
  // The ids of the registry's chats rows this device hosts, once the registry has synced in
  // this run; nothing before that or without a registry. A scheduled reconcile (the "*" job)
  // pages through them, giving each a wake job. Absent: no reconcile runs.
  std::function<std::optional<std::vector<std::string>>()> hosted_chats;
  // A wait for the next change of the product account's sign-in (one per caller); absent: a
  // room's credentials are not looked at again once it is joined. On a change, a room whose
  // token source then says "signed out" is left.
  std::function<ChangeWait()> watch_auth;
  // Unix milliseconds; the admission's clock.
  std::function<std::int64_t()> now_ms;
  // The checkpoint watches' waits; tests shorten them.
  std::chrono::milliseconds durable_rejection_every = std::chrono::seconds(10);
  std::chrono::milliseconds bootstrap_wait = std::chrono::seconds(3);
  int bootstrap_waits = 40;
};

class ChatSyncRooms : public std::enable_shared_from_this<ChatSyncRooms> {
 public:
  ChatSyncRooms(boost::asio::any_io_executor executor, ChatSyncSettings settings);
  ~ChatSyncRooms();

  // Starts the admission loop unless it runs (the first opened chat starts it too): from then
  // on durable work of closed chats (outbox rows, wake jobs, a scheduled reconcile) is taken up
  // without waiting for a chat to open.
  void start() { start_loop(); }
  // A synced chat's document opened: installs its outbox writer and the entry's sync view; the
  // chat waits for a room.
  void opened(const dochost::OpenChatDocPtr& entry);

  // The chat's room, while it runs.
  std::shared_ptr<sync::chat_room::ChatRoom> room(std::string_view chat_id) const;
  // Chat ids with a room, in order.
  std::vector<std::string> chats() const;
  // Asks every open room to probe its connection now (ProbeSync).
  void probe_rooms();
  // Whether the chat's durable outbox writes have failed and batches wait in memory.
  bool storage_failed(std::string_view chat_id) const;
  // The chat's sync view, or none for a chat the rooms do not know.
  std::optional<dochost::ChatSyncView> view(std::string_view chat_id) const;
  // How many chats hold a slot (admitted or being torn down).
  std::size_t admitted() const;
  // Starts a checkpoint of the chat's room for "threshold" (carried into the success log) when
  // its rows have grown past the checkpoint threshold (checkpoints.h), unless the rooms stop,
  // the chat has no room or an attempt for it is in flight. Returns at once.
  void checkpoint_if_due(std::string_view chat_id);
  // Uploads the chat's transcript summary as its room's tail (PUT …/tail) unless the rooms stop
  // or the chat is not theirs. One upload per chat at a time, so an older summary never lands
  // after a newer one: a summary handed over meanwhile waits for it, and a later one replaces
  // a waiting one. Returns at once.
  void upload_tail(std::string_view chat_id, std::string summary);

  // Stops every room and waits for their tasks.
  boost::asio::awaitable<void> stop();

  struct Chat;

 private:
  void start_loop();
  boost::asio::awaitable<void> admission_loop();
  boost::asio::awaitable<void> tick();
  // The open chats a tick observed; what it reads of the documents store; its candidates.
  struct Observed;
  struct StoreView;
  struct Candidates;
  // The tick's steps, in order. Observes the open chats; ends the records of closed documents.
  Observed observe_open_chats();
  // Ends the wake jobs of settled rooms; answers the chats whose wake is still owed.
  boost::asio::awaitable<std::set<std::string, std::less<>>> finish_settled_wakes(
      const std::vector<std::shared_ptr<Chat>>& live);
  // Reads the store view on the blocking pool.
  boost::asio::awaitable<StoreView> read_store_view(const std::vector<std::shared_ptr<Chat>>& live,
                                                    std::vector<std::string> admitted_ids,
                                                    bool with_page);
  // Admitted chats act on their wake jobs; the candidate cursor moves on.
  void act_on_view(const std::vector<std::shared_ptr<Chat>>& live, const StoreView& view);
  // The tick's second half: the candidates, the teardown pass and the admissions, from the
  // open chats observed and the store view read.
  boost::asio::awaitable<void> admit_from_view(const std::vector<std::shared_ptr<Chat>>& live,
                                               const StoreView& view, bool storage_failure_left,
                                               const std::set<std::string, std::less<>>& owed_wakes,
                                               std::int64_t now);
  // Its steps: the candidates, waiting open chats first.
  Candidates list_candidates(const std::vector<std::shared_ptr<Chat>>& live, const StoreView& view);
  // Whether a chat that is not open may take a room; a wake it leaves nothing to sync for is
  // added to `ended_wakes`.
  bool closed_candidate_eligible(
      const std::string& id, const StoreView& view,
      std::vector<std::pair<std::string, std::int64_t>>& ended_wakes) const;
  // The teardown pass: admitted rooms idle long enough close.
  void close_idle_rooms(const std::vector<std::shared_ptr<Chat>>& live, const StoreView& view,
                        const std::set<std::string, std::less<>>& owed_wakes, std::int64_t now);
  // Capacity, preemption and the admissions of open candidates; answers the chats that are not
  // open and take a slot of this tick once opened.
  std::vector<std::string> admit_within_capacity(const std::vector<std::shared_ptr<Chat>>& live,
                                                 const Candidates& candidates,
                                                 const StoreView& view, bool storage_failure_left,
                                                 std::int64_t now);
  // Opens a chat with durable work and admits it at once.
  boost::asio::awaitable<void> open_for_durable_work(std::string id, const StoreView& view);
  void start_teardown(const std::shared_ptr<Chat>& c);
  boost::asio::awaitable<void> teardown(std::shared_ptr<Chat> c);
  boost::asio::awaitable<void> close_room(std::shared_ptr<Chat> c);
  void admit(const std::shared_ptr<Chat>& c);
  boost::asio::awaitable<void> join(std::shared_ptr<Chat> chat);
  boost::asio::awaitable<void> hand_over(std::shared_ptr<Chat> chat);
  std::int64_t now() const;
  RoomAddress address(const std::string& chat_id) const;
  bool hosted_here(const std::string& chat_id) const;
  void start_checkpoint(const std::shared_ptr<Chat>& c, std::string reason);
  boost::asio::awaitable<void> checkpoint_attempt(std::shared_ptr<Chat> c, std::uint64_t seq,
                                                  std::string reason);
  boost::asio::awaitable<void> tail_upload(std::shared_ptr<Chat> c, std::string summary);
  void room_event(const std::shared_ptr<Chat>& c, sync::chat_room::RoomEvent::Kind kind);
  boost::asio::awaitable<bool> pause(std::shared_ptr<Chat> c,
                                     std::weak_ptr<sync::chat_room::ChatRoom> joined,
                                     std::chrono::milliseconds length);
  boost::asio::awaitable<void> bootstrap_watch(std::shared_ptr<Chat> c,
                                               std::weak_ptr<sync::chat_room::ChatRoom> joined);
  boost::asio::awaitable<void> durable_rejection_watch(
      std::shared_ptr<Chat> c, std::weak_ptr<sync::chat_room::ChatRoom> joined);
  boost::asio::awaitable<void> leave_on_sign_out(std::shared_ptr<Chat> c,
                                                 std::weak_ptr<sync::chat_room::ChatRoom> joined,
                                                 ChangeWait next_change);

  const boost::asio::any_io_executor executor_;
  const ChatSyncSettings settings_;
  util::TaskTracker tasks_;
  std::map<std::string, std::shared_ptr<Chat>, std::less<>> chats_;
  AdmissionLoop loop_;
  std::string candidate_cursor_;
  std::uint64_t local_stamps_ = 0;
  bool loop_started_ = false;
  bool stopping_ = false;
};

}  // namespace rovedizi::chat_sync
