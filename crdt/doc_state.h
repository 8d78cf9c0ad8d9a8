// The shared state behind a Document and its handles: containers, change log, open transaction,
// pending changes and subscribers. Every member is guarded by `mutex` except the subscriber
// lists, which have their own.
#pragma once

#include <boost/json/value.hpp>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "crdt/blob_codec.h"
#include "crdt/change.h"
#include "crdt/chunked_store.h"
#include "crdt/document.h"
#include "crdt/event.h"
#include "crdt/map_slots.h"
#include "crdt/op_log.h"
#include "crdt/sequence.h"
#include "crdt/snapshot_cache.h"
#include "crdt/version.h"
#include "util/heap_arena.h"

namespace rovedizi::crdt::detail {

struct IdHash {
  std::size_t operator()(Id id) const noexcept {
    return std::hash<std::uint64_t>{}(id.peer * 0x9e3779b97f4a7c15ULL ^
                                      static_cast<std::uint32_t>(id.counter));
  }
};

// An unordered map that takes no memory until its first entry: every container has the maps of
// the list kinds, and most never use them. Look-ups in an empty one return its end().
template <class K, class V, class H>
class LazyMap {
  using Map = std::unordered_map<K, V, H>;

 public:
  using iterator = typename Map::iterator;
  using const_iterator = typename Map::const_iterator;

  iterator find(const K& key) { return map_ ? map_->find(key) : empty().end(); }
  const_iterator find(const K& key) const { return map_ ? map_->find(key) : empty().cend(); }
  iterator begin() { return map_ ? map_->begin() : empty().end(); }
  iterator end() { return map_ ? map_->end() : empty().end(); }
  const_iterator begin() const { return map_ ? map_->cbegin() : empty().cend(); }
  const_iterator end() const { return map_ ? map_->cend() : empty().cend(); }
  std::size_t size() const { return map_ ? map_->size() : 0; }
  V& operator[](const K& key) {
    if (!map_) map_ = std::make_unique<Map>();
    return (*map_)[key];
  }

 private:
  // Shared by every empty map and never written, so reading it from any thread is safe.
  static Map& empty() {
    static Map none;
    return none;
  }
  std::unique_ptr<Map> map_;
};

// A child container's id as the index of containers holds it: the creating atom and the type.
struct ChildKey {
  PeerId peer = 0;
  Counter counter = 0;
  ContainerType type = ContainerType::map;
  friend bool operator==(const ChildKey&, const ChildKey&) = default;
};

// Child containers by key: an open-addressing table of container indexes (4 bytes a slot, at
// most three quarters full), each key read back from its container. A chat document has three
// child containers per entry, where a hash node each took ten times the room.
class ChildIndex {
 public:
  // `key_of(index)` gives the key of the container at `index`.
  template <class KeyOf>
  std::optional<std::uint32_t> find(const ChildKey& key, KeyOf key_of) const {
    if (slots_.empty()) return std::nullopt;
    for (std::size_t i = start(key);; i = (i + 1) & (slots_.size() - 1)) {
      const std::uint32_t held = slots_[i];
      if (held == kEmpty) return std::nullopt;
      if (key_of(held) == key) return held;
    }
  }
  // Adds `index` under `key`, which must not be held yet.
  template <class KeyOf>
  void insert(const ChildKey& key, std::uint32_t index, KeyOf key_of) {
    if ((count_ + 1) * 4 > slots_.size() * 3) {
      std::vector<std::uint32_t> old = std::move(slots_);
      slots_.assign(std::max<std::size_t>(16, old.size() * 2), kEmpty);
      for (std::uint32_t held : old)
        if (held != kEmpty) place(key_of(held), held);
    }
    place(key, index);
    ++count_;
  }

