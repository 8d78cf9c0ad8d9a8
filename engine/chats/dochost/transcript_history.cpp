#include "engine/chats/dochost/transcript_history.h"

#include <algorithm>
#include <utility>
#include <variant>

#include <spdlog/spdlog.h>

#include "chat_doc/transcript_read.h"

namespace rovedizi::dochost {

using chat_doc::SessionMessageEntry;

TranscriptHistory TranscriptHistory::empty() {
  static const auto entries = std::make_shared<const EntryList>();
  static const auto baseline = std::make_shared<const chat_doc::ReplayBaseline>();
  return TranscriptHistory{entries, baseline};
}

void TranscriptChangeTracker::track(const crdt::DocEvent& event) {
  std::lock_guard lock(mutex_);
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
    if (diff.path.size() == 1) {
      whole_ = true;  // an entry was inserted, removed or replaced
    } else {
      touched_.insert(diff.path[1].container);
    }
  }
}

void TranscriptChangeTracker::reset() {
  std::lock_guard lock(mutex_);
  whole_ = true;
  touched_.clear();
  slot_ids_.clear();
  slots_.clear();
  slot_of_.clear();
  slots_list_.clear();
  unreadable_ = 0;
  continuations_ = 0;
}

bool TranscriptChangeTracker::read_all(chat_doc::ChatDoc& doc, std::string_view chat_id) {
  crdt::ListHandle list = doc.messages();
  boost::json::value value = list.deep_value();
  if (!value.is_array()) {
    spdlog::warn("transcript read failed chat={} error={}", chat_id, "messages is not a list");
    return false;
  }
  const auto& array = value.get_array();
  slot_ids_.assign(array.size(), std::nullopt);
  slots_.assign(array.size(), nullptr);
  slot_of_.clear();
  for (std::size_t i = 0; i < array.size(); ++i) {
    if (auto map = list.get_container<crdt::MapHandle>(i)) {
      slot_ids_[i] = map->id();
      slot_of_[map->id()] = i;
    }
    auto entry = chat_doc::schema::parse_entry(array[i]);
    if (entry) {
      slots_[i] = std::make_shared<const SessionMessageEntry>(std::move(*entry));
    } else {
      spdlog::warn("schema: skipping unsalvageable transcript entry chat={} error={}", chat_id,
                   entry.error().error.message);
    }
  }
  slots_list_ = EntryList(slots_);
  unreadable_ = 0;
  continuations_ = 0;
  for (const auto& slot : slots_) {
    if (!slot) {
      ++unreadable_;
    } else if (slot->continuation_of) {
      ++continuations_;
    }
  }
  return true;
}

bool TranscriptChangeTracker::read_touched(chat_doc::ChatDoc& doc) {
  crdt::ListHandle list = doc.messages();
  if (list.size() != slots_.size()) return false;
  for (const auto& id : touched_) {
    auto it = slot_of_.find(id);
    if (it == slot_of_.end()) return false;
    auto map = list.get_container<crdt::MapHandle>(it->second);
    if (!map || map->id() != id) return false;
    auto entry = chat_doc::schema::parse_entry(map->deep_value());
    if (!entry) return false;
    auto& slot = slots_[it->second];
    if (!slot) {
      --unreadable_;
    } else if (slot->continuation_of) {
      --continuations_;
    }
    slot = std::make_shared<const SessionMessageEntry>(std::move(*entry));
    if (slot->continuation_of) ++continuations_;
    slots_list_.set(it->second, slot);
  }
  return true;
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

std::optional<TranscriptHistory> TranscriptChangeTracker::refresh(chat_doc::ChatDoc& doc,
                                                                  std::string_view chat_id) {
  std::lock_guard lock(mutex_);
  bool read = !whole_ && read_touched(doc);
  if (!read) {
    if (!read_all(doc, chat_id)) return std::nullopt;
  }
  whole_ = false;
  touched_.clear();
  return fold();
}

}  // namespace rovedizi::dochost
