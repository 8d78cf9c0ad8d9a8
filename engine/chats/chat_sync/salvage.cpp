/*
 * Restores messages to a chat whose live document is empty, working from snapshots kept in the
 * store. The long-running coroutine picks start-up candidates, salvages them one at a time, turns
 * failures into stored jobs and then loops over those jobs. Each salvage first decides from the
 * store alone whether there is anything to copy, then opens the document, waits for its room and
 * checks emptiness again under locks before appending. The host is held weakly and locked only for
 * short blocks, so the waits here do not keep it alive, while the store is held by shared pointer.
 */
#include "engine/chats/chat_sync/salvage.h"

#include <optional>
#include <system_error>
#include "engine/chats/dochost/host_error.h"

#include <spdlog/spdlog.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "chat_doc/meta.h"
#include "chat_doc/transcript_read.h"
#include "chat_doc/transcript_write.h"
#include "engine/chats/dochost/doc_host.h"
#include "engine/chats/journal/journal_paths.h"
#include "util/blocking.h"

namespace rovedizi::chat_sync {

namespace asio = boost::asio;

namespace {

constexpr auto kConvergencePoll = std::chrono::milliseconds(50);

using Messages = std::vector<chat_doc::SessionMessageEntry>;

using store::text_of;

using store::bytes_of;

using Case = MigrationError::Case;

std::unexpected<MigrationError> salvage_failed(Case which, MigrationError::Cause cause = {}) {
  return std::unexpected(MigrationError::of(which, std::move(cause)));
}

// A scratch document holding `snapshot` and then each of `updates`; its transcript.
std::expected<Messages, MigrationError> transcript_of(
    std::string_view snapshot, const std::vector<store::OutboxEntry>& updates) {
  // The snapshot goes in first and the updates follow in outbox order. One unreadable entry fails
  // the whole call, so a partial transcript is not mistaken for the full one.
  auto scratch = std::make_shared<chat_doc::ChatDoc>();
  if (auto imported = chat_doc::schema::import_with_origin(*scratch, snapshot, ""); !imported) {
    return salvage_failed(Case::ScratchUnread, std::move(imported.error()));
  }
  for (const auto& u : updates) {
    auto imported = chat_doc::schema::import_with_origin(*scratch, text_of(u.bytes), "");
    if (!imported) return salvage_failed(Case::ScratchUnread, std::move(imported.error()));
  }
  auto messages = chat_doc::schema::read_messages(*scratch);
  if (!messages) return salvage_failed(Case::TranscriptUnread, std::move(messages.error()));
  return std::move(*messages);
}

// What the stored documents say: the source's bytes and transcript when there is something to
// salvage (none when the chat's own document, with its pending outbox, already holds messages,
// or there is no source), and whether a rollback copy exists.
struct Source {
  // Kept next to the parsed messages because the raw bytes are what gets saved as the rollback
  // copy when there is none yet.
  std::string bytes;
  Messages messages;
  bool rollback_exists = false;
};

// Blocking store work, so it must run on the pool. An error means the question could not be
// answered, an empty optional means nothing to do, and a returned Source has at least one message.
std::expected<std::optional<Source>, MigrationError> find_source(store::DocsStore& store,
                                                                 const std::string& chat_id,
                                                                 bool edge) {
  auto row = store.load_snapshot_with_cursor(chat_id);
  if (!row) return salvage_failed(Case::StoreUnread, std::move(row.error()));
  const bool earlier = *row && (*row)->epoch < dochost::kChatSyncEpoch;
  // An earlier-generation row under edge sync skips this check, because that snapshot is itself a
  // possible source and its messages do not show that the current lineage has any. In the other
  // cases the pending outbox counts too: an empty snapshot with one unsent message still means
  // nothing to salvage.
  if (*row && !(earlier && edge)) {
    auto outbox = store.load_outbox(chat_id);
    if (!outbox) return salvage_failed(Case::StoreUnread, std::move(outbox.error()));
    auto own = transcript_of(text_of((*row)->bytes), *outbox);
    if (!own) return std::unexpected(own.error());
    if (!own->empty()) return std::nullopt;
  }
  Source source;
  auto rollback = store.load_snapshot(rollback_key(chat_id));
  if (!rollback) return salvage_failed(Case::StoreUnread, std::move(rollback.error()));
  // The rollback copy wins over the chat's own snapshot, which serves only while it is of the
  // earlier generation.
  if (*rollback) {
    source.bytes = std::string(text_of(**rollback));
    source.rollback_exists = true;
  } else if (*row && earlier) {
    source.bytes = std::string(text_of((*row)->bytes));
  } else {
    return std::nullopt;
  }
  auto messages = transcript_of(source.bytes, {});
  if (!messages) return std::unexpected(messages.error());
  if (messages->empty()) return std::nullopt;
  source.messages = std::move(*messages);
  return source;
}

// A missing callback, view or room counts as not settled, so the caller goes on polling until its
// deadline instead of copying too early.
bool room_settled(const dochost::OpenChatDoc& entry) {
  if (!entry.sync_view) return false;
  auto view = entry.sync_view();
  return view && view->room && view->settled;
}

}  // namespace

std::vector<std::string> salvage_candidates(const std::vector<MigrationRow>& rows,
                                            std::string_view device_id,
                                            const std::filesystem::path& journals) {
  std::vector<std::string> out;
  for (const auto& row : rows) {
    // A row without a room generation, or at 1, is passed over; 2 is the first value that
    // qualifies.
    if (row.device_id != device_id || !row.room_gen || *row.room_gen < 2) continue;
    std::error_code ec;
    const auto size =
        std::filesystem::file_size(run_journal::journal_path(journals, row.chat_id), ec);
    // The error code must be tested as well as the size: on failure file_size returns the largest
    // unsigned value, so a missing journal would pass a bare size > 0.
    if (!ec && size > 0) out.push_back(row.chat_id);
  }
  return out;
}

asio::awaitable<std::expected<void, MigrationError>> salvage_transcript(
    std::weak_ptr<dochost::DocHost> weak, std::string chat_id,
    std::chrono::milliseconds convergence) {
  std::shared_ptr<store::DocsStore> store;
  bool edge = false;
  {
    // The strong reference ends with this block, before the first suspension; the later step locks
    // the weak pointer again and fails if the host has gone meanwhile.
    auto host = weak.lock();
    if (!host) co_return salvage_failed(Case::HostGone);
    store = host->store();
    edge = host->edge_sync() != nullptr;
  }
  auto find = [store, chat_id, edge] { return find_source(*store, chat_id, edge); };
  auto found = co_await util::run_blocking(find);
  if (!found) co_return std::unexpected(std::move(found.error()));
  if (!*found) co_return std::expected<void, MigrationError>{};
  Source source = std::move(**found);

  // Starts out as an error so that it can be declared outside the block that locks the host; the
  // awaited result replaces it.
  dochost::HostResult<dochost::OpenChatDocPtr> opened = std::unexpected(engine::EngineError::from(
      dochost::HostError{dochost::HostError::Case::DocumentHostGone, {}}));
  {
    auto host = weak.lock();
    if (!host) co_return salvage_failed(Case::HostGone);
    auto opening = host->get_chat_doc(chat_id);
    // Dropped before the await, so this frame does not hold the host while the document opens.
    host.reset();
    opened = co_await std::move(opening);
  }
  if (!opened) co_return salvage_failed(Case::ChatUnopened, std::move(opened.error()));
  dochost::OpenChatDocPtr entry = std::move(*opened);

  // History the room holds comes first: nothing is copied before the room has caught up.
  if (edge) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const auto deadline = std::chrono::steady_clock::now() + convergence;
    // The room is tested before the clock, so one already settled passes even with a zero wait.
    // With a wait of 120 ms the tests fall at about 0, 50, 100 and 150 ms, and the last one fails.
    while (!room_settled(*entry)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        co_return salvage_failed(Case::NotConverged);
      }
      timer.expires_after(kConvergencePoll);
      co_await timer.async_wait(asio::use_awaitable);
    }
  }

  auto live = chat_doc::schema::read_messages(*entry->doc);
  if (!live) co_return salvage_failed(Case::TranscriptUnread, std::move(live.error()));
  // Messages that arrived while the room caught up make the copy needless, so this counts as
  // success.
  if (!live->empty()) co_return std::expected<void, MigrationError>{};
  // Done before the live document is touched. The source was then the chat's own earlier snapshot,
  // and the rollback key keeps those bytes apart from whatever is later saved under the chat id.
  if (!source.rollback_exists) {
    auto keep = [store, chat_id, bytes = source.bytes] {
      (void)store->save_snapshot(rollback_key(chat_id), bytes_of(bytes));
    };
    co_await util::run_blocking(keep);
  }

  // The queue lock and then the import lock from the last emptiness check to the last append:
  // neither a queue change nor a room row lands in between.
  util::AsyncMutex::Guard queue = co_await entry->queue_lock.lock();
  // No co_await may be added below this line, as it would suspend with the document's write lock
  // held.
  std::lock_guard import(entry->doc->write_lock());
  // Read again because saving the copy and waiting for the queue lock both suspend, and messages
  // may have arrived since the first check. Here they mean failure rather than success, so the
  // chat is left to another try.
  live = chat_doc::schema::read_messages(*entry->doc);
  if (entry->doc.use_count() > 1 || !live || !live->empty()) {
    co_return salvage_failed(Case::GainedEntries);
  }
  for (const auto& message : source.messages) {
    if (auto appended = chat_doc::schema::append_message(*entry->doc, message); !appended) {
      co_return salvage_failed(Case::MessageUnwritten, std::move(appended.error()));
    }
  }
  spdlog::info("transcript salvaged into chat2 lineage chat={} messages={}", chat_id,
               source.messages.size());
  co_return std::expected<void, MigrationError>{};
}

