/*
 * Moves a chat from s2 to its room in a fixed order: copy the transcript, upload it as a
 * checkpoint, recheck the live document, switch the stored snapshot, then flip the registry row.
 * The quiet watcher starts this seed through the host, while the sweep and the cutover task find
 * chats that still need arming, opening or dropping. They coordinate through the open entry: its
 * `flipped` flag says the chat has moved on, and the use count of its `doc` tells whether anyone
 * besides the entry holds the document. Weak handles are locked again after each wait, since the
 * host or entry may have gone meanwhile.
 */
#include "engine/chats/chat_sync/migration.h"

#include <spdlog/spdlog.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat_doc/meta.h"
#include "chat_doc/session_command.h"
#include "chat_doc/transcript_copy.h"
#include "engine/chats/chat_sync/edge_requests.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/dochost/edge_http.h"
#include "sync/budget/sync_budget.h"
#include "util/blocking.h"
#include "util/http/client.h"
#include "util/http/status.h"
#include "util/time.h"

namespace rovedizi::chat_sync {

namespace asio = boost::asio;

namespace {

constexpr std::uint32_t kQuietAfter = 3;  // unchanged reads beyond which a document is quiet

using store::bytes_of;

using Case = MigrationError::Case;

std::unexpected<MigrationError> failed(Case which, MigrationError::Cause cause = {}) {
  return std::unexpected(MigrationError::of(which, std::move(cause)));
}

}  // namespace

// The first read has nothing to compare with, so it counts as a change and only records the
// version.
bool QuietCounter::observe(std::string version) {
  if (!last_ || *last_ != version) {
    last_ = std::move(version);
    unchanged_ = 0;
    return false;
  }
  // The count is raised before a strict comparison: reads A, A, A, A, A give 0, 1, 2, 3, 4, so the
  // fifth read is the first to answer true. At one read per 500 ms that is about 2.5 s after the
  // watcher starts. A different version on any read starts the count over.
  return ++unchanged_ > kQuietAfter;
}

std::optional<std::string> pick_sweep_chat(
    const std::vector<MigrationRow>& rows, std::string_view device_id,
    const std::unordered_map<std::string, std::int64_t>& attempts, std::int64_t now_ms) {
  for (const auto& row : rows) {
    if (row.device_id != device_id) continue;
    // A row without a generation counts as not yet migrated and stays eligible.
    if (row.room_gen && *row.room_gen >= 2) continue;
    // The limit is inclusive: a chat tried exactly 600,000 ms ago is still skipped, and one tried
    // 600,001 ms ago can be picked. Skipping moves on to the next row, so one recently tried chat
    // does not hold up the others.
    if (auto it = attempts.find(row.chat_id);
        it != attempts.end() && now_ms - it->second <= kSweepRetryMs) {
      continue;
    }
    return row.chat_id;
  }
  return std::nullopt;
}

// Holds the host and the entry weakly while it sleeps, so waiting for quiet keeps neither alive
// and does not raise the document's use count.
asio::awaitable<void> await_quiet_then_seed(std::weak_ptr<dochost::DocHost> weak,
                                            std::string chat_id,
                                            std::weak_ptr<dochost::OpenChatDoc> weak_entry) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  QuietCounter quiet;
  for (;;) {
    timer.expires_after(kQuietCheck);
    co_await timer.async_wait(asio::use_awaitable);
    auto host = weak.lock();
    if (!host) co_return;
    auto entry = weak_entry.lock();
    if (!entry || entry->flipped.load()) {
      host->seed_watch_ended(chat_id);
      co_return;
    }
    if (!quiet.observe(entry->doc->document().version().encode())) continue;
    // From here the seed task gets a strong reference to the document itself, so the copy can be
    // made even if the entry is dropped first.
    chat_doc::ChatDocPtr doc = entry->doc;
    entry.reset();
    host->spawn_seed_task(chat_id, std::move(doc));
    host->seed_watch_ended(chat_id);
    co_return;
  }
}

// An empty list means the commands were read and none is pending; callers must keep that apart
// from no value, which means they could not be read.
std::optional<std::vector<std::string>> pending_command_ids(chat_doc::ChatDoc& doc) {
  auto commands = chat_doc::schema::read_commands(doc);
  if (!commands) return std::nullopt;
  std::vector<std::string> ids;
  for (const auto& c : *commands) {
    if (c.status == chat_doc::SessionCommandStatus::Pending) ids.push_back(c.id);
  }
  return ids;
}

