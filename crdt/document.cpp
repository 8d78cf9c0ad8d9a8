/*
 * Carries out the document's public calls on one shared DocState: a call locks the state, works on
 * it, unlocks, and then hands the resulting Emission to deliver(). Calls that depend on a settled
 * history, such as version(), the exports and import(), first commit the open transaction, so they
 * too can run subscribers. Subscriber lists and holds are guarded by a second mutex,
 * subscriber_mutex, which is released before a callback runs. A hold takes the place of direct
 * delivery: emissions collect in its queue until the outermost release passes them through
 * deliver() again.
 */
#include "crdt/document.h"

#include <boost/json/object.hpp>

#include <map>
#include <new>
#include <random>
#include <thread>
#include <utility>

#include "crdt/blob_codec.h"
#include "crdt/doc_state.h"

namespace rovedizi::crdt {

namespace {

using detail::ChangeLock;
using detail::DocState;
using detail::Emission;
using ReadLock = std::unique_lock<std::recursive_mutex>;

// std::random_device yields unsigned ints, so one draw fills the upper 32 bits and the other the
// lower: draws of 1 and 2 give 0x100000002.
PeerId random_peer() {
  std::random_device rd;
  std::uint64_t hi = rd();
  std::uint64_t lo = rd();
  return (hi << 32) ^ lo;
}

// The caller must own subscriber_mutex. The pointer leads into state.holds and goes stale once an
// entry is added or erased.
DocState::Hold* hold_of_this_thread(DocState& state) {
  for (auto& hold : state.holds)
    if (hold.thread == std::this_thread::get_id()) return &hold;
  return nullptr;
}

// Calls subscribers, or queues the call when this thread holds them back; must run without
// the document lock held.
void deliver(DocState& state, const Emission& emission) {
  // A commit of an empty transaction ends here. An event without diffs also skips the decrement of
  // undelivered_events below.
  if (emission.local_update.empty() && (!emission.event || emission.event->diffs.empty())) return;
  {
    std::lock_guard guard(state.subscriber_mutex);
    if (auto* hold = hold_of_this_thread(state)) {
      hold->queued.push_back(emission);
      return;
    }
  }
  if (!emission.local_update.empty()) {
    // Works on a copy, so callbacks can subscribe or unsubscribe while the loop runs. The
    // shared_ptr keeps a callable alive even if it is erased meanwhile; one cancelled after the
    // copy may still get this emission.
    std::vector<std::pair<std::uint64_t, std::shared_ptr<LocalUpdateCallback>>> subs;
    {
      std::lock_guard guard(state.subscriber_mutex);
      subs = state.local_subscribers;
    }
    for (auto& [id, cb] : subs) {
      if (!(*cb)(emission.local_update)) {
        std::lock_guard guard(state.subscriber_mutex);
        // Erases by id because the list may have changed since the copy, which would make a
        // position wrong.
        std::erase_if(state.local_subscribers, [&](auto& s) { return s.first == id; });
      }
    }
  }
  if (emission.event && !emission.event->diffs.empty()) {
    std::vector<std::pair<std::uint64_t, std::shared_ptr<EventCallback>>> subs;
    {
      std::lock_guard guard(state.subscriber_mutex);
      subs = state.event_subscribers;
    }
    for (auto& [id, cb] : subs) (*cb)(*emission.event);
    // Counts the event as delivered after its last callback has returned. The release order pairs
    // with the acquire in undelivered_events(): a thread that reads the lowered count also sees
    // what the callbacks wrote.
    state.undelivered_events.fetch_sub(1, std::memory_order_release);
  }
}

}  // namespace

Subscription& Subscription::operator=(Subscription&& other) noexcept {
  // Without this check, self-assignment would cancel the very subscription it should keep.
  if (this != &other) {
    unsubscribe();
    cancel_ = std::move(other.cancel_);
    // A moved-from std::function has an unspecified value; clearing it keeps the other object's
    // destructor from cancelling as well.
    other.cancel_ = nullptr;
  }
  return *this;
}

void Subscription::unsubscribe() {
  if (cancel_) {
    // Empties the member before the call, so a repeated or nested unsubscribe() finds nothing to
    // run.
    auto cancel = std::move(cancel_);
    cancel_ = nullptr;
    cancel();
  }
}

NotificationHold::NotificationHold(std::shared_ptr<DocState> state) : state_(std::move(state)) {
  std::lock_guard guard(state_->subscriber_mutex);
  if (auto* hold = hold_of_this_thread(*state_)) {
    ++hold->depth;
  } else {
    state_->holds.push_back(DocState::Hold{std::this_thread::get_id(), 1, {}});
  }
}

NotificationHold& NotificationHold::operator=(NotificationHold&& other) noexcept {
  if (this != &other) {
    // Ends the hold this object had, which may run its queued callbacks right here, before the new
    // one is taken over.
    release();
    state_ = std::move(other.state_);
  }
  return *this;
}

void NotificationHold::release() {
  if (!state_) return;
  // Leaves state_ null, so a second release() does nothing, and keeps the state alive while
  // callbacks run even if one destroys the Document.
  const std::shared_ptr<DocState> state = std::move(state_);
  std::vector<Emission> queued;
  {
    std::lock_guard guard(state->subscriber_mutex);
    auto* hold = hold_of_this_thread(*state);
    // With two nested holds the first release lowers depth from 2 to 1 and returns; the second
    // reaches 0 and goes on to deliver.
    if (!hold || --hold->depth > 0) return;
    queued = std::move(hold->queued);
    // The entry must be gone before the loop below, or deliver() would find it and queue the
    // emissions again.
    std::erase_if(state->holds, [](const DocState::Hold& h) { return h.depth == 0; });
  }
  for (const Emission& e : queued) deliver(*state, e);
}

Document::Document() : Document(random_peer()) {}

Document::Document(PeerId peer) : state_(std::make_shared<DocState>()) {
  state_->peer = peer;
}

Document::~Document() = default;

PeerId Document::peer_id() const {
  ReadLock lock(state_->mutex);
  return state_->peer;
}

void Document::set_peer_id(PeerId peer) {
  ChangeLock lock(*state_);
  // Commits under the old id, so edits already made keep their author.
  Emission e = state_->commit({});
  state_->peer = peer;
  lock.unlock();
  deliver(*state_, e);
}

Counter Document::next_counter() const {
  ReadLock lock(state_->mutex);
  return state_->next_local_counter();
}

MapHandle Document::get_map(std::string_view name) {
  auto id = ContainerId::make_root(std::string(name), ContainerType::map);
  ChangeLock lock(*state_);
  // Registers the root before its id is moved into the handle. The type is part of the id, so one
  // name can stand for a map and a list at once.
  state_->container_index(id);
  return MapHandle(state_, std::move(id));
}

ListHandle Document::get_list(std::string_view name) {
  auto id = ContainerId::make_root(std::string(name), ContainerType::list);
  ChangeLock lock(*state_);
  state_->container_index(id);
  return ListHandle(state_, std::move(id));
}

MovableListHandle Document::get_movable_list(std::string_view name) {
  auto id = ContainerId::make_root(std::string(name), ContainerType::movable_list);
  ChangeLock lock(*state_);
  state_->container_index(id);
  return MovableListHandle(state_, std::move(id));
}

TextHandle Document::get_text(std::string_view name) {
  auto id = ContainerId::make_root(std::string(name), ContainerType::text);
  ChangeLock lock(*state_);
  state_->container_index(id);
  return TextHandle(state_, std::move(id));
}

bool Document::contains(const ContainerId& id) const {
  // Roots count as present even before first use, since the get calls create them on demand.
  if (id.root) return true;
  ReadLock lock(state_->mutex);
  const auto* c = state_->find(id);
  return c && state_->attached(*c);
}

void Document::commit(std::string_view origin) {
  ChangeLock lock(*state_);
  Emission e = state_->commit(origin);
  lock.unlock();
  deliver(*state_, e);
}

VersionVector Document::version() {
  ChangeLock lock(*state_);
  Emission e = state_->commit({});
  lock.changed();
  // Copied before unlocking: edits that subscribers make during delivery are not in the returned
  // version.
  VersionVector v = state_->vv;
  lock.unlock();
  deliver(*state_, e);
  return v;
}

bool Document::covers(const VersionVector& version) {
  return this->version().covers(version);
}

std::expected<std::string, CrdtError> Document::export_snapshot() {
  ChangeLock lock(*state_);
  Emission e = state_->commit({});
  lock.changed();
  detail::FrozenSnapshot frozen = state_->freeze_snapshot();
  // Takes the cache out of the state, so an overlapping export starts with an empty one and the
  // two never share it.
  detail::SnapshotCache cache = std::exchange(state_->snapshot_cache, {});
  lock.unlock();
  deliver(*state_, e);
  // The body is written a step at a time, and compressed and framed without the lock: other
  // callers of a large document never wait for its whole encoding. What the last export kept
  // is not encoded or deflated again.
  detail::WrittenSnapshot written = state_->write_frozen(frozen, cache);
  detail::SnapshotCache next;
  if (auto sealed = detail::seal_snapshot(frozen.frame, written, next)) {
    std::lock_guard relock(state_->mutex);
    state_->snapshot_cache = std::move(next);
    return std::move(*sealed);
  }
  // Stored raw, or too small to split: the whole body, as every other blob is sealed.
  if (written.reused()) {
    // A body that relied on cached parts is written again with an empty cache before body() is
    // used whole.
    detail::SnapshotCache none;
    written = state_->write_frozen(frozen, none);
  }
  // Moved out only now, because write_frozen() above still reads frozen.
  detail::BlobBody blob = std::move(frozen.frame);
  blob.body = written.body();
  return detail::seal_blob(std::move(blob));
}

std::expected<std::string, CrdtError> Document::export_updates(PeerId peer, Counter start,
                                                               Counter end) {
  ChangeLock lock(*state_);
  Emission e = state_->commit({});
  lock.changed();
  std::expected<std::string, CrdtError> out;
  // Checked after the commit, so fresh edits count. With 7 counters held, 0..7 passes while 3..3
  // and 0..8 fail.
  if (start < 0 || end <= start || end > state_->vv.get(peer)) {
    out = std::unexpected(CrdtError{CrdtErrorCode::invalid_range,
                                    std::to_string(start) + ".." + std::to_string(end)});
  } else {
    out = state_->export_range(peer, start, end);
  }
  lock.unlock();
  deliver(*state_, e);
  return out;
}

std::expected<ImportStatus, CrdtError> Document::import(std::string_view bytes,
                                                        std::string_view origin) {
  // Reading the bytes and planning take the memory the blob asks for; running out there
  // refuses the blob before the document changes.
  const CrdtError out_of_memory{CrdtErrorCode::out_of_memory, {}};
  std::expected<detail::DecodedBlob, CrdtError> decoded;
  try {
    // The decoded changes become the document's own.
    util::ArenaScope scope(state_->arena.get());
    decoded = detail::decode_blob(bytes);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory);
  }
  // Undecodable bytes return before the lock, leaving the open transaction open.
  if (!decoded) return std::unexpected(decoded.error());
  ChangeLock lock(*state_);
  Emission local = state_->commit({});
  std::expected<detail::ImportPlan, CrdtError> plan;
  try {
    plan = state_->plan_import(decoded->changes);
  } catch (const std::bad_alloc&) {
    plan = std::unexpected(out_of_memory);
  }
  if (!plan) {
    lock.unlock();
    // The local commit stands even though the import is refused, so its subscribers still have to
    // hear of it.
    deliver(*state_, local);
    return std::unexpected(plan.error());
  }
  Emission imported;
  ImportStatus status =
      state_->import(decoded->containers, decoded->changes, std::move(*plan), origin, imported);
  lock.unlock();
  // Local first, the order in which the two were applied.
  deliver(*state_, local);
  deliver(*state_, imported);
  return status;
}

