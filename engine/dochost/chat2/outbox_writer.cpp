/*
 * Turns local document updates into batches and appends them to one chat's durable outbox. Batches
 * are queued in memory under queue_mutex_; a flush later takes the queue and writes it to the
 * store under write_mutex_, so queuing a batch never waits for storage. The seed history must be
 * stored before any batch, and batches that fail stay in memory for the next flush. Where both
 * mutexes are needed, write_mutex_ is taken first.
 */
#include "engine/dochost/chat2/outbox_writer.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "crdt/blob.h"
#include "util/uuid.h"

namespace rovedizi::dochost::chat2 {

OutboxAppender::OutboxAppender(std::shared_ptr<store::DocsStore> store, std::string chat_id)
    : store_(std::move(store)), chat_id_(std::move(chat_id)) {}

// Can block behind a running flush. An empty vector still counts as a seed, so the outbox is
// initialised even when there is no history.
void OutboxAppender::set_seed(std::vector<std::string> updates) {
  std::lock_guard writer(write_mutex_);
  seed_ = std::move(updates);
}

std::expected<void, std::string> OutboxAppender::seed_once() {
  if (!seed_) return {};
  std::vector<store::Bytes> updates;
  for (const auto& u : *seed_) updates.emplace_back(u.begin(), u.end());
  auto seeded = store_->init_outbox(chat_id_, updates);
  if (!seeded) return std::unexpected(seeded.error().message());
  // Cleared only after the store has accepted it, so a failed attempt leaves the seed in place for
  // the next one.
  seed_.reset();
  return {};
}

void OutboxAppender::enqueue(std::string batch_id, std::string bytes) {
  std::lock_guard lock(queue_mutex_);
  queued_.emplace_back(std::move(batch_id), std::move(bytes));
}

std::expected<void, std::string> OutboxAppender::write(const std::string& batch_id,
                                                       const std::string& bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  auto appended = store_->append_outbox(chat_id_, batch_id, std::span(data, bytes.size()));
  if (!appended) return std::unexpected(appended.error().message());
  return {};
}

void OutboxAppender::flush() {
  std::lock_guard writer(write_mutex_);
  if (auto seeded = seed_once(); !seeded) {
    // Nothing is written ahead of the history it depends on; the next flush tries again.
    spdlog::error("chat2: durable outbox write failed chat={} error={}", chat_id_, seeded.error());
    return;
  }
  std::vector<std::pair<std::string, std::string>> items;
  {
    // Older failures go ahead of newer batches: retained b1 with queued b2 and b3 gives b1, b2,
    // b3. The lock covers only the moves, so commits can keep queuing during the store writes.
    std::lock_guard lock(queue_mutex_);
    items.assign(std::make_move_iterator(retained_.begin()),
                 std::make_move_iterator(retained_.end()));
    retained_.clear();
    items.insert(items.end(), std::make_move_iterator(queued_.begin()),
                 std::make_move_iterator(queued_.end()));
    queued_.clear();
  }
  std::vector<std::pair<std::string, std::string>> failed;
  for (auto& item : items) {
    auto written = write(item.first, item.second);
    if (!written) {
      spdlog::error("chat2: durable outbox write failed chat={} error={}", chat_id_,
                    written.error());
      failed.push_back(std::move(item));
    }
  }
  if (failed.empty()) return;
  std::lock_guard lock(queue_mutex_);
  retained_.insert(retained_.begin(), std::make_move_iterator(failed.begin()),
                   std::make_move_iterator(failed.end()));
}

std::expected<void, std::string> OutboxAppender::append_now(const std::string& batch_id,
                                                            const std::string& bytes) {
  // Must run before write_mutex_ is taken here, since flush locks the same non-recursive mutex.
  flush();
  std::lock_guard writer(write_mutex_);
  // flush reports nothing to its caller, so a seed that is still set is the sign that storing the
  // history failed.
  if (seed_) return std::unexpected(std::string("outbox history not stored yet"));
  auto written = write(batch_id, bytes);
  if (written) {
    std::lock_guard lock(queue_mutex_);
    // The same batch may have failed in an earlier flush; now that it is stored, dropping the kept
    // copy lets storage_failed() turn false again.
    std::erase_if(retained_, [&](const auto& item) { return item.first == batch_id; });
  }
  return written;
}

bool OutboxAppender::storage_failed() const {
  std::lock_guard lock(queue_mutex_);
  return !retained_.empty();
}

std::size_t OutboxAppender::retained() const {
  std::lock_guard lock(queue_mutex_);
  return retained_.size();
}

std::vector<std::string> history_updates(crdt::Document& document) {
  std::vector<std::string> updates;
  const crdt::VersionVector version = document.version();
  for (const auto& [peer, end] : version.entries()) {
    if (end <= 0) continue;
    auto exported = document.export_updates(peer, 0, end);
    if (exported) {
      updates.push_back(std::move(*exported));
    } else {
      spdlog::warn("chat2: history export failed peer={} error={}", peer,
                   exported.error().message());
    }
  }
  return updates;
}

OutboxWriter::OutboxWriter(const chat_doc::ChatDocPtr& doc) : doc_(doc) {
  auto& document = doc->document();
  peer_ = document.peer_id();
  // Starting at the current end keeps earlier history out of the batches; that part belongs to the
  // seed.
  exported_ = document.version().get(peer_);
}

// Returns at most one batch, chosen by comparing the update's range with exported_. With exported_
// at 10, an update 10 to 12 passes unchanged, 13 to 15 is re-exported as 10 to 15, 8 to 14 as 10
// to 14, and 8 to 10 gives nothing.
std::vector<Batch> OutboxWriter::batches_for(std::string_view update) {
  auto one = [&](std::string bytes) {
    return std::vector<Batch>{Batch{util::new_uuid(), std::move(bytes)}};
  };
  auto meta = crdt::decode_blob_meta(update, crdt::ChecksumCheck::skip);
  // An unreadable update, or one that spans several peers, has no single range to compare, so it
  // passes whole and exported_ stays put.
  if (!meta || meta->end.entries().size() != 1) return one(std::string(update));
  const auto [peer, end] = *meta->end.entries().begin();
  const crdt::Counter start = meta->start.get(peer);
  std::lock_guard lock(mutex_);
  // After a change of peer the old counter means nothing, so following restarts at this update's
  // own start.
  if (peer != peer_) {
    peer_ = peer;
    exported_ = start;
  }
  const crdt::Counter from = exported_;
  if (end <= from) return {};
  exported_ = end;
  if (start == from) return one(std::string(update));
  auto doc = doc_.lock();
  if (doc) {
    auto exported = doc->document().export_updates(peer, from, end);
    if (exported) return one(std::move(*exported));
    spdlog::warn("chat2: couldn't reorder a local update; publishing it as is error={}",
                 exported.error().message());
  }
  return one(std::string(update));
}

}  // namespace rovedizi::dochost::chat2