// An empty list is held trivially, so a chat with no pending commands passes.
bool ledger_holds_all(store::DocsStore& store, const std::vector<std::string>& ids) {
  for (const auto& id : ids) {
    auto processed = store.command_processed(id);
    if (!processed || !*processed) return false;
  }
  return true;
}

namespace {

// The seed's steps; the caller logs the outcome.
asio::awaitable<std::expected<void, MigrationError>> seed_steps(
    std::weak_ptr<dochost::DocHost> weak, const std::string& chat_id, chat_doc::ChatDocPtr doc) {
  // The s2 document's version now, and a fresh document holding a copy of its transcript.
  const std::string start = doc->document().version().encode();
  auto copy = chat_doc::parts::copy_transcript(*doc);
  if (!copy) co_return failed(Case::TranscriptUncopied, std::move(copy.error()));
  if (!copy->sidecars.empty()) {
    spdlog::info("chat2 seed: sidecar parked; outputs stay local chat={} outputs={}", chat_id,
                 copy->sidecars.size());
  }
  // Gives up the seed's own reference. The later check reads a use count above 1 as someone else
  // holding the document, so keeping this one would make the seed block itself.
  doc.reset();
  auto snapshot = chat_doc::schema::export_snapshot(*copy->document);
  if (!snapshot) co_return failed(Case::SeedUnexported, std::move(snapshot.error()));
  const std::string seed_version = copy->document->document().version().encode();
  copy->document.reset();

  dochost::EdgeTokens tokens;
  std::string edge_base;
  {
    // The host is locked only long enough to copy the tokens and base address, so the token
    // request and upload do not keep it alive.
    auto host = weak.lock();
    if (!host || !host->edge_sync()) co_return failed(Case::NoEdge);
    tokens = host->edge_sync()->tokens;
    edge_base = host->edge_sync()->edge_base;
  }
  auto asking = dochost::edge_token(std::move(tokens));
  auto token = co_await std::move(asking);
  if (!token) {
    if (token.error().kind == sync::ChatClientError::Kind::Auth)
      co_return failed(Case::SignedOut, std::move(token.error()));
    co_return failed(Case::NoToken, std::move(token.error()));
  }
  auto request = checkpoint_request(edge_base, chat_id, 0, *snapshot, seed_version);
  request.headers.emplace_back("authorization", "Bearer " + *token);
  // Kept apart because the request is moved into the send, and the failure report needs the
  // address afterwards.
  const std::string url = request.url;
  // The whole transcript in one request: a bulk transfer.
  auto admitting = sync::budget::SyncBudget::global().admit_http(true);
  auto admission = co_await std::move(admitting);  // held until the reply
  if (!admission)
    co_return failed(Case::NotAdmitted, sync::ChatClientError::not_admitted(admission.error()));
  dochost::limit_edge_request(request);
  util::http::Options options;
  auto sending = util::http::send(std::move(request), std::move(options));
  auto sent = co_await std::move(sending);
  // Releases the admission as soon as the reply is in, so the checks and store writes below do not
  // keep occupying the sync budget.
  admission = sync::budget::Admitted{};
  if (!sent)
    co_return failed(Case::CheckpointUnsent, dochost::edge_failure(std::move(sent.error()), url));
  // Only 200 to 299 counts as accepted. Any other status, such as 409, ends the seed before the
  // local snapshot or row is touched, and is carried in the error.
  if (sent->status < 200 || sent->status > 299) {
    MigrationError refused = MigrationError::of(Case::CheckpointRefused);
    refused.status = sent->status;
    co_return std::unexpected(std::move(refused));
  }

  // The checks that keep a chat in use on s2, on what the open document holds now. Pending
  // commands are confirmed against the processed ledger on the blocking pool; the holder and
  // version checks run after it, on the engine thread.
  std::shared_ptr<store::DocsStore> store;
  // Starts as an empty list, not as no value: a chat hosted elsewhere keeps it and passes the
  // ledger check, while no value can only come from a failed read of the commands.
  std::optional<std::vector<std::string>> pending = std::vector<std::string>{};
  bool open = false;
  {
    auto host = weak.lock();
    if (!host) co_return failed(Case::HostGone);
    store = host->store();
    if (auto entry = host->find_open_doc(chat_id)) {
      open = true;
      if (host->chat_hosted_here(chat_id)) pending = pending_command_ids(*entry->doc);
    }
  }
  if (open) {
    if (!pending) co_return failed(Case::ChatActive);
    auto unconfirmed = [store, ids = std::move(*pending)] {
      return !ledger_holds_all(*store, ids);
    };
    const bool waiting_command = co_await util::run_blocking(unconfirmed);
    auto host = weak.lock();
    if (!host) co_return failed(Case::HostGone);
    // Looked up again because the document may have been closed or reopened during the ledger
    // check. If it is no longer open, there is no holder or live version to test.
    auto entry = host->find_open_doc(chat_id);
    if (entry) {
      if (waiting_command || entry->doc.use_count() > 1) {
        co_return failed(Case::ChatActive);
      }
      // The uploaded transcript was copied at `start`. An edit made since then is not in it, so
      // flipping now would leave that edit behind in the s2 document.
      if (entry->doc->document().version().encode() != start) {
        co_return failed(Case::DocAdvanced);
      }
    }
  }

  // The rollback copy (an existing one is kept; its errors are ignored), then the seed as the
  // chat's stored snapshot.
  auto switch_local = [store, chat_id,
                       seed = std::move(*snapshot)]() -> std::expected<void, MigrationError> {
    const std::string key = rollback_key(chat_id);
    // Copies only when the lookup succeeded and found nothing. On a retry after an earlier save,
    // the chat's own snapshot may already be the seed, and overwriting the rollback copy with it
    // would lose the s2 state.
    if (auto kept = store->load_snapshot(key); kept && !kept->has_value()) {
      if (auto own = store->load_snapshot(chat_id); own && own->has_value()) {
        (void)store->save_snapshot(key, **own);
      }
    }
    auto saved =
        store->save_snapshot_with_cursor(chat_id, bytes_of(seed), 0, dochost::kChatSyncEpoch);
    if (!saved) return failed(Case::SeedUnsaved, std::move(saved.error()));
    return {};
  };
  auto switched = co_await util::run_blocking(switch_local);
  if (!switched) co_return switched;

  auto host = weak.lock();
  if (!host) co_return failed(Case::HostGone);
  if (!host->has_registry_replica()) co_return failed(Case::NoRegistryReplica);
  // The row is flipped only after the seed is stored, so a failed save never leaves this seed's
  // chat announced at roomGen 2.
  if (!host->flip_room_gen(chat_id)) co_return failed(Case::RowVanished);
  bool removed = false;
  if (auto entry = host->find_open_doc(chat_id)) {
    // Set even when the document is still held: the watcher and the sweep read the flag and leave
    // the chat alone. A held entry stays open here, and the cutover task can drop it on a later
    // pass once it is released.
    entry->flipped.store(true);
    removed = entry->doc.use_count() == 1;
    if (removed) host->forget_open_doc(chat_id);
  }
  spdlog::info("chat2 seed complete chat={} removed={}", chat_id, removed);
  co_return std::expected<void, MigrationError>{};
}

}  // namespace

