/*
 * Carries a room client's requests to the chat's outbox, document and cursor. Outbox and import
 * work runs on the blocking pool in lambdas that own copies or shared pointers and do not touch
 * the sink itself; the coroutine then resumes and turns the result into a status or a cursor move.
 * Rows and checkpoints treat failure differently: a row that cannot be imported is passed over,
 * whereas a failed checkpoint is reported and leaves the cursor alone. The cursor must move only
 * after the import's outcome is known.
 */
#include "engine/chats/chat_sync/sink.h"

#include <spdlog/spdlog.h>

#include <set>

#include "crdt/version.h"
#include "util/blocking.h"

namespace rovedizi::chat_sync {

namespace asio = boost::asio;
using sync::chat_room::PendingBatches;
using sync::chat_room::Status;

namespace {

std::unexpected<util::KeptError> failed(SinkError::Case which, SinkError::Cause cause = {}) {
  return std::unexpected(util::KeptError(SinkError{which, std::move(cause)}));
}

std::unexpected<util::KeptError> store_failed(store::DocsStoreError error) {
  return failed(SinkError::Case::Store, std::move(error));
}

}  // namespace

// Each case looks only for the cause type that belongs to it. A cause of another type gives an
// empty text, or just the prefix for a checkpoint import, instead of throwing.
std::string to_string(const SinkError& error) {
  using Case = SinkError::Case;
  switch (error.which) {
    case Case::Store:
      if (const auto* cause = std::get_if<store::DocsStoreError>(&error.cause))
        return cause->message();
      return {};
    case Case::Outbox:
      if (const auto* cause = std::get_if<dochost::HostError>(&error.cause))
        return to_string(*cause);
      return {};
    case Case::Evicted:
      return "doc evicted";
    case Case::CheckpointImport: {
      const auto* cause = std::get_if<crdt::CrdtError>(&error.cause);
      return "checkpoint import: " + (cause ? cause->message() : std::string());
    }
    case Case::CheckpointMissingDeps:
      return "checkpoint is missing causal dependencies";
  }
  return {};
}

// The sync state is taken from the entry once, here, so it must be set on the entry before the
// sink is built; one assigned later would not be seen.
ChatSyncSink::ChatSyncSink(const dochost::OpenChatDocPtr& entry,
                           std::shared_ptr<store::DocsStore> store,
                           std::shared_ptr<OutboxAppender> appender)
    : chat_id_(entry->chat_id),
      entry_(entry),
      sync_(entry->sync_state),
      store_(std::move(store)),
      appender_(std::move(appender)) {}

// Once the sync state is gone the answer is false, so the repair is not skipped on the word of a
// state that no longer exists.
bool ChatSyncSink::skip_cursor_repair() {
  auto sync = sync_.lock();
  return sync && sync->cursor_verified();
}

// Sets the cursor outright, so it can go back, for example from 5 to 2. The other cursor moves in
// this class only raise it: from 5, a raise to 3 leaves 5.
void ChatSyncSink::reset_synced_seq(std::uint64_t seq) {
  if (auto sync = sync_.lock()) sync->set_cursor(seq);
}

void ChatSyncSink::advance_synced_seq(std::uint64_t seq) {
  if (auto sync = sync_.lock()) sync->raise_cursor(seq, true);
}

asio::awaitable<PendingBatches> ChatSyncSink::pending_batches() {
  // Members are copied to locals so that the pool job captures those and not the sink; the other
  // store operations below do the same.
  auto store = store_;
  auto id = chat_id_;
  auto read = [store, id]() -> PendingBatches {
    auto flagged = store->load_outbox_for_checkpoint(id);
    if (!flagged) return store_failed(std::move(flagged.error()));
    // Batches already flagged are gathered first, so they are neither listed nor marked a second
    // time.
    std::set<std::string> skip;
    for (const auto& e : *flagged) skip.insert(e.batch_id);
    auto all = store->load_outbox(id);
    if (!all) return store_failed(std::move(all.error()));
    std::vector<std::pair<std::string, std::string>> out;
    for (auto& e : *all) {
      if (skip.contains(e.batch_id)) continue;
      // A batch exactly at the cap still goes out as a row. With the cap at 1,044,480 bytes, one
      // of 1,044,481 is flagged on the first call, left out of the result, and found in the skip
      // set on the next.
      if (e.bytes.size() > sync::chat_room::kRowCap) {
        auto marked = store->mark_needs_checkpoint(id, e.batch_id);
        // A batch that cannot be flagged fails the whole listing, so the caller does not get a
        // list that silently lacks it.
        if (!marked) return store_failed(std::move(marked.error()));
        continue;
      }
      out.emplace_back(e.batch_id, std::string(store::text_of(e.bytes)));
    }
    return out;
  };
  auto reading = util::run_blocking(read);
  co_return co_await std::move(reading);
}

asio::awaitable<Status> ChatSyncSink::append_outbox(std::string batch_id, std::string bytes) {
  // A flush has already stored this batch (the hand-over flushes a burst before queuing it):
  // its row exists, so no trip to the pool is needed.
  if (appender_->take_written(batch_id)) co_return Status{};
  auto appender = appender_;
  // Goes through the appender and not straight to the store, which is why a failure here carries a
  // host error under the Outbox case.
  auto write = [appender, batch_id, bytes]() -> Status {
    auto appended = appender->append_now(batch_id, bytes);
    if (!appended) return failed(SinkError::Case::Outbox, std::move(appended.error()));
    return {};
  };
  auto writing = util::run_blocking(write);
  co_return co_await std::move(writing);
}

asio::awaitable<Status> ChatSyncSink::remove_batch(std::string batch_id) {
  auto store = store_;
  auto id = chat_id_;
  auto remove = [store, id, batch_id]() -> Status {
    auto removed = store->remove_outbox_batch(id, batch_id);
    if (!removed) return store_failed(std::move(removed.error()));
    return {};
  };
  auto removing = util::run_blocking(remove);
  co_return co_await std::move(removing);
}

// The whole list goes to the store in one call and one trip to the pool, unlike calling the single
// removal for each id.
asio::awaitable<Status> ChatSyncSink::remove_batches(std::vector<std::string> batch_ids) {
  auto store = store_;
  auto id = chat_id_;
  auto remove = [store, id, batch_ids = std::move(batch_ids)]() -> Status {
    auto removed = store->remove_outbox_batches(id, batch_ids);
    if (!removed) return store_failed(std::move(removed.error()));
    return {};
  };
  auto removing = util::run_blocking(remove);
  co_return co_await std::move(removing);
}

// From the next listing on, pending_batches leaves this batch out, since it reads the flagged ones
// first.
asio::awaitable<Status> ChatSyncSink::mark_needs_checkpoint(std::string batch_id) {
  auto store = store_;
  auto id = chat_id_;
  auto mark = [store, id, batch_id]() -> Status {
    auto marked = store->mark_needs_checkpoint(id, batch_id);
    if (!marked) return store_failed(std::move(marked.error()));
    return {};
  };
  auto marking = util::run_blocking(mark);
  co_return co_await std::move(marking);
}

// Answers true only when the row was parked for want of earlier changes. After eviction it answers
// false without importing or moving the cursor.
asio::awaitable<bool> ChatSyncSink::import(std::string bytes, std::uint64_t seq, bool replay) {
  auto entry = entry_.lock();
  if (!entry) co_return false;
  auto sync = sync_.lock();
  // The shared pointer captured by the pool job keeps the document alive for the import, whatever
  // happens to the entry. The sync state is locked separately and may be null even while the entry
  // exists.
  auto doc = entry->doc;
  const std::string chat = chat_id_;
  // The import takes the document's write lock on the pool, so a row never interleaves with
  // the host's other transcript writes.
  auto run = [doc, bytes = std::move(bytes), replay]() {
    std::lock_guard lock(doc->write_lock());
    // The origin is the only difference between replayed and live rows; the bytes and the cursor
    // handling are the same.
    return doc->document().import(bytes, replay ? dochost::kReplayOrigin : std::string_view{});
  };
  auto importing = util::run_blocking(run);
  auto imported = co_await std::move(importing);
  co_return settle(imported, seq, sync);
}

// Suppose the cursor is 0 and row 8 arrives before row 7, on which it depends: row 8 is parked,
// the answer is true and the cursor stays 0. Row 7 then moves it to 7, and row 8 sent again moves
// it to 8.
bool ChatSyncSink::settle(const std::expected<crdt::ImportStatus, crdt::CrdtError>& imported,
                          std::uint64_t seq, const std::shared_ptr<dochost::ChatSyncState>& sync) {
  if (!imported) {
    spdlog::warn("chat2 sink: row import failed; skipping row chat={} seq={} error={}", chat_id_,
                 seq, imported.error().message());
    // The cursor passes an unreadable row on purpose: staying behind it would leave the chat stuck
    // on bytes that cannot be imported.
    if (sync) sync->raise_cursor(seq, false);
    return false;
  }
  if (imported->has_pending()) {
    spdlog::warn("chat2 sink: row parked on missing deps; requesting repair chat={} seq={}",
                 chat_id_, seq);
    // The cursor is left alone, because moving it would record the missing earlier changes as
    // received.
    return true;
  }
  if (sync) sync->raise_cursor(seq, false);
  return false;
}

// The answers match the rows by position but may be fewer. If rows 5, 6 and 7 come in and 6 is
// parked, the result is false, true; row 7 is not imported and the cursor ends at 5 at most
// through this run.
asio::awaitable<std::vector<bool>> ChatSyncSink::import_rows(
    std::vector<std::pair<std::string, std::uint64_t>> rows, bool replay) {
  std::vector<bool> answers;
  auto entry = entry_.lock();
  if (!entry) {
    // As each row alone: nothing is imported and none is parked.
    answers.assign(rows.size(), false);
    co_return answers;
  }
  auto sync = sync_.lock();
  auto doc = entry->doc;
  using Outcome = std::expected<crdt::ImportStatus, crdt::CrdtError>;
  // One pool job under one hold of the document's write lock imports the run, each row as its
  // own import; it stops after a row that was parked, as the room ends the session there.
  auto run = [doc, rows = std::move(rows), replay]() {
    std::vector<std::pair<Outcome, std::uint64_t>> outcomes;
    std::lock_guard lock(doc->write_lock());
    for (const auto& [bytes, seq] : rows) {
      outcomes.emplace_back(
          doc->document().import(bytes, replay ? dochost::kReplayOrigin : std::string_view{}), seq);
      const auto& imported = outcomes.back().first;
      // Only a parked row ends the run. One that fails to import is recorded and the next is
      // tried, as with single rows.
      if (imported && imported->has_pending()) break;
    }
    return outcomes;
  };
  auto importing = util::run_blocking(run);
  auto outcomes = co_await std::move(importing);
  // Settled in row order after the pool job has released the write lock, so logging and cursor
  // moves do not hold up other writers.
  for (const auto& [imported, seq] : outcomes) answers.push_back(settle(imported, seq, sync));
  co_return answers;
}

asio::awaitable<bool> ChatSyncSink::import_row(std::string bytes, std::uint64_t seq) {
  auto importing = import(std::move(bytes), seq, false);
  co_return co_await std::move(importing);
}

asio::awaitable<bool> ChatSyncSink::import_replay_row(std::string bytes, std::uint64_t seq) {
  auto importing = import(std::move(bytes), seq, true);
  co_return co_await std::move(importing);
}

// Runs under the same write lock as rows, and always with the replay origin.
asio::awaitable<Status> ChatSyncSink::import_checkpoint(std::string bytes, std::uint64_t seq) {
  auto entry = entry_.lock();
  if (!entry) co_return failed(SinkError::Case::Evicted);
  auto sync = sync_.lock();
  auto doc = entry->doc;
  auto run = [doc, bytes = std::move(bytes)]() {
    std::lock_guard lock(doc->write_lock());
    return doc->document().import(bytes, dochost::kReplayOrigin);
  };
  auto importing = util::run_blocking(run);
  auto imported = co_await std::move(importing);
  if (!imported) co_return failed(SinkError::Case::CheckpointImport, std::move(imported.error()));
  // An import can succeed and still leave changes waiting for others. For a checkpoint that is a
  // failure, and the cursor must not be raised to seq.
  if (imported->has_pending()) co_return failed(SinkError::Case::CheckpointMissingDeps);
  if (sync) sync->raise_cursor(seq, true);
  co_return Status{};
}

// A false answer makes the room fetch a checkpoint, so whatever cannot be judged, short of
// eviction, leans towards fetching.
bool ChatSyncSink::frontier_covered(std::string_view encoded_version) {
  auto entry = entry_.lock();
  if (!entry) return true;
  auto version = crdt::VersionVector::decode(encoded_version);
  if (!version) {
    spdlog::info("chat2 frontier unreadable; fetching checkpoint chat={}", chat_id_);
    return false;
  }
  // Must come before the comparison: an empty version asks for nothing, so any document would
  // cover it and the checkpoint would be skipped.
  if (version->empty()) {
    spdlog::info("chat2 frontier decodes empty (vacuous); fetching checkpoint chat={} bytes={}",
                 chat_id_, encoded_version.size());
    return false;
  }
  // True when the document holds all of the given version. An equal version is covered; one a
  // single counter ahead, or naming a peer the document has nothing from, is not.
  return entry->doc->document().covers(*version);
}

}  // namespace rovedizi::chat_sync
