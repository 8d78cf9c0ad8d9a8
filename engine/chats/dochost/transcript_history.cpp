#include "engine/chats/dochost/transcript_history.h"

#include <algorithm>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>

#include "chat_doc/crdt_access.h"
#include "chat_doc/transcript_read.h"

namespace rovedizi::dochost {

using chat_doc::SessionMessageEntry;

TranscriptHistory TranscriptHistory::empty() {
  static const auto entries = std::make_shared<const EntryList>();
  static const auto baseline = std::make_shared<const chat_doc::ReplayBaseline>();
  return TranscriptHistory{entries, baseline};
}

namespace {

// The text length a replay left in a part: its "text" (a text part) or "reasoning" (a
// reasoning part) in UTF-8 bytes; 0 for any other part or value.
std::uint64_t replayed_length(const crdt::MapHandle& part) {
  const auto kind = chat_doc::crdt_access::string_at(part, "kind");
  std::string_view key;
  if (kind == "text") {
    key = "text";
  } else if (kind == "reasoning") {
    key = "reasoning";
  } else {
    return 0;
  }
  if (auto text = part.get_container<crdt::TextHandle>(key)) return text->length_utf8();
  if (auto plain = chat_doc::crdt_access::plain(part, key)) {
    if (const auto* str = std::get_if<std::string>(&plain->data)) return str->size();
  }
  return 0;
}

}  // namespace

void TranscriptChangeTracker::track(const crdt::DocEvent& event, crdt::Document& doc) {
  util::ArenaScope scope(arena_.get());
  const bool replay = event.trigger == crdt::EventTrigger::import && event.origin == kReplayOrigin;
  std::vector<std::pair<crdt::ContainerId, crdt::ContainerId>> parts;  // (message, part)
  std::lock_guard lock(mutex_);
  ++events_;
  for (const auto& diff : event.diffs) {
    if (diff.path.empty()) continue;
    const auto& root = diff.path.front();
    const auto* name = std::get_if<std::string>(&root.index);
    if (!root.container.root) {
      // A container whose creating write is unknown here: it may sit anywhere.
      whole_ = true;
      continue;
    }
    if (!name || *name != chat_doc::kMessagesRoot) continue;
    messages_changed_ = true;
    if (diff.path.size() == 1) {
      list_changed_ = true;  // an entry was inserted, removed or replaced
      list_kept_ = std::min(list_kept_, diff.kept_prefix.value_or(0));
    } else {
      touched_.insert(diff.path[1].container);
    }
    const auto* key =
        diff.path.size() >= 4 ? std::get_if<std::string>(&diff.path[2].index) : nullptr;
    if (key && *key == "parts") parts.emplace_back(diff.path[1].container, diff.path[3].container);
  }
  for (const auto& [message, part_id] : parts) {
    auto part = doc.container<crdt::MapHandle>(part_id);
    if (!part) continue;
    PartRow& row = parts_[part_id];
    part_owner_.insert_or_assign(part_id, message);
    if (!replay) {
      row.local = true;
    } else if (!row.local) {
      if (!row.replayed) ++replayed_parts_;
      row.replayed = replayed_length(*part);
    }
  }
}

void TranscriptChangeTracker::rebuild_baseline(crdt::Document& doc) {
  // No replay has touched a part: the baseline is empty, without a look at the entries.
  if (replayed_parts_ == 0) {
    if (!baseline_->empty()) baseline_ = std::make_shared<const chat_doc::ReplayBaseline>();
    return;
  }
  // Each entry is shown under its own id, or under the entry it continues when that one is a
  // root (an entry that continues nothing).
  std::unordered_map<std::string, std::string> shown_as;
  std::unordered_set<std::string> roots;
  for (const auto& slot : slots_) {
    if (!slot) continue;
    const auto& of = slot->continuation_of;
    shown_as[slot->id] = of && roots.contains(*of) ? *of : slot->id;
    if (!of) roots.insert(slot->id);
  }
  chat_doc::ReplayBaseline baseline;
  for (const auto& [part_id, row] : parts_) {
    if (!row.replayed) continue;
    auto owner = part_owner_.find(part_id);
    if (owner == part_owner_.end()) continue;
    auto part = doc.container<crdt::MapHandle>(part_id);
    auto message = doc.container<crdt::MapHandle>(owner->second);
    if (!part || !message) continue;
    auto part_key = chat_doc::crdt_access::string_at(*part, "id");
    auto message_key = chat_doc::crdt_access::string_at(*message, "id");
    if (!part_key || !message_key) continue;
    auto shown = shown_as.find(*message_key);
    if (shown == shown_as.end()) continue;
    baseline[shown->second][*part_key] = *row.replayed;
  }
  if (baseline != *baseline_)
    baseline_ = std::make_shared<const chat_doc::ReplayBaseline>(std::move(baseline));
}

void TranscriptChangeTracker::reset() {
  util::ArenaScope scope(arena_.get());
  std::lock_guard refreshing(refresh_mutex_);
  slot_ids_.clear();
  slots_.clear();
  slot_of_.clear();
  slots_list_.clear();
  unreadable_ = 0;
  continuations_ = 0;
  std::lock_guard lock(mutex_);
  whole_ = true;
  list_changed_ = false;
  list_kept_ = kAllKept;
  messages_changed_ = false;
  parts_.clear();
  replayed_parts_ = 0;
  part_owner_.clear();
  baseline_ = std::make_shared<const chat_doc::ReplayBaseline>();
  touched_.clear();
}

// What a refresh takes out of the document under its write lock: the values of the entries it
// must parse, and for a read of the list the element ids with the entries it keeps.
struct TranscriptChangeTracker::Copied {
  enum class Kind { touched, appended, list, whole };
  Kind kind = Kind::touched;
  crdt::VersionVector version;
  std::unordered_set<crdt::ContainerId, crdt::ContainerIdHash> touched;
  // List and whole: every element's; appended: those of the elements after the slots.
  std::vector<std::optional<crdt::ContainerId>> ids;
  std::vector<EntryPtr> slots;  // whole: the entries read
  // List: for each element, the slot whose entry it keeps, or kParsed when it is parsed anew.
  // Slot numbers, not entries: taking a reference to each of thousands of entries would touch
  // every entry's count, where an append changes one.
  std::vector<std::size_t> kept;
  static constexpr std::size_t kParsed = ~std::size_t{0};
  std::vector<std::pair<std::size_t, boost::json::value>> values;  // (slot, value) to parse
  std::vector<std::pair<std::size_t, EntryPtr>> parsed;            // (slot, entry or none)
};

bool TranscriptChangeTracker::copy_touched(chat_doc::ChatDoc& doc, Copied& out) const {
  crdt::ListHandle list = doc.messages();
  if (list.size() != slots_.size()) return false;
  out.values.clear();
  for (const auto& id : out.touched) {
    auto it = slot_of_.find(id);
    if (it == slot_of_.end()) return false;
    auto map = list.get_container<crdt::MapHandle>(it->second);
    if (!map || map->id() != id) return false;
    out.values.emplace_back(it->second, map->deep_value());
  }
  out.kind = Copied::Kind::touched;
  return true;
}

// Messages only added after every slot: the new ones are read, and the slots' entries that
// changed inside. The list is read from the slots' end on, so an append costs what it adds
// whatever the transcript's length.
bool TranscriptChangeTracker::copy_appended(chat_doc::ChatDoc& doc, Copied& out) const {
  crdt::ListHandle list = doc.messages();
  const std::size_t held = slot_ids_.size();
  const std::size_t size = list.size();
  if (size < held) return false;
  out.values.clear();
  for (const auto& id : out.touched) {
    auto it = slot_of_.find(id);
    if (it == slot_of_.end()) continue;  // a new message, read below with the others
    auto map = list.get_container<crdt::MapHandle>(it->second);
    if (!map || map->id() != id) return false;
    out.values.emplace_back(it->second, map->deep_value());
  }
  out.ids.clear();
  for (std::size_t i = held; i < size; ++i) {
    // An element that is no map is read (and skipped) the way a whole read does it.
    auto map = list.get_container<crdt::MapHandle>(i);
    if (!map) return false;
    out.ids.emplace_back(map->id());
    out.values.emplace_back(i, map->deep_value());
  }
  out.kind = Copied::Kind::appended;
  return true;
}

bool TranscriptChangeTracker::copy_list(chat_doc::ChatDoc& doc, Copied& out) const {
  const std::vector<crdt::Entry> elements = doc.messages().entries();
  // The slots of the touched entries, parsed again wherever they sit now.
  std::vector<bool> touched_slot(slot_ids_.size(), false);
  for (const auto& id : out.touched) {
    if (auto held = slot_of_.find(id); held != slot_of_.end()) touched_slot[held->second] = true;
  }
  out.ids.assign(elements.size(), std::nullopt);
  out.kept.assign(elements.size(), Copied::kParsed);
  out.values.clear();
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const auto* id = std::get_if<crdt::ContainerId>(&elements[i]);
    // An element that is no map is read (and skipped) the way a whole read does it.
    if (!id || id->type != crdt::ContainerType::map) return false;
    out.ids[i] = *id;
    // An entry kept is looked for where it was first: after an append, every one is there.
    const bool in_place = i < slot_ids_.size() && slot_ids_[i] == *id;
    const auto held = in_place ? slot_of_.end() : slot_of_.find(*id);
    if (in_place || held != slot_of_.end()) {
      const std::size_t slot = in_place ? i : held->second;
      if (!touched_slot[slot]) {
        out.kept[i] = slot;
        continue;
      }
    }
    auto map = doc.document().container<crdt::MapHandle>(*id);
    if (!map) return false;
    out.values.emplace_back(i, map->deep_value());
  }
  out.kind = Copied::Kind::list;
  return true;
}