asio::awaitable<std::expected<void, MigrationError>> seed_chat_sync_room(
    std::weak_ptr<dochost::DocHost> weak, std::string chat_id, chat_doc::ChatDocPtr doc) {
  // `seed_steps` takes the chat id by reference, which stays valid because this coroutine's frame
  // owns the string and awaits the steps to their end.
  auto seeding = seed_steps(weak, chat_id, std::move(doc));
  auto outcome = co_await std::move(seeding);
  // Reported on success and failure alike, before the outcome is logged, as long as the host still
  // exists.
  if (auto host = weak.lock()) host->seed_ended(chat_id);
  if (outcome) {
    spdlog::info("chat2 seeded; registry flipped to roomGen 2 chat={}", chat_id);
  } else {
    spdlog::warn("chat2 seed failed; chat stays on s2 (retries next open) chat={} error={}",
                 chat_id, to_string(outcome.error()));
  }
  co_return outcome;
}

asio::awaitable<std::expected<SyncWorkOpen, MigrationError>> open_for_sync_work(
    std::weak_ptr<dochost::DocHost> weak, std::string chat_id) {
  auto host = weak.lock();
  if (!host || host->closing()) co_return failed(Case::HostClosing);
  auto opening = host->open_chat_doc(chat_id);
  // Released while the document opens so that the wait does not keep the host alive; the host is
  // then locked and checked for closing a second time.
  host.reset();
  auto opened = co_await std::move(opening);
  if (!opened) co_return failed(Case::ChatUnopened, std::move(opened.error()));
  host = weak.lock();
  if (!host || host->closing()) co_return failed(Case::HostClosing);
  const dochost::OpenChatDocPtr& entry = *opened;
  if (entry->sync_state) co_return SyncWorkOpen::chat_sync;
  // Hosted here, its seed is armed, as the cutover reopen arms a held document's; a flipped
  // one's watcher ends at its first look.
  if (host->chat_hosted_here(chat_id)) {
    host->arm_chat_sync_seed(entry);
    co_return SyncWorkOpen::seed_armed;
  }
  // The document keeps the generation it opened with; the row says where the chat is now. A
  // chat already on chat sync still owes its room the wake once its document reopens there.
  const std::uint32_t gen = host->registry_gen(chat_id).value_or(1);
  if (gen >= 2 || entry->flipped.load()) co_return SyncWorkOpen::moved_elsewhere;
  co_return SyncWorkOpen::hosted_elsewhere;
}

