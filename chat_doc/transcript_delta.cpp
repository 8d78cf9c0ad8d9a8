/*
 * Keeps a remote copy of a transcript up to date by sending either the whole list or a delta of
 * changed entries, text appends and removed ids. A producer compares the new list with the last
 * one it saw, turns the difference into a frame and writes it as JSON; the receiver reads that and
 * applies it to its own list. Anchors, text lengths and an entry count travel with a delta so that
 * the receiver notices when the two lists have drifted apart. Lists of shared pointers take a
 * shorter path that diffs only the part between their common ends.
 */
#include "chat_doc/transcript_delta.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "util/json_fields.h"

namespace rovedizi::chat_doc {

std::string TranscriptDesync::message() const {
  return "transcript delta desync: " + reason;
}

}  // namespace rovedizi::chat_doc

namespace rovedizi::chat_doc::transcript_delta {
namespace {

namespace jf = util::json_fields;

using Entries = std::vector<SessionMessageEntry>;

// Both parts must hold the same alternative, so a text part that became a reasoning part is not an
// append even if its text only grew.
bool same_text_kind(const MessagePart& a, const MessagePart& b) {
  return a.value.index() == b.value.index() && a.text() != nullptr;
}

// The single text append that turns `old_entry` into `new_entry`, if that is all that changed.
std::optional<TextAppend> as_append(const SessionMessageEntry& old_entry,
                                    const SessionMessageEntry& new_entry) {
  // An append carries nothing but text, so a change in any other field of the entry has to go out
  // as a full upsert. A new field of the entry must be added here too, or its change could be lost
  // beside an append.
  if (old_entry.id != new_entry.id || old_entry.role != new_entry.role ||
      old_entry.created_at != new_entry.created_at || old_entry.device_id != new_entry.device_id ||
      old_entry.status != new_entry.status ||
      old_entry.continuation_of != new_entry.continuation_of ||
      old_entry.duration_ms != new_entry.duration_ms ||
      old_entry.parts.size() != new_entry.parts.size()) {
    return std::nullopt;
  }
  std::optional<TextAppend> found;
  for (std::size_t i = 0; i < old_entry.parts.size(); ++i) {
    const MessagePart& a = old_entry.parts[i];
    const MessagePart& b = new_entry.parts[i];
    if (a == b) continue;
    // A second differing part rules out the append form, which describes one part only.
    if (found || !same_text_kind(a, b) || a.id() != b.id()) return std::nullopt;
    const std::string& old_text = *a.text();
    const std::string& new_text = *b.text();
    if (!new_text.starts_with(old_text)) return std::nullopt;
    // The length is that of the whole new text in bytes, not of the piece sent: going from "Hel"
    // to "Hello" gives the text "lo" and the length 5.
    found = TextAppend{new_entry.id, b.id(), new_text.substr(old_text.size()), new_text.size()};
  }
  return found;
}

// A null result means that the entry is the first. The pointer leads into the list, so it is good
// only while the list stays unchanged.
const std::string* predecessor(const Entries& list, std::size_t i) {
  return i == 0 ? nullptr : &list[i - 1].id;
}

bool same_predecessor(const std::string* a, const std::string* b) {
  // Two first entries count as having the same predecessor; a first entry and a later one do not.
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

// The result nests part lengths under entry ids, as in {"entries": {"m1": {"t": 5}}}, which is the
// form read_baseline expects.
boost::json::value baseline_value(const ReplayBaseline& baseline) {
  boost::json::object entries;
  for (const auto& [entry, parts] : baseline) {
    boost::json::object o;
    for (const auto& [part, len] : parts) o[part] = len;
    entries[entry] = std::move(o);
  }
  boost::json::object root;
  root["entries"] = std::move(entries);
  return root;
}

std::expected<ReplayBaseline, util::JsonError> read_baseline(const boost::json::value& v) {
  auto ob = jf::as_object(v, "struct ReplayBaseline");
  if (!ob) return std::unexpected(ob.error());
  const boost::json::value* entries = (*ob)->if_contains("entries");
  if (entries == nullptr) return std::unexpected(util::missing_field("entries"));
  if (!entries->is_object()) return std::unexpected(util::invalid_type(*entries, "a map"));
  ReplayBaseline out;
  for (const auto& e : entries->get_object()) {
    if (!e.value().is_object()) return std::unexpected(util::invalid_type(e.value(), "a map"));
    // The entry is created before its parts are read, so one with an empty map is still kept.
    auto& parts = out[std::string(e.key())];
    for (const auto& p : e.value().get_object()) {
      auto n = jf::as_u64(p.value());
      if (!n) return std::unexpected(util::invalid_type(p.value(), "u64"));
      parts[std::string(p.key())] = *n;
    }
  }
  return out;
}

boost::json::array entries_value(const Entries& entries) {
  boost::json::array a;
  for (const auto& e : entries) a.push_back(SessionMessageEntry::serialize(e));
  return a;
}

// The entries of a list read one by one with `read` (SessionMessageEntry::deserialize, or
// EntryOutline::read for an outline).
template <class Entry, class Read>
std::expected<std::vector<Entry>, util::JsonError> read_list(const boost::json::value& v,
                                                             Read read) {
  if (!v.is_array()) return std::unexpected(util::invalid_type(v, "a sequence"));
  std::vector<Entry> out;
  out.reserve(v.get_array().size());
  for (const auto& e : v.get_array()) {
    auto entry = read(e);
    // One unreadable element fails the whole list; no shortened list is returned.
    if (!entry) return std::unexpected(entry.error());
    out.push_back(std::move(*entry));
  }
  return out;
}

std::expected<Entries, util::JsonError> read_entries(const boost::json::value& v) {
  return read_list<SessionMessageEntry>(v, &SessionMessageEntry::deserialize);
}

// `lists_required`: an absent upsert, append or remove list fails; otherwise it is empty.
std::expected<TranscriptFrame::Delta, util::JsonError> read_delta(const boost::json::object& o,
                                                                  bool lists_required = true) {
  TranscriptFrame::Delta d;
  // The lambda below returns a pointer to this empty array when a list may be absent, so it has to
  // outlive the call; hence static.
  static const boost::json::value kNoItems = boost::json::array();
  auto list_of =
      [&](std::string_view key) -> std::expected<const boost::json::value*, util::JsonError> {
    const boost::json::value* list = o.if_contains(key);
    if (list == nullptr) {
      if (lists_required) return std::unexpected(util::missing_field(key));
      return &kNoItems;
    }
    if (!list->is_array()) return std::unexpected(util::invalid_type(*list, "a sequence"));
    return list;
  };
  auto upsert = list_of("upsert");
  if (!upsert) return std::unexpected(upsert.error());
  for (const auto& u : (*upsert)->get_array()) {
    auto uo = jf::as_object(u, "struct TranscriptUpsert");
    if (!uo) return std::unexpected(uo.error());
    auto after = jf::opt_string(**uo, "after");
    if (!after) return std::unexpected(after.error());
    const boost::json::value* entry = (*uo)->if_contains("entry");
    if (entry == nullptr) return std::unexpected(util::missing_field("entry"));
    auto e = SessionMessageEntry::deserialize(*entry);
    if (!e) return std::unexpected(e.error());
    d.upsert.push_back({std::move(*after), std::move(*e)});
  }
  auto append = list_of("append");
  if (!append) return std::unexpected(append.error());
  for (const auto& a : (*append)->get_array()) {
    auto ao = jf::as_object(a, "struct TextAppend");
    if (!ao) return std::unexpected(ao.error());
    TextAppend t;
    // The pointers in the pairs let one loop fill three members of t, with the same
    // required-string check for each.
    for (auto [key, field] :
         {std::pair{"entry", &t.entry}, std::pair{"part", &t.part}, std::pair{"text", &t.text}}) {
      auto s = jf::req_string(**ao, key);
      if (!s) return std::unexpected(s.error());
      *field = std::move(*s);
    }
    auto len = jf::req_u64(**ao, "len");
    if (!len) return std::unexpected(len.error());
    t.len = *len;
    d.append.push_back(std::move(t));
  }
  auto remove = jf::string_list(o, "remove", lists_required);
  if (!remove) return std::unexpected(remove.error());
  d.remove = std::move(*remove);
  // The count is required even when the lists are not, because the receiver checks its result
  // against it.
  auto count = jf::req_u64(o, "count");
  if (!count) return std::unexpected(count.error());
  d.count = *count;
  return d;
}

// The members of a frame beside its transcript, read into `m`.
std::expected<void, util::JsonError> read_frame_extras(const boost::json::object& o,
                                                       FrameMessage& m) {
  if (const boost::json::value* usage = jf::find(o, "contextUsage")) {
    m.context_usage = ContextUsage::from_value(*usage);
    if (!m.context_usage) return std::unexpected(util::invalid_type(*usage, "struct ContextUsage"));
  }
  if (const boost::json::value* baseline = jf::find(o, "replayBaseline")) {
    auto b = read_baseline(*baseline);
    if (!b) return std::unexpected(b.error());
    m.baseline = std::move(*b);
  }
  return {};
}

}  // namespace

ReplayBaseline replay_baseline(std::span<const SessionMessageEntry> entries) {
  ReplayBaseline out;
  for (const auto& e : entries) {
    std::map<std::string, std::uint64_t> parts;
    for (const auto& p : e.parts) {
      const std::string* text = p.text();
      // Parts without text are listed with length 0, so every part id of the entry appears in the
      // baseline.
      parts[p.id()] = text != nullptr ? text->size() : 0;
    }
    out[e.id] = std::move(parts);
  }
  return out;
}

// Describes how to get from the last list to the current one. Without a last list the answer is a
// reset. Otherwise an entry is skipped, sent as an append or sent whole, depending on its content
// and on which entry stands before it.
TranscriptFrame diff_frame(const std::vector<SessionMessageEntry>* last,
                           const std::vector<SessionMessageEntry>& current) {
  if (last == nullptr) return TranscriptFrame{TranscriptFrame::Reset{current}};
  const Entries& old_list = *last;
  // The keys are views into the ids of the old list, which must not change while the index is in
  // use. If an id occurs twice, the later position wins.
  std::unordered_map<std::string_view, std::size_t> index;
  for (std::size_t i = 0; i < old_list.size(); ++i) index[old_list[i].id] = i;

  TranscriptFrame::Delta delta;
  std::unordered_set<std::string_view> current_ids;
  for (std::size_t j = 0; j < current.size(); ++j) {
    const SessionMessageEntry& e = current[j];
    current_ids.insert(e.id);
    const std::string* new_pred = predecessor(current, j);
    auto upsert = [&] {
      delta.upsert.push_back({new_pred ? std::optional<std::string>(*new_pred) : std::nullopt, e});
    };
    auto it = index.find(e.id);
    if (it == index.end()) {
      upsert();
      continue;
    }
    const SessionMessageEntry& f = old_list[it->second];
    // Position is judged by the entry before, not by index. Going from [a, b, c] to [a, c], c has
    // the same content but now follows a, so it is upserted after a, while b is removed. An entry
    // whose predecessor stayed the same needs nothing, even if its index moved.
    bool preds_equal = same_predecessor(new_pred, predecessor(old_list, it->second));
    if (preds_equal && e == f) continue;
    // An append cannot move an entry, so it is tried only when the place is unchanged.
    if (preds_equal) {
      if (auto append = as_append(f, e)) {
        delta.append.push_back(std::move(*append));
        continue;
      }
    }
    upsert();
  }
  for (const auto& f : old_list) {
    if (!current_ids.contains(f.id)) delta.remove.push_back(f.id);
  }
  delta.count = current.size();
  // When at least half of the entries would be sent whole, the full list goes out instead. With 6
  // entries, 3 upserts are enough, as 3 * 2 >= 6; a list of fewer than 5 entries stays a delta.
  if (current.size() >= 5 && delta.upsert.size() * 2 >= current.size()) {
    return TranscriptFrame{TranscriptFrame::Reset{current}};
  }
  return TranscriptFrame{std::move(delta)};
}

// Applies a frame in a fixed order: removals, upserts, appends, then the count check. The list is
// changed in place, so after an error it keeps the steps already done and no longer matches either
// side; a reset replaces it whole.
std::expected<void, TranscriptDesync> apply_frame(std::vector<SessionMessageEntry>& local,
                                                  const TranscriptFrame& frame) {
  if (const auto* reset = std::get_if<TranscriptFrame::Reset>(&frame.value)) {
    local = reset->entries;
    return {};
  }
  const auto& d = std::get<TranscriptFrame::Delta>(frame.value);
  std::unordered_set<std::string_view> removed(d.remove.begin(), d.remove.end());
  std::erase_if(local, [&](const SessionMessageEntry& e) { return removed.contains(e.id); });
  // Order matters here, because an upsert may be anchored on one before it: going from [a] to [a,
  // b, c] sends b after a and then c after b.
  for (const auto& u : d.upsert) {
    // Only the first entry of the id is taken out: a copy that shares its id stays in place.
    if (auto same = std::find_if(local.begin(), local.end(),
                                 [&](const SessionMessageEntry& e) { return e.id == u.entry.id; });
        same != local.end())
      local.erase(same);
    // No anchor means the front of the list.
    if (!u.after) {
      local.insert(local.begin(), u.entry);
      continue;
    }
    // The anchor is looked up only now, since the erase above shifts entries and invalidates
    // iterators into the list.
    auto anchor = std::find_if(local.begin(), local.end(),
                               [&](const SessionMessageEntry& e) { return e.id == *u.after; });
    if (anchor == local.end())
      return std::unexpected(TranscriptDesync{"missing anchor " + *u.after});
    local.insert(anchor + 1, u.entry);
  }
  for (const auto& a : d.append) {
    auto entry = std::find_if(local.begin(), local.end(),
                              [&](const SessionMessageEntry& e) { return e.id == a.entry; });
    if (entry == local.end()) {
      return std::unexpected(TranscriptDesync{"missing append entry " + a.entry});
    }
    std::string* text = nullptr;
    // Parts of another kind with a matching id are passed over, as only text and reasoning parts
    // can grow.
    for (auto& p : entry->parts) {
      if (p.id() != a.part) continue;
      if (auto* t = std::get_if<MessagePart::Text>(&p.value)) text = &t->text;
      if (auto* r = std::get_if<MessagePart::Reasoning>(&p.value)) text = &r->text;
      if (text != nullptr) break;
    }
    if (text == nullptr) return std::unexpected(TranscriptDesync{"missing append part " + a.part});
    *text += a.text;
    // This shows that both sides started from the same text length: with "Hel" here and "lo"
    // arriving for length 5 the sizes agree, while a local "He" would give 4 and a desync.
    if (text->size() != a.len) {
      return std::unexpected(TranscriptDesync{"append length mismatch on " + a.entry + "#" +
                                              a.part + ": have " + std::to_string(text->size()) +
                                              ", expected " + std::to_string(a.len)});
    }
  }
  // Catches drift that no anchor or append touched, such as an extra local entry. It must come
  // last, when all inserts and removals are done.
  if (local.size() != d.count) {
    return std::unexpected(TranscriptDesync{"count mismatch: have " + std::to_string(local.size()) +
                                            ", expected " + std::to_string(d.count)});
  }
  return {};
}

boost::json::value write_frame(const TranscriptFrame& frame,
                               const std::optional<ContextUsage>& context_usage,
                               const std::optional<ReplayBaseline>& baseline) {
  boost::json::object o;
  // The presence of the "reset" key is what tells the two forms apart when the frame is read back,
  // so a delta must not contain it.
  if (const auto* reset = std::get_if<TranscriptFrame::Reset>(&frame.value)) {
    o["reset"] = entries_value(reset->entries);
  } else {
    const auto& d = std::get<TranscriptFrame::Delta>(frame.value);
    boost::json::array upsert;
    for (const auto& u : d.upsert) {
      boost::json::object uo;
      // A null stands for the front of the list, and the key is written either way.
      uo["after"] = u.after ? boost::json::value(*u.after) : nullptr;
      uo["entry"] = SessionMessageEntry::serialize(u.entry);
      upsert.push_back(std::move(uo));
    }
    boost::json::array append;
    for (const auto& a : d.append) {
      boost::json::object ao;
      ao["entry"] = a.entry;
      ao["part"] = a.part;
      ao["text"] = a.text;
      ao["len"] = a.len;
      append.push_back(std::move(ao));
    }
    boost::json::array remove;
    for (const auto& id : d.remove) remove.emplace_back(id);
    o["upsert"] = std::move(upsert);
    o["append"] = std::move(append);
    o["remove"] = std::move(remove);
    o["count"] = d.count;
  }
  // The usage key is written in every frame, as null when there is none, whereas the baseline key
  // appears only when a baseline is sent.
  o["contextUsage"] = context_usage ? ContextUsage::serialize(*context_usage) : nullptr;
  if (baseline) o["replayBaseline"] = baseline_value(*baseline);
  return o;
}

std::expected<FrameMessage, util::JsonError> read_frame(const boost::json::value& v) {
  auto ob = jf::as_object(v, "struct TranscriptFrame");
  if (!ob) return std::unexpected(ob.error());
  const auto& o = **ob;
  FrameMessage m;
  // Once "reset" is present the frame must be a valid reset; a bad entry list is an error and the
  // delta form is not tried.
  if (const boost::json::value* reset = o.if_contains("reset")) {
    auto entries = read_entries(*reset);
    if (!entries) return std::unexpected(entries.error());
    m.frame.value = TranscriptFrame::Reset{std::move(*entries)};
  } else {
    auto delta = read_delta(o);
    if (!delta) return std::unexpected(delta.error());
    m.frame.value = std::move(*delta);
  }
  if (auto extras = read_frame_extras(o, m); !extras) return std::unexpected(extras.error());
  return m;
}

// Reads a frame more leniently than read_frame: a reset that cannot be read falls through to the
// delta form, where missing lists count as empty. The error reported is then the delta's, for
// example a missing "count". Usage and baseline are not read.
std::expected<TranscriptFrame, util::JsonError> read_untagged_frame(const boost::json::value& v) {
  auto ob = jf::as_object(v, "struct TranscriptFrame");
  if (!ob) return std::unexpected(ob.error());
  const auto& o = **ob;
  if (const boost::json::value* reset = o.if_contains("reset")) {
    if (auto entries = read_entries(*reset))
      return TranscriptFrame{TranscriptFrame::Reset{std::move(*entries)}};
  }
  auto delta = read_delta(o, false);
  if (!delta) return std::unexpected(delta.error());
  return TranscriptFrame{std::move(*delta)};
}

// Reads the outlines of a reset without building full entries. An empty result covers a value that
// is not an object, one without "reset" and one with an unreadable entry.
std::optional<std::vector<EntryOutline>> outline_untagged_reset(const boost::json::value& v) {
  const auto* o = v.if_object();
  const boost::json::value* reset = o ? o->if_contains("reset") : nullptr;
  if (reset == nullptr) return std::nullopt;
  auto entries = read_list<EntryOutline>(*reset, &EntryOutline::read);
  if (!entries) return std::nullopt;
  return std::move(*entries);
}

// Each overload of next compares with its own stored list, but they share the started flag, so one
// producer has to be fed through the same overload throughout.
std::optional<boost::json::value> FrameProducer::next(
    const std::vector<SessionMessageEntry>& entries,
    std::shared_ptr<const ReplayBaseline> replay_marks, std::optional<ContextUsage> context_usage) {
  TranscriptFrame frame = diff_frame(started_ ? &last_entries_ : nullptr, entries);
  auto out = finish(frame, entries, std::move(replay_marks), context_usage);
  // Stored after the diff, which still needs the previous list, and stored even when nothing was
  // sent.
  last_entries_ = entries;
  return out;
}

namespace {

template <class List>
std::vector<SessionMessageEntry> copies(const List& entries, std::size_t from, std::size_t to) {
  // Copies the entries themselves, not the pointers, for the half-open range from `from` to `to`.
  std::vector<SessionMessageEntry> out;
  out.reserve(to - from);
  for (std::size_t i = from; i < to; ++i) out.push_back(*entries[i]);
  return out;
}

template <class List>
std::vector<SessionMessageEntry> copies(const List& entries) {
  return copies(entries, 0, entries.size());
}

// The number of leading entries the two lists share by pointer.
std::size_t common_head(std::span<const SharedEntry> a, std::span<const SharedEntry> b) {
  // Pointers are compared, not contents. An equal entry behind another pointer merely widens the
  // window, and diff_frame then finds it unchanged.
  const std::size_t shorter = std::min(a.size(), b.size());
  std::size_t head = 0;
  while (head < shorter && a[head] == b[head]) ++head;
  return head;
}

std::size_t common_head(const SharedEntryList& a, const SharedEntryList& b) {
  const std::size_t shorter = std::min(a.size(), b.size());
  std::size_t head = 0;
  while (head < shorter) {
    const std::size_t c = head / SharedEntryList::kChunk;
    // At a chunk boundary a chunk held by both lists is skipped in one step, without looking at
    // its entries. Otherwise the entries are compared one by one until the next boundary.
    if (head % SharedEntryList::kChunk == 0 && a.chunk(c) == b.chunk(c)) {
      head = std::min(shorter, head + a.chunk(c)->size());
      continue;
    }
    if (a[head] != b[head]) break;
    ++head;
  }
  return head;
}

// The number of trailing entries the two lists share by pointer, at most `most`.
template <class List>
std::size_t common_tail_linear(const List& a, const List& b, std::size_t most) {
  std::size_t tail = 0;
  while (tail < most && a[a.size() - 1 - tail] == b[b.size() - 1 - tail]) ++tail;
  return tail;
}

std::size_t common_tail(std::span<const SharedEntry> a, std::span<const SharedEntry> b,
                        std::size_t most) {
  return common_tail_linear(a, b, most);
}

std::size_t common_tail(const SharedEntryList& a, const SharedEntryList& b, std::size_t most) {
  // Lists of one length have their chunks at the same places; others are compared one entry
  // at a time.
  if (a.size() != b.size()) return common_tail_linear(a, b, most);
  const std::size_t n = a.size();
  std::size_t tail = 0;
  while (tail < most) {
    const std::size_t end = n - tail;
    const std::size_t c = (end - 1) / SharedEntryList::kChunk;
    // The jump is valid only when `end` lies exactly at the end of a chunk. With chunks of 4, say,
    // 10 entries end in a chunk of 2: for end 10, c is 9 / 4 = 2 and 2 * 4 + 2 = 10, so that chunk
    // can be skipped whole, and the next end is 8.
    if (end == c * SharedEntryList::kChunk + a.chunk(c)->size() && a.chunk(c) == b.chunk(c)) {
      tail += a.chunk(c)->size();
      continue;
    }
    if (a[end - 1] != b[end - 1]) break;
    ++tail;
  }
  // A chunk jump can pass the limit, which must hold so that the tail does not overlap the shared
  // head.
  return std::min(tail, most);
}

// The frame from `old_list` to `entries`, diffing only the window between their shared head
// and tail. The window keeps one unchanged entry on each side, so that every anchor inside it
// is the one the whole lists give, and the first unchanged entry after it is checked for a new
// anchor.
template <class List>
TranscriptFrame diff_window(const List& old_list, const List& entries) {
  // From [a, b, c, d, e] to [a, b, x, d, e] the head is 2 and the tail at most 5 - 2 = 3, in fact
  // 2. The window starts at 1 and leaves off 1 entry at the end, so [b, c, d] is compared with [b,
  // x, d]. Here d is upserted as well, because its predecessor changed.
  const std::size_t shorter = std::min(old_list.size(), entries.size());
  const std::size_t head = common_head(old_list, entries);
  const std::size_t tail = common_tail(old_list, entries, shorter - head);
  const std::size_t from = head > 0 ? head - 1 : 0;
  const std::size_t keep_tail = tail > 0 ? tail - 1 : 0;
  auto old_window = copies(old_list, from, old_list.size() - keep_tail);
  auto new_window = copies(entries, from, entries.size() - keep_tail);
  TranscriptFrame frame = diff_frame(&old_window, new_window);
  auto* delta = std::get_if<TranscriptFrame::Delta>(&frame.value);
  // A reset made from the window would hold only the window's entries, so the whole lists are
  // diffed instead. That diff applies the size rule to the real list and may still give a delta.
  if (delta == nullptr) {
    auto old_all = copies(old_list);
    return diff_frame(&old_all, copies(entries));
  }
  // diff_frame counted the window, but the receiver compares with its whole list.
  delta->count = entries.size();
  // A window of fewer than 5 entries stays a delta, so the rule is applied again to the full size.
  // Inserting x and y into [a, b, d, e] after b gives a window of 4 with x, y and d upserted, and
  // 3 * 2 >= 6 calls for a reset.
  if (entries.size() >= 5 && delta->upsert.size() * 2 >= entries.size()) {
    return TranscriptFrame{TranscriptFrame::Reset{copies(entries)}};
  }
  return frame;
}

}  // namespace

TranscriptFrame FrameProducer::diff_shared(std::span<const SharedEntry> entries) const {
  return diff_window(std::span<const SharedEntry>(last_shared_), entries);
}

TranscriptFrame FrameProducer::diff_list(const SharedEntryList& entries) const {
  return diff_window(last_list_, entries);
}

std::optional<boost::json::value> FrameProducer::next(
    const SharedEntryList& entries, std::shared_ptr<const ReplayBaseline> replay_marks,
    std::optional<ContextUsage> context_usage) {
  // The first frame is a reset built directly, as there is no earlier list to compare with.
  const TranscriptFrame frame =
      started_ ? diff_list(entries) : TranscriptFrame{TranscriptFrame::Reset{copies(entries)}};
  auto out = finish(frame, first_entries(frame), std::move(replay_marks), context_usage);
  last_list_ = entries;
  return out;
}

std::optional<boost::json::value> FrameProducer::next(
    std::span<const SharedEntry> entries, std::shared_ptr<const ReplayBaseline> replay_marks,
    std::optional<ContextUsage> context_usage) {
  const TranscriptFrame frame =
      started_ ? diff_shared(entries) : TranscriptFrame{TranscriptFrame::Reset{copies(entries)}};
  auto out = finish(frame, first_entries(frame), std::move(replay_marks), context_usage);
  // Only the pointers are stored, so the next diff recognises an unchanged entry by its pointer.
  // An entry altered behind the same pointer would go unnoticed; a change needs a new one.
  last_shared_.assign(entries.begin(), entries.end());
  return out;
}

std::span<const SessionMessageEntry> FrameProducer::first_entries(
    const TranscriptFrame& frame) const {
  // finish uses the entries only for the first baseline, so later calls pass none. On the first
  // call the frame must be a reset, and the returned span points into it, so the frame has to
  // outlive the span's use.
  if (started_) return {};
  return std::get<TranscriptFrame::Reset>(frame.value).entries;
}

// Completes each call of next: works out whether a baseline is due, decides whether the frame is
// worth sending and records the state for the next call.
std::optional<boost::json::value> FrameProducer::finish(
    const TranscriptFrame& frame, std::span<const SessionMessageEntry> first_entries,
    std::shared_ptr<const ReplayBaseline> replay_marks, std::optional<ContextUsage> context_usage) {
  std::optional<ReplayBaseline> baseline;
  if (!started_) {
    first_baseline_ = replay_baseline(first_entries);
    baseline = first_baseline_;
  } else if (replay_marks != last_marks_) {
    // New marks are recognised by pointer, not content. They are merged into the first baseline
    // rather than the last one sent, so null marks bring back the plain first baseline.
    ReplayBaseline merged = first_baseline_;
    if (replay_marks) {
      for (const auto& [entry, parts] : *replay_marks) {
        auto& target = merged[entry];
        // The larger length wins: a first length of 5 with a mark of 8 gives 8, and with a mark of
        // 3 stays 5. A part not yet listed starts at 0 and takes the mark.
        for (const auto& [part, len] : parts) target[part] = std::max(target[part], len);
      }
    }
    baseline = std::move(merged);
  }
  // A reset is sent in any case. A delta with no changes goes out only if the usage changed or a
  // baseline is due.
  bool send = true;
  if (const auto* d = std::get_if<TranscriptFrame::Delta>(&frame.value)) {
    send = !d->upsert.empty() || !d->append.empty() || !d->remove.empty() ||
           context_usage != last_usage_ || baseline.has_value();
  }
  // The state is updated before the early return, so a call that sends nothing still counts as
  // seen. The flag is set only here, after the baseline choice above has read it.
  started_ = true;
  last_marks_ = std::move(replay_marks);
  last_usage_ = context_usage;
  if (!send) return std::nullopt;
  return write_frame(frame, context_usage, baseline);
}

}  // namespace rovedizi::chat_doc::transcript_delta