 private:
  static constexpr std::uint32_t kEmpty = 0xffffffff;
  std::size_t start(const ChildKey& key) const {
    std::uint64_t h = key.peer ^
                      (static_cast<std::uint64_t>(static_cast<std::uint32_t>(key.counter)) << 3) ^
                      static_cast<std::uint64_t>(key.type);
    h ^= h >> 31;
    h *= 0x9e3779b97f4a7c15ULL;
    h ^= h >> 29;
    return static_cast<std::size_t>(h) & (slots_.size() - 1);
  }
  void place(const ChildKey& key, std::uint32_t index) {
    std::size_t i = start(key);
    while (slots_[i] != kEmpty) i = (i + 1) & (slots_.size() - 1);
    slots_[i] = index;
  }

  std::vector<std::uint32_t> slots_;  // a power of two of them, or none
  std::size_t count_ = 0;
};

struct MovableElement {
  Payload value;
  Id slot;  // the sequence atom holding its current position
  PeerId peer = 0;
  Lamport lamport = 0;
  bool deleted = false;
};

// One container. Its fields are ordered so that the small ones share words: a chat document
// holds four per entry.
struct ContainerState {
  Id atom;         // children: the creating atom (with `type`, the container's id)
  Id parent_atom;  // the write that linked it to its parent

  MapSlots map;
  std::unique_ptr<Sequence> seq;
  LazyMap<Id, MovableElement, IdHash> elements;  // movable lists
  LazyMap<Id, Id, IdHash> slot_element;          // movable lists: move slots

  std::uint32_t index = 0;              // in the document's container table
  std::uint32_t root_name = 0;          // roots: in the document's root names
  std::uint32_t parent_key = 0;         // map parents: the key, in the document's map keys
  std::optional<std::uint32_t> parent;  // children whose creating write was applied
  ContainerType type = ContainerType::map;
  bool root = false;
  bool written = false;  // some op targeted it
};

// What a commit or import hands to subscribers once the lock is released.
struct Emission {
  std::string local_update;  // empty when not a local commit
  std::optional<DocEvent> event;
};

using PendingKey = std::tuple<PeerId, Counter, std::uint32_t>;  // peer, counter, length

// What an import will do, decided before the document changes: the changes to apply in order
// (pointing into the decoded changes or into the pending set), the pending entries it takes
// out, and the changes left waiting.
struct ImportPlan {
  struct Waiting {
    Change* change = nullptr;  // null once released again within the plan
    bool from_blob = false;
  };
  std::vector<Change*> order;
  std::vector<std::uint64_t> released;  // pending serials applied, dropped or waiting again
  std::set<PendingKey> released_keys;
  std::vector<Waiting> waiting;
  // Per peer, the end of the `waiters` entries the plan went through (all of them released).
  std::unordered_map<PeerId, std::multimap<Counter, std::uint64_t>::iterator> scanned;
  ImportStatus status;
};

struct FrozenChange {
  PeerId peer = 0;
  std::size_t index = 0;   // in log[peer]
  std::size_t packed = 0;  // its packed ops when frozen
  std::optional<Op> last;  // a copy of its last op then
  bool sealed = false;     // not the last of its peer: it never changes
  std::size_t ops() const { return packed + (last ? 1 : 0); }
};

struct FrozenSnapshot {
  std::vector<FrozenChange> changes;  // in snapshot order
  BlobBody frame;                     // kind and version vectors
};

// The arenas of a document's texts, for the packed change log.
class DocTexts final : public TextArenas {
 public:
  explicit DocTexts(const ChunkedStore<ContainerState>& containers) : containers_(containers) {}
  std::optional<std::uint32_t> find(std::uint32_t container, Id first,
                                    std::string_view text) const override;
  std::string_view read(std::uint32_t container, std::uint32_t at,
                        std::uint32_t len) const override;
  // Notes that the text of the atoms from `first` was just stored at `at` in the arena of
  // `container`: the change being made or applied packs its ops in that order, so each finds
  // its bytes here instead of searching the sequence.
  void stored(std::uint32_t container, Id first, std::uint32_t at);
  // Forgets the stores noted (their change is packed).
  void packed();