asio::awaitable<void> run_transcript_salvage(std::weak_ptr<dochost::DocHost> weak,
                                             std::filesystem::path journals) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  timer.expires_after(kSalvageDelay);
  co_await timer.async_wait(asio::use_awaitable);
  std::vector<MigrationRow> rows;
  std::string device_id;
  std::shared_ptr<store::DocsStore> store;
  {
    auto host = weak.lock();
    // Leaving here also skips the retry loop below, so stored jobs wait for a later run of this
    // coroutine.
    if (!host || !host->has_registry_replica()) co_return;
    store = host->store();
    rows = host->chat_rows();
    device_id = host->device_id();
  }
  // The journals are looked at on the blocking pool.
  auto scan = [rows = std::move(rows), device_id, journals] {
    return salvage_candidates(rows, device_id, journals);
  };
  const std::vector<std::string> candidates = co_await util::run_blocking(scan);
  for (const auto& id : candidates) {
    auto salvaging = salvage_transcript(weak, id);
    // Chats go strictly one after another. Each may wait the full 90 s for its room, so ten that
    // do not settle hold back the retry loop by about 15 minutes.
    auto salvaged = co_await std::move(salvaging);
    if (salvaged) continue;
    auto enqueue = [store, id] { (void)store->enqueue_job(id, kRecoveryJob); };
    co_await util::run_blocking(enqueue);
    spdlog::warn("transcript salvage failed chat={} error={}", id, to_string(salvaged.error()));
  }
  // Lives only in this coroutine, so each run begins with the first job. With jobs for chats a and
  // c the periods go a, c, nothing (the cursor is cleared), then a again.
  std::string cursor;
  for (;;) {
    timer.expires_after(kRecoveryPeriod);
    co_await timer.async_wait(asio::use_awaitable);
    auto next = [store,
                 cursor]() -> std::optional<std::pair<std::string, std::optional<std::int64_t>>> {
      auto page = store->list_jobs(kRecoveryJob, cursor, 1);
      // A failed listing is handled like the end of the list: the next period starts from the
      // beginning.
      if (!page || page->empty()) return std::nullopt;
      // Read before the salvage begins, so the completion below names the job as it stood before
      // the try.
      auto version = store->job_version(page->front(), kRecoveryJob);
      return std::pair{page->front(), version ? *version : std::nullopt};
    };
    auto job = co_await util::run_blocking(next);
    if (!job) {
      cursor.clear();
      continue;
    }
    // Moved on whatever the outcome, so a chat that keeps failing does not block the jobs behind
    // it.
    cursor = job->first;
    auto salvaging = salvage_transcript(weak, job->first);
    auto salvaged = co_await std::move(salvaging);
    // Without a known version the job is left in place even after a success; a later pass then
    // finds nothing to copy and can complete it.
    if (salvaged && job->second) {
      auto complete = [store, id = job->first, version = *job->second] {
        (void)store->complete_job(id, kRecoveryJob, version);
      };
      co_await util::run_blocking(complete);
    }
  }
}

}  // namespace rovedizi::chat_sync