std::uint64_t Document::undelivered_events() const {
  return state_->undelivered_events.load(std::memory_order_acquire);
}

VersionRange Document::pending() const {
  ReadLock lock(state_->mutex);
  VersionRange out;
  for (auto& [serial, c] : state_->pending) {
    // Keeps one span per peer, from lowest start to highest end: waiting changes 2..4 and 7..9
    // give 2..9, gap included.
    auto [it, fresh] = out.try_emplace(c.peer, CounterSpan{c.counter, c.end()});
    if (!fresh) {
      it->second.start = std::min(it->second.start, c.counter);
      it->second.end = std::max(it->second.end, c.end());
    }
  }
  return out;
}

boost::json::value Document::deep_value() const {
  ReadLock lock(state_->mutex);
  std::map<std::string, const detail::ContainerState*> roots;
  for (std::size_t i = 0; i < state_->containers.size(); ++i) {
    const detail::ContainerState& c = state_->containers[i];
    // Roots that were merely looked up are left out. The std::map sorts the names, and the JSON
    // object keeps that insertion order.
    if (c.root && c.written) roots.emplace(state_->root_names[c.root_name], &c);
  }
  boost::json::object out;
  for (auto& [name, c] : roots) out[name] = state_->deep_value(*c);
  return out;
}