 private:
  struct Stored {
    Id first;
    std::uint32_t container = 0;
    std::uint32_t at = 0;
  };
  // A longer transaction's later ops search instead.
  static constexpr std::size_t kMaxNoted = std::size_t{1} << 16;

  const ChunkedStore<ContainerState>& containers_;
  mutable std::vector<Stored> noted_;
  mutable std::size_t next_ = 0;  // the first store not yet matched
};

struct DocState {
  // First, so it closes after every other member has freed its blocks.
  util::OwnedHeapArena arena;
  mutable std::recursive_mutex mutex;
  PeerId peer = 0;

  ChunkedStore<ContainerState> containers;
  // Container table indexes: roots by id, children by their compact key.
  std::unordered_map<ContainerId, std::uint32_t, ContainerIdHash> root_index;
  ChildIndex child_index;
  std::vector<std::string> root_names;

  std::unordered_map<PeerId, std::vector<LoggedChange>> log;  // per peer, ascending counters
  PeerTable peer_table;  // the peers of the log's ops and of map slots
  KeyTable map_keys;     // the keys of map slots
  DocTexts log_texts{containers};
  VersionVector vv;
  std::vector<Id> frontier;
  Lamport next_lamport = 0;
  // What the last snapshot export kept for the next one.
  SnapshotCache snapshot_cache;

  std::optional<Change> txn;
  // Changes waiting for dependencies, by arrival serial; `waiters` maps a peer to (end counter
  // needed, serial) for the first dependency each one misses.
  std::map<std::uint64_t, Change> pending;
  std::uint64_t next_pending = 0;
  std::set<PendingKey> pending_keys;
  std::unordered_map<PeerId, std::multimap<Counter, std::uint64_t>> waiters;

  std::vector<std::uint32_t> touched;
  std::unordered_set<std::uint32_t> touched_set;
  // The lists touched since the last event: the first index an edit of each reached, so that
  // the elements before it are known to stand where they stood.
  std::unordered_map<std::uint32_t, std::uint64_t> list_edit_from;

  // Events made (their change already in vv) that have not yet been through every event
  // subscriber: being delivered on the committing thread, or held back there.
  std::atomic<std::uint64_t> undelivered_events{0};
  std::mutex subscriber_mutex;
  std::uint64_t next_subscriber = 1;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<LocalUpdateCallback>>> local_subscribers;
  std::vector<std::pair<std::uint64_t, std::shared_ptr<EventCallback>>> event_subscribers;
  // Threads holding back their subscriber calls (Document::hold_notifications); guarded by
  // subscriber_mutex.
  struct Hold {
    std::thread::id thread;
    int depth = 0;
    std::vector<Emission> queued;
  };
  std::vector<Hold> holds;

  std::uint32_t container_index(const ContainerId& id);
  ContainerState& container(const ContainerId& id) { return containers[container_index(id)]; }
  // The same, trying the table slot `hint` first (a container keeps its slot for good); `hint`
  // is set to the container's slot.
  ContainerState& container(const ContainerId& id, std::uint32_t& hint) {
    if (hint < containers.size()) {
      ContainerState& c = containers[hint];
      if (c.type == id.type && c.root == id.root &&
          (id.root ? root_names[c.root_name] == id.name : c.atom == id.id))
        return c;
    }
    ContainerState& c = container(id);
    hint = c.index;
    return c;
  }
  const ContainerState* find(const ContainerId& id) const;
  ContainerId id_of(const ContainerState& c) const;
  // The child key of the container at `index` (a child's).
  ChildKey child_key_of(std::uint32_t index) const;
  // The atom of the write a map slot holds.
  Id slot_atom(const MapSlot& slot) const;

  // Local edits. Each appends one op to the open transaction (opening it) and applies it.
  Counter next_local_counter() const;
  Lamport lamport_at(Counter counter) const;
  // `text` holds valid code points (no surrogates, none above U+10FFFF).
  void text_insert(ContainerState& c, std::uint64_t pos, std::u32string_view text);
  void seq_delete(ContainerState& c, std::uint64_t pos, std::uint64_t count);
  Id list_insert(ContainerState& c, std::uint64_t pos, Payload value);
  void map_set(ContainerState& c, std::string key, std::optional<Payload> value);
  void list_move(ContainerState& c, std::uint64_t from, std::uint64_t to);

