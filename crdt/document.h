// A CRDT document: named root containers (maps, lists, movable lists, texts) with child
// containers inside maps and lists, a change log that replicas exchange as snapshots or updates,
// and subscriptions to local updates and to change events.
//
// Algorithms: texts, lists and movable-list slots are sequences ordered by the Fugue-max /
// YjsMod integration rule (each insert names its left and right origin; concurrent inserts at
// one place are ordered by origin positions then by peer id), stored as run-length encoded
// spans in a chunked list with an id index. Maps are last-writer-wins registers per key,
// ordered by (lamport, peer). A movable-list element keeps a last-writer-wins position
// register pointing at one slot of the sequence, so concurrent moves never duplicate or lose it.
// Changes carry their causal dependencies; a change whose dependencies are missing waits in the
// pending set until they arrive. Any counter range of a peer's changes can be exported on its own
// (a change cut at counter k depends on the atom k-1 of its peer).
//
// Transactions run in auto-commit mode: every edit joins the open transaction and is visible at
// once; commit() closes it (with an optional origin label) and notifies subscribers. Import and
// export commit the open transaction first.
//
// Thread safety: every call is synchronised inside the document. Subscribers are called after
// the document's lock is released, on the thread that committed or imported; they may read and
// edit the document. A caller that wraps document calls in a lock of its own takes a
// NotificationHold while it holds that lock, so that subscribers run only after it is released.
#pragma once

#include <boost/json/value.hpp>

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "crdt/error.h"
#include "crdt/event.h"
#include "crdt/handles.h"
#include "crdt/types.h"
#include "crdt/version.h"

namespace rovedizi::crdt {

// What an import did: the counter spans applied now (including earlier pending changes that
// became applicable) and those kept aside because changes they depend on are missing.
struct ImportStatus {
  VersionRange applied;
  VersionRange pending;
  bool has_pending() const { return !pending.empty(); }
};

// Cancels its subscription when destroyed or on unsubscribe().
class Subscription {
 public:
  Subscription() = default;
  explicit Subscription(std::function<void()> cancel) : cancel_(std::move(cancel)) {}
  Subscription(Subscription&& other) noexcept : cancel_(std::move(other.cancel_)) {
    other.cancel_ = nullptr;
  }
  Subscription& operator=(Subscription&& other) noexcept;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;
  ~Subscription() { unsubscribe(); }
  void unsubscribe();

 private:
  std::function<void()> cancel_;
};

// Holds back the subscriber calls that its thread's calls on one document cause: they are
// queued, and run on that thread, in order, when the hold is released or destroyed (on the
// thread that took it). Holds of one thread on one document nest; only the outermost release
// delivers. Other threads' calls are not held.
class NotificationHold {
 public:
  NotificationHold() = default;
  NotificationHold(NotificationHold&& other) noexcept : state_(std::move(other.state_)) {}
  NotificationHold& operator=(NotificationHold&& other) noexcept;
  NotificationHold(const NotificationHold&) = delete;
  NotificationHold& operator=(const NotificationHold&) = delete;
  ~NotificationHold() { release(); }
  void release();

 private:
  friend class Document;
  explicit NotificationHold(std::shared_ptr<detail::DocState> state);
  std::shared_ptr<detail::DocState> state_;
};

// Receives the update bytes of each local commit; returning false ends the subscription.
using LocalUpdateCallback = std::function<bool(std::string_view update)>;
using EventCallback = std::function<void(const DocEvent& event)>;

class Document {
 public:
  // A document with a random peer id.
  Document();
  explicit Document(PeerId peer);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  PeerId peer_id() const;
  // Commits the open transaction, then makes `peer` the author of later edits.
  void set_peer_id(PeerId peer);
  // The next counter of the local peer (its entry in version()).
  Counter next_counter() const;

  // Root containers by name; created on first use, never fails. A name may hold one container
  // of each type.
  MapHandle get_map(std::string_view name);
  ListHandle get_list(std::string_view name);
  MovableListHandle get_movable_list(std::string_view name);
  TextHandle get_text(std::string_view name);

  // A container by id when it exists in the document, is attached, and has H's type.
  template <class H>
  std::optional<H> container(const ContainerId& id) const {
    if (id.type != H::kType || !contains(id)) return std::nullopt;
    return H(state_, id);
  }
  bool contains(const ContainerId& id) const;

  // Closes the open transaction; an empty transaction does nothing.
  void commit(std::string_view origin = {});

  // The version held (committed changes only; commits the open transaction first).
  VersionVector version();
  // Whether the document holds everything in `version`.
  bool covers(const VersionVector& version);

  // The whole history as a snapshot.
  std::expected<std::string, CrdtError> export_snapshot();
  // The changes of `peer` over counters [start, end) as one update; any split point gives
  // importable updates. Fails with invalid_range when the range is empty or not held.
  std::expected<std::string, CrdtError> export_updates(PeerId peer, Counter start, Counter end);
  // Applies snapshot or update bytes. Malformed bytes fail and leave the document unchanged.
  std::expected<ImportStatus, CrdtError> import(std::string_view bytes,
                                                std::string_view origin = {});
  // The counter spans waiting for missing dependencies.
  VersionRange pending() const;
  // How many events of changes version() already holds have not yet been through every event
  // subscriber (being delivered on another thread, or held back by a NotificationHold). When it
  // is zero, each subscriber has seen every change the version read before it holds.
  std::uint64_t undelivered_events() const;

  // Deep value of every root container that has been written to, keyed by root name (byte
  // order), so that replicas holding the same history read the same value.
  boost::json::value deep_value() const;

  Subscription subscribe_local_update(LocalUpdateCallback callback);
  Subscription subscribe(EventCallback callback);
  // Starts holding back this thread's subscriber calls (see NotificationHold).
  NotificationHold hold_notifications();

 private:
  std::shared_ptr<detail::DocState> state_;
};

}  // namespace rovedizi::crdt
