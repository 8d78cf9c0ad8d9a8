#pragma once

// A chat's transcript as viewers see it (continuations folded into the entries they continue)
// and its replay baseline, kept up to date from the document's change events.
//
// The tracker records which message maps each change touched; a refresh re-reads only those
// entries. When the list itself changed (an insert, removal or move of a message) it reads the
// list's element ids, keeps the entry of every element it already holds and parses only the new
// and touched ones; the whole list is read and parsed only after a reset or a change it cannot
// place. Unchanged entries keep their shared value, and the published list shares its unchanged
// chunks with the last one (chat_doc::SharedEntryList; after appends too), so a refresh and the
// delta that follows cost what changed, not the length of the transcript (a transcript with
// continuations to fold or unreadable entries is still folded whole).
//
// The replay baseline: for the text and reasoning parts that rows replayed from the chat's room
// (imports with `kReplayOrigin`) touched while viewers watched and no local change touched, the
// length of their text after the last such replay, under the id of the entry they are shown in
// (a continuation's parts under the entry it continues). It is rebuilt after a change inside
// "messages" and keeps its shared value while it reads the same.
//
// Thread safety: track() runs on whatever thread committed the change; refresh() runs on the
// blocking pool. A refresh copies the values of the entries it must parse under the document's
// write lock (writers build a whole entry under that lock, so a refresh never reads one half
// made) and parses them after it let go, so writers never wait for a long parse. refresh() and
// reset() take the refresh mutex, one at a time; each takes the tracker's mutex only briefly,
// after the write lock. Published values are immutable and shared.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "chat_doc/chat_doc.h"
#include "chat_doc/message_part.h"
#include "chat_doc/shared_entry_list.h"
#include "chat_doc/transcript_delta.h"
#include "crdt/document.h"
#include "crdt/event.h"
#include "crdt/types.h"
#include "util/heap_arena.h"

namespace rovedizi::dochost {

// The origin of the imports of rows and checkpoints received from a chat's room.
inline constexpr std::string_view kReplayOrigin = "rovedizi:transcript-replay";

using EntryPtr = chat_doc::SharedEntry;
// Chunked: a history published after one entry changed shares every other chunk with the last.
using EntryList = chat_doc::SharedEntryList;

// The value of a chat's history channel; both members are never null.
struct TranscriptHistory {
  std::shared_ptr<const EntryList> entries;
  std::shared_ptr<const chat_doc::ReplayBaseline> baseline;

  static TranscriptHistory empty();
};

// The transcript a refresh read, as a session's start takes it: every readable entry in order,
// continuations unfolded (what chat_doc::schema::read_messages gives), the document version the
// refresh copied it at, and how many events the tracker had taken then.
struct TrackedTranscript {
  crdt::VersionVector version;
  std::uint64_t events = 0;
  EntryList entries;
};

class TranscriptChangeTracker {
 public:
  // Notes what one document event touched; the parts a replay touched are read in `doc`.
  void track(const crdt::DocEvent& event, crdt::Document& doc);
  // Forgets everything: the next refresh reads the whole list.
  void reset();
  // Brings the cached entries up to date with the document and returns the history to publish,
  // or nothing when the messages cannot be read (logged; the caller keeps what it published).
  // With `tracked`, also sets it to the transcript the refresh read.
  std::optional<TranscriptHistory> refresh(chat_doc::ChatDoc& doc, std::string_view chat_id,
                                           std::optional<TrackedTranscript>* tracked = nullptr);
  // Whether `tracked` (from refresh) is the document as it is: the document still holds its
  // version, no event came to track since its copy, and no event of a change already in the
  // document is still on its way (a commit on another thread, its event not yet delivered or
  // held back). Any thread; the start calls it on the engine thread.
  bool still_current(chat_doc::ChatDoc& doc, const TrackedTranscript& tracked);

 private:
  struct Copied;
  bool copy_touched(chat_doc::ChatDoc& doc, Copied& out) const;
  bool copy_appended(chat_doc::ChatDoc& doc, Copied& out) const;
  bool copy_list(chat_doc::ChatDoc& doc, Copied& out) const;
  bool copy_all(chat_doc::ChatDoc& doc, std::string_view chat_id, Copied& out) const;
  void install_touched(const Copied& copied);
  void install_appended(Copied& copied);
  void install_list(Copied& copied);
  void install_all(Copied& copied);
  void count_slots();
  // Counts the slot's entry in (or, without `add`, out of) unreadable_ or continuations_.
  void count_slot(const EntryPtr& slot, bool add);
  TranscriptHistory fold() const;
  void rebuild_baseline(crdt::Document& doc);

  // What replays left in one part map a change touched.
  struct PartRow {
    std::optional<std::uint64_t> replayed;  // its text length after the last replay
    bool local = false;                     // a change other than a replay touched it
  };

  // What the tracker builds (its entries, the lists it publishes, what it notes of each change)
  // comes from pages of its own, which go back whole when the chat's document leaves the
  // engine. Built beside the document as a turn runs, these blocks would otherwise land between
  // the few long-lived blocks other code allocates meanwhile, and those would keep the pages of
  // hundreds of trackers resident long after they are gone. Declared first, so it closes last.
  util::OwnedHeapArena arena_;
  std::mutex refresh_mutex_;
  // Guarded by refresh_mutex_ (track() never touches them).
  // One slot per element of "messages": the element's map and its entry (none when unreadable).
  std::vector<std::optional<crdt::ContainerId>> slot_ids_;
  std::vector<EntryPtr> slots_;
  // The same entries as slots_ in the published list's form, and how many slots are
  // unreadable or continue another entry: with none, slots_list_ is the folded transcript.
  EntryList slots_list_;
  std::size_t unreadable_ = 0;
  std::size_t continuations_ = 0;
  std::unordered_map<crdt::ContainerId, std::size_t, crdt::ContainerIdHash> slot_of_;

  std::mutex mutex_;
  // Guarded by mutex_.
  bool whole_ = true;          // the next refresh reads the whole list
  bool list_changed_ = false;  // a message was inserted, removed or moved since the last refresh
  static constexpr std::size_t kAllKept = ~std::size_t{0};
  // How many of the first messages those changes left in place (each the same message at the
  // same index), as their events said.
  std::size_t list_kept_ = kAllKept;
  std::unordered_set<crdt::ContainerId, crdt::ContainerIdHash> touched_;
  std::uint64_t events_ = 0;  // the events tracked so far
  // A change touched "messages" since the baseline was last rebuilt.
  bool messages_changed_ = false;
  std::unordered_map<crdt::ContainerId, PartRow, crdt::ContainerIdHash> parts_;
  std::size_t replayed_parts_ = 0;  // the rows of parts_ with a replayed length
  // The message map that holds each tracked part map.
  std::unordered_map<crdt::ContainerId, crdt::ContainerId, crdt::ContainerIdHash> part_owner_;
  std::shared_ptr<const chat_doc::ReplayBaseline> baseline_ =
      std::make_shared<const chat_doc::ReplayBaseline>();
};

}  // namespace rovedizi::dochost