Subscription Document::subscribe_local_update(LocalUpdateCallback callback) {
  std::lock_guard guard(state_->subscriber_mutex);
  const std::uint64_t id = state_->next_subscriber++;
  state_->local_subscribers.emplace_back(
      id, std::make_shared<LocalUpdateCallback>(std::move(callback)));
  // A weak pointer lets a Subscription outlive the document: cancelling then does nothing, and the
  // state is not kept alive by it.
  std::weak_ptr<DocState> weak = state_;
  return Subscription([weak, id] {
    if (auto s = weak.lock()) {
      std::lock_guard g(s->subscriber_mutex);
      std::erase_if(s->local_subscribers, [&](auto& e) { return e.first == id; });
    }
  });
}

NotificationHold Document::hold_notifications() {
  return NotificationHold(state_);
}

Subscription Document::subscribe(EventCallback callback) {
  std::lock_guard guard(state_->subscriber_mutex);
  const std::uint64_t id = state_->next_subscriber++;
  state_->event_subscribers.emplace_back(id, std::make_shared<EventCallback>(std::move(callback)));
  std::weak_ptr<DocState> weak = state_;
  return Subscription([weak, id] {
    if (auto s = weak.lock()) {
      std::lock_guard g(s->subscriber_mutex);
      std::erase_if(s->event_subscribers, [&](auto& e) { return e.first == id; });
    }
  });
}

}  // namespace rovedizi::crdt