bool TranscriptChangeTracker::copy_all(chat_doc::ChatDoc& doc, std::string_view chat_id,
                                       Copied& out) const {
  crdt::ListHandle list = doc.messages();
  boost::json::value value = list.deep_value();
  if (!value.is_array()) {
    spdlog::warn("transcript read failed chat={} error={}", chat_id, "messages is not a list");
    return false;
  }
  auto& array = value.get_array();
  out.ids.assign(array.size(), std::nullopt);
  out.slots.assign(array.size(), nullptr);
  out.values.clear();
  out.values.reserve(array.size());
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (auto map = list.get_container<crdt::MapHandle>(i)) out.ids[i] = map->id();
    out.values.emplace_back(i, std::move(array[i]));
  }
  out.kind = Copied::Kind::whole;
  return true;
}

void TranscriptChangeTracker::count_slots() {
  unreadable_ = 0;
  continuations_ = 0;
  for (const auto& slot : slots_) {
    if (!slot) {
      ++unreadable_;
    } else if (slot->continuation_of) {
      ++continuations_;
    }
  }
}

void TranscriptChangeTracker::count_slot(const EntryPtr& slot, bool add) {
  std::size_t* count = !slot ? &unreadable_ : slot->continuation_of ? &continuations_ : nullptr;
  if (count) add ? ++*count : --*count;
}