  // Closes the open transaction; returns what to deliver.
  Emission commit(std::string_view origin);
  // Decides what importing `changes` does, changing nothing (it hands out places to change). Fails
  // with clock_jump when one of them carries a lamport ahead of the document's clock once all it
  // depends on is held (an honest author takes the next lamport of a document holding exactly that
  // past, so it never is). A waiting change from an earlier import that does so is dropped instead,
  // so that it cannot block the honest change it waited for.
  std::expected<ImportPlan, CrdtError> plan_import(std::vector<Change>& changes);
  // Carries the plan out: `changes` are those planned, their ops indexing `containers`.
  // Returns the status and what to deliver.
  ImportStatus import(const std::vector<ContainerId>& containers, std::vector<Change>& changes,
                      ImportPlan plan, std::string_view origin, Emission& emission);

  // A snapshot in steps, so that other callers never wait for a whole document's encoding:
  // freeze_snapshot (under the lock) fixes the changes and ops it holds, write_frozen writes
  // them a step at a time, taking the lock for each step, and seal_blob finishes the blob
  // without it. Only the last change of a peer ever changes, and only by growing its last op
  // or gaining ops after it (packing the one before): the frozen form copies the last op and
  // reads the packed ones in place.
  // write_frozen reuses the stretches of `cache` that still stand (moving them out).
  FrozenSnapshot freeze_snapshot() const;
  WrittenSnapshot write_frozen(const FrozenSnapshot& frozen, SnapshotCache& cache) const;
  std::string export_range(PeerId peer, Counter start, Counter end) const;

  // Reading.
  bool attached(const ContainerState& c, int depth = 0) const;
  std::optional<Entry> entry_of(const ContainerState& c, const Payload& p, Id atom) const;
  std::vector<std::pair<Id, const Payload*>> list_items(const ContainerState& c) const;
  std::optional<std::pair<Id, const Payload*>> list_item(const ContainerState& c,
                                                         std::uint64_t index) const;
  std::uint64_t list_size(const ContainerState& c) const;
  boost::json::value deep_value(const ContainerState& c, int depth = 0) const;
  // The deep value of an element or map slot written by `atom`; a child container is read at
  // `depth`.
  boost::json::value element_value(const Payload& p, Id atom, int depth) const;

 private:
  Op& push_op(Op op);
  void touch(std::uint32_t index);
  // An edit of list `c` that leaves its elements before `at` in place.
  void note_list_edit(const ContainerState& c, std::uint64_t at);
  // The same for an op of another document: where its atoms (`len` of them from `first`) sit.
  void note_list_atoms(const ContainerState& c, Id first, std::uint32_t len);
  void apply_op(const Op& op, PeerId peer, Lamport lamport);
  void link_child(ContainerState& parent, Id atom, ContainerType type, const std::string* key);
  void record_change(Change change);
  DocEvent make_event(EventTrigger trigger, std::string_view origin);
  std::vector<PathStep> path_of(std::uint32_t index) const;
};

// The document's lock for a change: while it is held, the document's arena is the thread's
// current one, so what the change allocates sits with the document's other blocks and goes
// back to the system with them. Reads take the plain lock: what they hand out is the caller's,
// and so is what a change builds for its caller after `changed()`.
class ChangeLock {
 public:
  explicit ChangeLock(const DocState& state) : lock_(state.mutex), scope_(state.arena.get()) {}
  // The change is made; the lock stays held for what is read after it.
  void changed() { scope_.end(); }
  void unlock() {
    scope_.end();
    lock_.unlock();
  }

 private:
  std::unique_lock<std::recursive_mutex> lock_;
  util::ArenaScope scope_;
};

}  // namespace rovedizi::crdt::detail
