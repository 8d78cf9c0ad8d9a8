#include "engine/chats/chat_sync/outbox_writer.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <expected>

#include "crdt/blob.h"
#include "engine/chats/dochost/host_error.h"
#include "util/uuid.h"

namespace rovedizi::chat_sync {

OutboxAppender::OutboxAppender(std::shared_ptr<store::DocsStore> store, std::string chat_id)
    : store_(std::move(store)), chat_id_(std::move(chat_id)) {}

void OutboxAppender::set_seed(std::vector<std::string> updates) {
  std::lock_guard writer(write_mutex_);
  seed_ = std::move(updates);
}

std::expected<void, store::DocsStoreError> OutboxAppender::seed_once() {
  if (!seed_) return {};
  std::vector<store::Bytes> updates;
  for (const auto& u : *seed_) updates.emplace_back(u.begin(), u.end());
  auto seeded = store_->init_outbox(chat_id_, updates);
  if (!seeded) return std::unexpected(seeded.error());
  seed_.reset();
  return {};
}

void OutboxAppender::enqueue(std::string batch_id, std::string bytes) {
  std::lock_guard lock(queue_mutex_);
  queued_.push_back(Queued{std::move(batch_id), std::move(bytes), holding_ ? holds_ : 0});
}

std::expected<void, dochost::HostError> OutboxAppender::write(const std::string& batch_id,
                                                              const std::string& bytes) {
  const auto* data = reinterpret_cast<const std::uint8_t*>(bytes.data());
  auto appended = store_->append_outbox(chat_id_, batch_id, std::span(data, bytes.size()));
  if (!appended) {
    return std::unexpected(dochost::HostError{dochost::HostError::Case::OutboxRowsUnwritten,
                                              std::move(appended.error())});
  }
  return {};
}

std::vector<std::pair<std::string, std::string>> OutboxAppender::copy_queued(bool held_too) const {
  std::vector<std::pair<std::string, std::string>> items;
  for (const auto& q : queued_) {
    if (q.hold != 0 && !held_too) break;
    items.emplace_back(q.batch_id, q.bytes);
  }
  return items;
}

void OutboxAppender::pop_written(std::size_t count) {
  for (std::size_t i = 0; i < count; ++i) {
    note_written(queued_.front().batch_id);
    queued_.pop_front();
  }
  failed_ = false;
}

std::expected<void, dochost::HostError> OutboxAppender::flush_locked() {
  if (auto seeded = seed_once(); !seeded) {
    // Nothing is written ahead of the history it depends on; the next flush tries again.
    spdlog::error("chat2: durable outbox write failed chat={} error={}", chat_id_,
                  seeded.error().message());
    std::lock_guard lock(queue_mutex_);
    failed_ = true;
    return std::unexpected(
        dochost::HostError{dochost::HostError::Case::OutboxRowsUnwritten, seeded.error()});
  }
  for (;;) {
    // Everything queued now goes in one transaction; batches enqueued meanwhile in the next.
    std::vector<std::pair<std::string, std::string>> items;
    {
      std::lock_guard lock(queue_mutex_);
      items = copy_queued(false);
      if (items.empty()) {
        if (queued_.empty()) failed_ = false;
        return {};
      }
    }
    auto written = store_->append_outbox_batches(chat_id_, items);
    std::lock_guard lock(queue_mutex_);
    if (!written) {
      // Nothing of the group is stored, and later batches may depend on it: all of them wait,
      // in order.
      spdlog::error("chat2: durable outbox write failed chat={} error={}", chat_id_,
                    written.error().message());
      failed_ = true;
      return std::unexpected(dochost::HostError{dochost::HostError::Case::OutboxRowsUnwritten,
                                                std::move(written.error())});
    }
    pop_written(items.size());
  }
}

std::expected<void, engine::EngineError> OutboxAppender::store_with(
    const dochost::ChatSyncState::SnapshotWrite& write) {
  std::lock_guard writer(write_mutex_);
  if (auto seeded = seed_once(); !seeded) {
    spdlog::error("chat2: durable outbox write failed chat={} error={}", chat_id_,
                  seeded.error().message());
    std::lock_guard lock(queue_mutex_);
    failed_ = true;
    return std::unexpected(engine::EngineError::from(
        dochost::HostError{dochost::HostError::Case::OutboxSeedFailed, seeded.error()}));
  }
  std::vector<std::pair<std::string, std::string>> items;
  {
    std::lock_guard lock(queue_mutex_);
    items = copy_queued(true);
  }
  auto written = write(items);
  std::lock_guard lock(queue_mutex_);
  if (!written) {
    if (!items.empty()) failed_ = true;
    return std::unexpected(engine::EngineError::store(std::move(written.error())));
  }
  pop_written(items.size());
  return {};
}

void OutboxAppender::hold() {
  std::lock_guard lock(queue_mutex_);
  if (holding_) return;
  holding_ = true;
  ++holds_;
}

void OutboxAppender::end_hold() {
  std::lock_guard lock(queue_mutex_);
  if (!holding_) return;
  holding_ = false;
  released_ = holds_;
}

bool OutboxAppender::has_released() const {
  std::lock_guard lock(queue_mutex_);
  return std::ranges::any_of(queued_,
                             [&](const Queued& q) { return q.hold != 0 && q.hold <= released_; });
}

namespace {

// The one peer's unbroken counter range that `updates` cover in order, when they do.
struct PeerRange {
  crdt::PeerId peer = 0;
  crdt::Counter from = 0;
  crdt::Counter to = 0;
};

std::optional<PeerRange> one_range(const std::vector<std::string>& updates) {
  PeerRange range;
  for (std::size_t i = 0; i < updates.size(); ++i) {
    auto meta = crdt::decode_blob_meta(updates[i], crdt::ChecksumCheck::skip);
    if (!meta || meta->end.entries().size() != 1) return std::nullopt;
    const auto [peer, end] = *meta->end.entries().begin();
    const crdt::Counter start = meta->start.get(peer);
    if (i == 0) {
      range.peer = peer;
      range.from = start;
    } else if (peer != range.peer || start != range.to) {
      return std::nullopt;
    }
    range.to = end;
  }
  return range;
}

}  // namespace

std::optional<OutboxAppender::Merged> OutboxAppender::merge_released(crdt::Document& document) {
  // Under the writer's lock no batch leaves the queue, so the span found stays where it is
  // (later batches only join its back).
  std::lock_guard writer(write_mutex_);
  std::size_t first = 0, last = 0;
  std::vector<std::string> ids, updates;
  {
    std::lock_guard lock(queue_mutex_);
    auto released = [&](const Queued& q) { return q.hold != 0 && q.hold <= released_; };
    bool found = false;
    for (std::size_t i = 0; i < queued_.size(); ++i) {
      if (!released(queued_[i])) continue;
      if (!found) first = i;
      found = true;
      last = i;
    }
    if (!found) return std::nullopt;
    // Everything between is unwritten too: a flush stops at the first held batch.
    for (std::size_t i = first; i <= last; ++i) {
      ids.push_back(queued_[i].batch_id);
      updates.push_back(queued_[i].bytes);
    }
  }
  auto let_go = [&] {
    std::lock_guard lock(queue_mutex_);
    for (std::size_t i = first; i <= last; ++i) {
      if (queued_[i].hold <= released_) queued_[i].hold = 0;
    }
  };
  std::optional<std::string> merged;
  if (auto range = ids.size() > 1 ? one_range(updates) : std::nullopt) {
    auto exported = document.export_updates(range->peer, range->from, range->to);
    if (exported && exported->size() <= kMaxBatchBytes) merged = std::move(*exported);
  }
  if (!merged) {
    let_go();
    return std::nullopt;
  }
  Merged out{Batch{util::new_uuid(), std::move(*merged)}, std::move(ids)};
  std::lock_guard lock(queue_mutex_);
  const auto at = queued_.begin() + static_cast<std::ptrdiff_t>(first);
  const auto replaced = queued_.erase(at, at + static_cast<std::ptrdiff_t>(last - first + 1));
  queued_.insert(replaced, Queued{out.batch.batch_id, out.batch.bytes, 0});
  return out;
}

void OutboxAppender::note_written(const std::string& batch_id) {
  if (written_.size() >= kWrittenKept) written_.clear();
  written_.insert(batch_id);
}

bool OutboxAppender::take_written(const std::string& batch_id) {
  std::lock_guard lock(queue_mutex_);
  return written_.erase(batch_id) > 0;
}

void OutboxAppender::forget_written() {
  std::lock_guard lock(queue_mutex_);
  written_.clear();
}

std::expected<void, dochost::HostError> OutboxAppender::flush() {
  std::lock_guard writer(write_mutex_);
  return flush_locked();
}

std::expected<void, dochost::HostError> OutboxAppender::append_now(const std::string& batch_id,
                                                                   const std::string& bytes) {
  std::lock_guard writer(write_mutex_);
  if (auto flushed = flush_locked(); !flushed) return flushed;
  // The commit callback mostly queued this batch too, and this flush or an earlier one has
  // written it: a repeat would change nothing but cost a write transaction per batch.
  if (take_written(batch_id)) return {};
  {
    // A batch still queued after the flush is held, or waits behind a held one: it is written
    // only with its snapshot (or merged), never ahead of what it depends on.
    std::lock_guard lock(queue_mutex_);
    const bool waiting =
        std::ranges::any_of(queued_, [&](const Queued& q) { return q.batch_id == batch_id; });
    if (waiting)
      return std::unexpected(dochost::HostError{dochost::HostError::Case::BatchWaiting, {}});
  }
  return write(batch_id, bytes);
}

bool OutboxAppender::storage_failed() const {
  std::lock_guard lock(queue_mutex_);
  return failed_ && !queued_.empty();
}

std::size_t OutboxAppender::retained() const {
  std::lock_guard lock(queue_mutex_);
  return failed_ ? queued_.size() : 0;
}

namespace {

// The batches of one peer's range [from, to), split while one is too large for a row.
std::expected<void, crdt::CrdtError> export_range(crdt::Document& document, crdt::PeerId peer,
                                                  crdt::Counter from, crdt::Counter to,
                                                  std::vector<std::string>& out) {
  auto exported = document.export_updates(peer, from, to);
  if (!exported) return std::unexpected(std::move(exported.error()));
  if (exported->size() <= kMaxBatchBytes || to - from <= 1) {
    out.push_back(std::move(*exported));
    return {};
  }
  const crdt::Counter middle = from + (to - from) / 2;
  if (auto first = export_range(document, peer, from, middle, out); !first) return first;
  return export_range(document, peer, middle, to, out);
}

}  // namespace

std::vector<std::string> initial_outbox_batches(crdt::Document& document) {
  std::vector<std::string> updates;
  const crdt::VersionVector version = document.version();
  for (const auto& [peer, end] : version.entries()) {
    if (end <= 0) continue;
    std::vector<std::string> ranges;
    if (auto exported = export_range(document, peer, 0, end, ranges); !exported) {
      spdlog::warn("chat2: history export failed peer={} error={}", peer,
                   exported.error().message());
      continue;
    }
    for (auto& r : ranges) updates.push_back(std::move(r));
  }
  return updates;
}

OutboxWriter::OutboxWriter(const chat_doc::ChatDocPtr& doc, Deliver deliver)
    : doc_(doc), deliver_(std::move(deliver)) {
  auto& document = doc->document();
  peer_ = document.peer_id();
  exported_ = document.version().get(peer_);
}

void OutboxWriter::deliver_one(std::string bytes) {
  deliver_(std::vector<Batch>{Batch{util::new_uuid(), std::move(bytes)}});
}

crdt::Counter OutboxWriter::exported() const {
  std::lock_guard lock(mutex_);
  return exported_;
}

void OutboxWriter::on_local_update(std::string_view update) {
  auto meta = crdt::decode_blob_meta(update, crdt::ChecksumCheck::skip);
  std::unique_lock lock(mutex_);
  if (!meta || meta->end.entries().size() != 1) {
    deliver_one(std::string(update));
    return;
  }
  const auto [peer, end] = *meta->end.entries().begin();
  const crdt::Counter start = meta->start.get(peer);
  if (peer != peer_) {
    peer_ = peer;
    exported_ = start;
  }
  const crdt::Counter from = exported_;
  if (end <= from) return;
  if (start == from) {
    exported_ = end;
    deliver_one(std::string(update));
    return;
  }
  // An update that starts elsewhere (its callback overtook an earlier one's, or it overlaps a
  // range already made): re-export what is missing, without the lock.
  lock.unlock();
  std::string bytes(update);
  if (auto doc = doc_.lock()) {
    auto exported = doc->document().export_updates(peer, from, end);
    if (exported) {
      bytes = std::move(*exported);
    } else {
      spdlog::warn("chat2: couldn't reorder a local update; publishing it as is error={}",
                   exported.error().message());
    }
  }
  lock.lock();
  // Another caller may have made the range meanwhile; its batch was delivered when it did.
  if (peer != peer_ || exported_ >= end) return;
  exported_ = end;
  deliver_one(std::move(bytes));
}

std::expected<void, crdt::CrdtError> OutboxWriter::cover_document() {
  auto doc = doc_.lock();
  if (!doc) return {};
  crdt::PeerId peer = 0;
  {
    std::lock_guard lock(mutex_);
    peer = peer_;
  }
  // Read after the caller's export, so at least what the export holds.
  const crdt::Counter end = doc->document().version().get(peer);
  crdt::Counter from = 0;
  {
    std::lock_guard lock(mutex_);
    if (peer != peer_ || exported_ >= end) return {};
    from = exported_;
  }
  auto exported = doc->document().export_updates(peer, from, end);
  if (!exported) return std::unexpected(exported.error());
  std::lock_guard lock(mutex_);
  if (peer != peer_ || exported_ >= end) return {};
  exported_ = end;
  deliver_one(std::move(*exported));
  return {};
}

ChatOutbox install_outbox(const chat_doc::ChatDocPtr& doc, dochost::ChatSyncState& sync_state,
                          std::shared_ptr<store::DocsStore> store, const std::string& chat_id,
                          std::function<void(std::vector<Batch>)> hand_over) {
  ChatOutbox out;
  out.appender = std::make_shared<OutboxAppender>(std::move(store), chat_id);
  out.writer = std::make_shared<OutboxWriter>(
      doc, [appender = out.appender, hand_over = std::move(hand_over)](std::vector<Batch> made) {
        for (const auto& b : made) appender->enqueue(b.batch_id, b.bytes);
        if (hand_over) hand_over(std::move(made));
      });
  out.local_updates =
      doc->document().subscribe_local_update([writer = out.writer](std::string_view update) {
        writer->on_local_update(update);
        return true;
      });
  // Taken after the subscription: a commit between the writer's start and the subscription is
  // in this history (and re-exported by the next update or the next save).
  out.appender->set_seed(initial_outbox_batches(doc->document()));
  // A snapshot never holds a change whose batch is not in the outbox.
  sync_state.set_save_with_outbox(
      [writer = std::weak_ptr(out.writer),
       appender = std::weak_ptr(out.appender)](const dochost::ChatSyncState::SnapshotWrite& write)
          -> std::expected<void, engine::EngineError> {
        auto w = writer.lock();
        auto a = appender.lock();
        if (!w || !a) return dochost::ChatSyncState::write_alone(write);
        if (auto covered = w->cover_document(); !covered) {
          return std::unexpected(engine::EngineError::from(
              dochost::HostError{dochost::HostError::Case::OutboxCoverFailed, covered.error()}));
        }
        return a->store_with(write);
      });
  return out;
}

}  // namespace rovedizi::chat_sync