void TranscriptChangeTracker::install_touched(const Copied& copied) {
  for (const auto& [at, entry] : copied.parsed) {
    auto& slot = slots_[at];
    count_slot(slot, false);
    slot = entry;
    count_slot(slot, true);
    slots_list_.set(at, slot);
  }
}

void TranscriptChangeTracker::install_appended(Copied& copied) {
  const std::size_t held = slots_.size();
  for (auto& [at, entry] : copied.parsed) {
    count_slot(entry, true);
    if (at < held) {
      count_slot(slots_[at], false);
      slots_list_.set(at, entry);
      slots_[at] = std::move(entry);
      continue;
    }
    // The new messages come after the changed ones, in order.
    const auto& id = copied.ids[at - held];
    slot_of_[*id] = at;
    slot_ids_.push_back(id);
    slots_list_.push_back(entry);
    slots_.push_back(std::move(entry));
  }
}

void TranscriptChangeTracker::install_list(Copied& copied) {
  auto& ids = copied.ids;
  // Entries only appended: every element before the new ones keeps its slot, and the published
  // list keeps every chunk that did not change.
  const bool appended =
      ids.size() >= slot_ids_.size() && std::equal(slot_ids_.begin(), slot_ids_.end(), ids.begin());
  if (appended) {
    for (auto& [at, entry] : copied.parsed) {
      if (at < slots_.size()) {
        count_slot(slots_[at], false);
        count_slot(entry, true);
        slots_list_.set(at, entry);
        slots_[at] = std::move(entry);
        continue;
      }
      // The new elements, in order: none of them is kept, so each one is parsed.
      count_slot(entry, true);
      slot_of_[*ids[at]] = at;
      slots_list_.push_back(entry);
      slots_.push_back(std::move(entry));
    }
    slot_ids_ = std::move(ids);
    return;
  }
  std::vector<EntryPtr> slots(ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (copied.kept[i] != Copied::kParsed) slots[i] = std::move(slots_[copied.kept[i]]);
  }
  for (auto& [at, entry] : copied.parsed) slots[at] = std::move(entry);
  slots_list_ = EntryList(slots);
  slot_of_.clear();
  for (std::size_t i = 0; i < ids.size(); ++i) slot_of_[*ids[i]] = i;
  slot_ids_ = std::move(ids);
  slots_ = std::move(slots);
  count_slots();
}

void TranscriptChangeTracker::install_all(Copied& copied) {
  for (auto& [at, entry] : copied.parsed) copied.slots[at] = std::move(entry);
  slot_of_.clear();
  for (std::size_t i = 0; i < copied.ids.size(); ++i) {
    if (copied.ids[i]) slot_of_[*copied.ids[i]] = i;
  }
  slot_ids_ = std::move(copied.ids);
  slots_ = std::move(copied.slots);
  slots_list_ = EntryList(slots_);
  count_slots();
}