// Each wake rescans all the rows, so the work does not depend on knowing which row changed. The
// task ends when the change wait answers false or the host is gone or closing.
asio::awaitable<void> reopen_after_cutover(std::weak_ptr<dochost::DocHost> weak,
                                           ChangeWait changed) {
  for (;;) {
    auto waiting = changed();
    const bool more = co_await std::move(waiting);
    if (!more) co_return;
    std::vector<std::string> reopen;
    {
      auto host = weak.lock();
      if (!host || host->closing()) co_return;
      std::vector<dochost::OpenChatDocPtr> warm;
      for (const auto& row : host->chat_rows()) {
        if (!row.room_gen || *row.room_gen < 2) continue;
        auto entry = host->find_open_doc(row.chat_id);
        if (!entry || entry->room_gen >= 2) continue;
        // Dropping a document in use would leave its holder on a handle the host no longer tracks,
        // so held ones are set aside for arming instead.
        if (entry->doc.use_count() > 1) {
          warm.push_back(std::move(entry));
          continue;
        }
        // Marked before it is forgotten, so code still holding the entry can see that the chat has
        // moved.
        entry->flipped.store(true);
        host->forget_open_doc(row.chat_id);
        spdlog::info(
            "s2 handle dropped on chat2 cutover; watchers resubscribe onto the new room chat={}",
            row.chat_id);
        reopen.push_back(row.chat_id);
      }
      for (const auto& entry : warm) {
        if (host->chat_hosted_here(entry->chat_id)) host->arm_chat_sync_seed(entry);
      }
      // Documents of chats hosted elsewhere are dropped as well, but only chats hosted here are
      // reopened.
      std::erase_if(reopen, [&](const std::string& id) { return !host->chat_hosted_here(id); });
    }
    // The host is locked afresh for each chat, and a failed open is logged without stopping the
    // rest.
    for (const auto& id : reopen) {
      auto host = weak.lock();
      if (!host) co_return;
      auto opening = host->get_chat_doc(id);
      host.reset();
      auto opened = co_await std::move(opening);
      if (opened) {
        spdlog::info("reopened as chat2 after cutover drop (host, pending work possible) chat={}",
                     id);
      } else {
        spdlog::warn("chat2 reopen after cutover drop failed chat={} error={}", id,
                     engine::to_string(opened.error()));
      }
    }
  }
}

asio::awaitable<void> sweep_s2_migration(std::weak_ptr<dochost::DocHost> weak) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  std::unordered_map<std::string, std::int64_t> attempts;
  for (;;) {
    timer.expires_after(kSweepPeriod);
    co_await timer.async_wait(asio::use_awaitable);
    auto host = weak.lock();
    if (!host || !host->edge_sync()) co_return;
    // Unlike missing edge sync, which ends the sweep, a missing registry replica only skips this
    // round.
    if (!host->has_registry_replica()) continue;
    const std::int64_t now = util::now_unix_ms();
    auto picked = pick_sweep_chat(host->chat_rows(), host->device_id(), attempts, now);
    if (!picked) continue;
    // Recorded before the outcome is known, so a failed open or an already flipped document also
    // waits out the retry time and the next round can pick another chat. The map lives in this
    // task, so a restarted sweep begins with no attempts.
    attempts[*picked] = now;
    if (auto entry = host->find_open_doc(*picked)) {
      if (entry->room_gen <= 1 && !entry->flipped.load()) {
        spdlog::debug("migration sweep: arming seed on warm s2 chat chat={}", *picked);
        host->arm_chat_sync_seed(entry);
      }
      continue;
    }
    spdlog::debug("migration sweep: opening cold s2 chat to seed chat={}", *picked);
    auto opening = host->get_chat_doc(*picked);
    host.reset();
    auto opened = co_await std::move(opening);
    if (!opened) {
      spdlog::warn("migration sweep open failed chat={} error={}", *picked,
                   engine::to_string(opened.error()));
    }
  }
}

}  // namespace rovedizi::chat_sync