TranscriptHistory TranscriptChangeTracker::fold() const {
  // Nothing to fold or skip: the slots as they are, sharing their unchanged chunks.
  if (unreadable_ == 0 && continuations_ == 0)
    return TranscriptHistory{std::make_shared<const EntryList>(slots_list_), baseline_};
  std::vector<EntryPtr> raw;
  raw.reserve(slots_.size());
  for (const auto& slot : slots_)
    if (slot) raw.push_back(slot);
  auto out = std::make_shared<EntryList>();
  if (continuations_ == 0) {
    for (auto& e : raw) out->push_back(std::move(e));
    return TranscriptHistory{std::move(out), baseline_};
  }
  std::vector<SessionMessageEntry> copies;
  copies.reserve(raw.size());
  for (const auto& e : raw) copies.push_back(*e);
  auto folded = chat_doc::schema::fold_continuations(std::move(copies));
  // An entry that folding left as it was keeps its shared value.
  std::unordered_map<std::string_view, const EntryPtr*> by_id;
  for (const auto& e : raw) by_id[e->id] = &e;
  for (auto& e : folded) {
    auto it = by_id.find(e.id);
    if (it != by_id.end() && **it->second == e) {
      out->push_back(*it->second);
    } else {
      out->push_back(std::make_shared<const SessionMessageEntry>(std::move(e)));
    }
  }
  return TranscriptHistory{std::move(out), baseline_};
}

std::optional<TranscriptHistory> TranscriptChangeTracker::refresh(
    chat_doc::ChatDoc& doc, std::string_view chat_id, std::optional<TrackedTranscript>* tracked) {
  util::ArenaScope scope(arena_.get());
  std::lock_guard refreshing(refresh_mutex_);
  Copied copied;
  bool messages_changed = false;
  std::uint64_t events_at_copy = 0;
  {
    // Writers build an entry under the write lock (each edit is visible at once): values copied
    // under it hold no entry half made. The parse waits until it is released.
    std::lock_guard write(doc.write_lock());
    std::lock_guard lock(mutex_);
    // Commits what is open; its event waits for the write lock to go, and then counts.
    if (tracked) copied.version = doc.document().version();
    events_at_copy = events_;
    copied.touched = std::move(touched_);
    touched_.clear();
    bool read = false;
    if (!whole_) {
      read = !list_changed_ && copy_touched(doc, copied);
      // The events tell where the list changed only once every change in the document has
      // had its event tracked. What is open is committed first (as above, with `tracked`); its
      // event waits for the write lock, so an open change sends the read to the whole list.
      if (!read && list_changed_ && list_kept_ >= slot_ids_.size()) {
        if (!tracked) (void)doc.document().version();
        if (doc.document().undelivered_events() == 0) read = copy_appended(doc, copied);
      }
      if (!read) read = copy_list(doc, copied);
    }
    if (!read && !copy_all(doc, chat_id, copied)) {
      whole_ = true;
      return std::nullopt;
    }
    whole_ = false;
    list_changed_ = false;
    list_kept_ = kAllKept;
    messages_changed = std::exchange(messages_changed_, false);
  }
  copied.parsed.reserve(copied.values.size());
  for (auto& [at, value] : copied.values) {
    auto entry = chat_doc::schema::parse_entry(value);
    if (entry) {
      copied.parsed.emplace_back(at,
                                 std::make_shared<const SessionMessageEntry>(std::move(*entry)));
    } else {
      spdlog::warn("schema: skipping unsalvageable transcript entry chat={} error={}", chat_id,
                   entry.error().error.message);
      copied.parsed.emplace_back(at, nullptr);
    }
  }
  switch (copied.kind) {
    case Copied::Kind::touched:
      install_touched(copied);
      break;
    case Copied::Kind::appended:
      install_appended(copied);
      break;
    case Copied::Kind::list:
      install_list(copied);
      break;
    case Copied::Kind::whole:
      install_all(copied);
      break;
  }
  if (tracked) {
    TrackedTranscript& out = tracked->emplace();
    out.version = std::move(copied.version);
    out.events = events_at_copy;
    if (unreadable_ == 0) {
      out.entries = slots_list_;
    } else {
      for (const auto& slot : slots_)
        if (slot) out.entries.push_back(slot);
    }
  }
  std::lock_guard lock(mutex_);
  if (messages_changed) rebuild_baseline(doc.document());
  return fold();
}

bool TranscriptChangeTracker::still_current(chat_doc::ChatDoc& doc,
                                            const TrackedTranscript& tracked) {
  // Before the mutex: what this commits is tracked at once, on this thread.
  const crdt::VersionVector now = doc.document().version();
  // A change another thread committed before the copy (so in its version) may not have been
  // tracked yet, and then the copy lacks it: the copy serves only once every event of the
  // version has been tracked (an event tracked since the copy changes the count below).
  const bool all_tracked = doc.document().undelivered_events() == 0;
  std::lock_guard lock(mutex_);
  return all_tracked && now == tracked.version && events_ == tracked.events;
}

}  // namespace rovedizi::dochost
