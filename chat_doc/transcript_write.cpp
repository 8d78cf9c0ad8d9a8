/*
 * Writes typed message entries into the chat document and keeps a streamed reply in step with its
 * stored form. part_content_value maps a typed part to stored keys, and write_part and
 * write_entry_fields put such keys into maps; the insert and append functions combine these for
 * whole entries. A streamed reply goes from begin_streaming_entry or reopen_streaming_entry
 * through sync_streaming_parts calls to finish_entry, with StreamingEntry carrying a copy of the
 * parts last written so that just the differences reach the document. Names ending in _uncommitted
 * leave the commit to the caller.
 */
#include "chat_doc/transcript_write.h"

#include <algorithm>
#include <functional>
#include <limits>

#include "chat_doc/crdt_access.h"
#include "chat_doc/meta.h"
#include "util/time.h"

namespace rovedizi::chat_doc::schema {
namespace {

namespace ca = crdt_access;
using Result = std::expected<void, crdt::DocError>;

// Stored integers are signed, so a value above the int64 maximum is written as a double. Cast to
// int64 it would turn negative; as a double it keeps its size but may be rounded, as 2^63 + 1 is
// to 2^63.
crdt::Value u64_value(std::uint64_t n) {
  if (n <= std::uint64_t(std::numeric_limits<std::int64_t>::max())) {
    return crdt::Value(static_cast<std::int64_t>(n));
  }
  return crdt::Value(static_cast<double>(n));
}

// Writes a plain optional key when it has a value.
Result put_opt(crdt::MapHandle& map, std::string_view key, const std::optional<std::string>& v) {
  // An empty optional writes nothing, so a key already in the map keeps its value.
  if (!v) return {};
  return ca::put(map, key, crdt::Value(*v));
}

Result put_opt_json(crdt::MapHandle& map, std::string_view key,
                    const std::optional<boost::json::value>& v) {
  if (!v) return {};
  return ca::put_json(map, key, *v);
}

Result put_opt_bool(crdt::MapHandle& map, std::string_view key, std::optional<bool> v) {
  // A false that is present is written like any other value: for "isError" the reader tells false
  // from a missing key.
  if (!v) return {};
  return ca::put(map, key, crdt::Value(*v));
}

Result put_text_container(crdt::MapHandle& map, std::string_view key,
                          const std::optional<std::string>& v) {
  // An empty string still creates the container, with no characters in it. A part that starts out
  // empty needs it, because sync_one later appends to this container and reports an error when it
  // is missing.
  if (!v) return {};
  auto text = ca::lift(map.insert_container<crdt::TextHandle>(key));
  if (!text) return std::unexpected(text.error());
  return ca::lift(text->insert(0, *v));
}

// The keys a part rewrite (and a first write, after its text keys) puts into the map, in order.
// `first_write` adds the keys that identify a part and are never rewritten afterwards.
Result write_value_keys(crdt::MapHandle& map, const DocPartJson& p, bool first_write) {
  // Each write runs only while the ones before it succeeded: the first failure ends the write.
  std::vector<std::function<Result()>> steps = {
      [&] { return put_opt(map, "path", p.path); },
      [&] { return put_opt(map, "name", p.name); },
      [&] { return put_opt(map, "mimeType", p.mime_type); },
      [&] { return put_opt_json(map, "call", p.call); },
      [&] { return put_opt_bool(map, "isError", p.is_error); },
      [&] { return put_opt_json(map, "questions", p.questions); },
      [&] { return put_opt_bool(map, "resolved", p.resolved); },
      [&] { return put_opt_bool(map, "approval", p.approval); },
      [&] { return put_opt(map, "message", p.message); },
  };
  // These keys belong to fork and switch parts. sync_one passes false and so leaves them as first
  // written.
  if (first_write) {
    steps.push_back([&] { return put_opt(map, "sourceChatId", p.source_chat_id); });
    steps.push_back([&] { return put_opt(map, "sourceTitle", p.source_title); });
    steps.push_back([&] { return put_opt(map, "fromProvider", p.from_provider); });
    steps.push_back([&] { return put_opt(map, "toProvider", p.to_provider); });
    steps.push_back([&] { return put_opt(map, "fromHarness", p.from_harness); });
    steps.push_back([&] { return put_opt(map, "toHarness", p.to_harness); });
  }
  steps.push_back([&] { return put_opt(map, "output", p.output); });
  steps.push_back([&] { return put_opt_json(map, "diff", p.diff); });
  steps.push_back([&] { return put_opt(map, "outputRef", p.output_ref); });
  steps.push_back([&]() -> Result {
    // Has a step of its own because the value is a number, for which u64_value picks the stored
    // type.
    if (!p.output_bytes) return {};
    return ca::put(map, "outputBytes", u64_value(*p.output_bytes));
  });
  steps.push_back([&] { return put_opt(map, "diffRef", p.diff_ref); });
  steps.push_back([&] { return put_opt_json(map, "diffStats", p.diff_stats); });
  steps.push_back([&] { return put_opt(map, "subagentRef", p.subagent_ref); });
  steps.push_back([&] { return put_opt(map, "subagentStatus", p.subagent_status); });
  steps.push_back([&] { return put_opt(map, "subagentTail", p.subagent_tail); });
  for (const auto& step : steps) {
    if (auto r = step(); !r) return r;
  }
  return {};
}

// The entry map at the handle's position, found again by id when the list has shifted.
std::expected<crdt::MapHandle, crdt::DocError> streaming_map(StreamingEntry& entry) {
  auto messages = entry.doc->messages();
  // With no known id, whatever map is at the position is accepted; with one, the map must carry
  // it, so a list that has shifted is noticed.
  auto has_id = [&](std::size_t i) -> std::optional<crdt::MapHandle> {
    auto map = messages.get_container<crdt::MapHandle>(i);
    if (!map) return std::nullopt;
    if (!entry.entry_id.empty() && ca::string_at(*map, "id") != entry.entry_id) return std::nullopt;
    return map;
  };
  // When nothing has moved this costs one lookup; the scan below is for an entry that has, for
  // example from index 5 to 6 after an insert in front of it.
  if (auto map = has_id(entry.index)) return *map;
  // Without an id there is nothing to search for, so a missing map at the position ends in the
  // error.
  if (!entry.entry_id.empty()) {
    std::size_t n = messages.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (auto map = has_id(i)) {
        // Remembers the new position, so the next call finds the entry at once.
        entry.index = i;
        return *map;
      }
    }
  }
  return std::unexpected(crdt::DocError::schema("streaming entry map missing"));
}

// Names the key of the rich-text container, "reasoning" for Reasoning and "text" for anything
// else, the same keys write_part uses. sync_one asks for it once both forms are known to have
// text.
std::string_view text_key(const MessagePart& part) {
  return std::holds_alternative<MessagePart::Reasoning>(part.value) ? "reasoning" : "text";
}

// Grows or rewrites one stored part so that it holds `next` (its cached form is `cached`).
// Sets `wrote` when anything was written.
Result sync_one(crdt::ListHandle& parts, std::size_t i, const MessagePart& cached,
                const MessagePart& next, bool& wrote) {
  // Looks the map up on demand, so that unchanged text returns before the document is touched.
  auto part_map = [&]() -> std::expected<crdt::MapHandle, crdt::DocError> {
    auto map = parts.get_container<crdt::MapHandle>(i);
    if (!map)
      return std::unexpected(crdt::DocError::schema("part map missing at " + std::to_string(i)));
    return *map;
  };
  const std::string* old_text = cached.text();
  const std::string* new_text = next.text();
  // When the new text begins with the old one, just the rest is written: from "Hel" to "Hello"
  // that is "lo". The variant index is compared too, because Text and Reasoning keep their text
  // under different keys.
  if (old_text != nullptr && new_text != nullptr && cached.value.index() == next.value.index() &&
      new_text->starts_with(*old_text)) {
    if (new_text->size() == old_text->size()) return {};
    auto map = part_map();
    if (!map) return std::unexpected(map.error());
    std::string_view key = text_key(next);
    auto text = map->get_container<crdt::TextHandle>(key);
    if (!text) {
      return std::unexpected(
          crdt::DocError::schema("part lacks its rich-text container under " + std::string(key)));
    }
    wrote = true;
    return ca::lift(text->append(std::string_view(*new_text).substr(old_text->size())));
  }
  // Other changes, such as a tool call that got its output or a text edited in the middle, are
  // rewritten key by key in the existing map.
  auto map = part_map();
  if (!map) return std::unexpected(map.error());
  DocPartJson stored = part_content_value(next);
  wrote = true;
  // False leaves out the fork and switch keys. The id and kind are not rewritten either;
  // write_part sets them once.
  if (auto r = write_value_keys(*map, stored, false); !r) return r;
  // value points at an optional, so one star reaches the optional and two reach the string. The
  // text is updated inside its container instead of being replaced by a plain string, so later
  // appends still find the container.
  for (auto [key, value] :
       {std::pair{"text", &stored.text}, std::pair{"reasoning", &stored.reasoning}}) {
    if (!*value) continue;
    auto text = map->get_container<crdt::TextHandle>(key);
    if (!text) continue;
    if (auto r = ca::lift(text->update(**value)); !r) return r;
  }
  return {};
}

}  // namespace

// The four keys written without a condition are the ones strict_entry requires; the others are
// left out when empty. The parts are not covered here: insert_parts_list adds their list as a
// separate step.
std::expected<void, crdt::DocError> write_entry_fields(crdt::MapHandle entry,
                                                       const SessionMessageEntry& e) {
  if (auto r = ca::put(entry, "id", crdt::Value(e.id)); !r) return r;
  if (auto r = ca::put(entry, "role", crdt::Value(entry_role_word(e.role))); !r) return r;
  if (auto r = ca::put(entry, "createdAt", crdt::Value(e.created_at)); !r) return r;
  if (auto r = ca::put(entry, "deviceId", crdt::Value(e.device_id)); !r) return r;
  if (e.status) {
    if (auto r = ca::put(entry, "status", crdt::Value(entry_status_word(*e.status))); !r) return r;
  }
  if (auto r = put_opt(entry, "continuationOf", e.continuation_of); !r) return r;
  if (e.duration_ms) {
    if (auto r = ca::put(entry, "durationMs", crdt::Value(*e.duration_ms)); !r) return r;
  }
  return {};
}

// Callers create the list even for an entry without parts: sync_streaming_parts reports an error
// when it is missing, and the functions that search by part id pass over such an entry.
std::expected<crdt::ListHandle, crdt::DocError> insert_parts_list(crdt::MapHandle entry) {
  return ca::lift(entry.insert_container<crdt::ListHandle>("parts"));
}

// Appends at the end of the list, so the parts of an entry have to be written in order.
std::expected<void, crdt::DocError> write_part(crdt::ListHandle parts, const MessagePart& part) {
  auto map = ca::lift(parts.insert_container<crdt::MapHandle>(parts.size()));
  if (!map) return std::unexpected(map.error());
  DocPartJson p = part_content_value(part);
  if (auto r = ca::put(*map, "id", crdt::Value(p.id)); !r) return r;
  if (auto r = ca::put(*map, "kind", crdt::Value(p.kind)); !r) return r;
  // Text goes into a container of its own rather than a plain string, so that sync_one can extend
  // it in place.
  if (auto r = put_text_container(*map, "text", p.text); !r) return r;
  if (auto r = put_text_container(*map, "reasoning", p.reasoning); !r) return r;
  return write_value_keys(*map, p, true);
}

// The counterpart of part_from_stored: the two must change together, or a part would read back
// differently from how it was written. Fields the part's kind does not use stay empty and are
// therefore not stored.
DocPartJson part_content_value(const MessagePart& part) {
  DocPartJson p;
  p.id = part.id();
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, MessagePart::Text>) {
          p.kind = "text";
          p.text = v.text;
        } else if constexpr (std::is_same_v<T, MessagePart::Image>) {
          p.kind = "image";
          p.path = v.path;
          p.name = v.name;
          p.mime_type = v.mime_type;
        } else if constexpr (std::is_same_v<T, MessagePart::Visual>) {
          p.kind = "visual";
          p.path = v.path;
          // Titles are stored under "name", for visuals and pages alike.
          p.name = v.title;
        } else if constexpr (std::is_same_v<T, MessagePart::HtmlPage>) {
          p.kind = "html";
          p.path = v.path;
          p.name = v.title;
        } else if constexpr (std::is_same_v<T, MessagePart::Reasoning>) {
          p.kind = "reasoning";
          p.reasoning = v.text;
        } else if constexpr (std::is_same_v<T, MessagePart::Tool>) {
          p.kind = "tool";
          p.call = ToolCall::serialize(v.call);
          // An open call gets no "isError" key, whatever is_error holds, because the reader takes
          // the key's presence as resolved.
          if (v.resolved) p.is_error = v.is_error;
          p.output = v.output;
          p.output_ref = v.output_ref;
          p.output_bytes = v.output_bytes;
          p.diff_ref = v.diff_ref;
          p.subagent_ref = v.subagent_ref;
          p.subagent_tail = v.subagent_tail;
          if (v.diff) p.diff = ToolDiff::serialize(*v.diff);
          if (v.diff_stats) p.diff_stats = ToolDiffStat::serialize(*v.diff_stats);
          if (v.subagent_status)
            p.subagent_status = std::string(subagent_status_word(*v.subagent_status));
        } else if constexpr (std::is_same_v<T, MessagePart::Input>) {
          p.kind = "input";
          // Replaces the part id set above with the request id, which resolve_input_part looks for
          // under "id".
          p.id = v.request_id;
          p.questions = write_questions(v.questions);
          p.resolved = v.resolved;
          p.approval = v.approval;
        } else if constexpr (std::is_same_v<T, MessagePart::Error>) {
          p.kind = "error";
          p.message = v.message;
        } else if constexpr (std::is_same_v<T, MessagePart::Fork>) {
          p.kind = "fork";
          p.source_chat_id = v.source_chat_id;
          p.source_title = v.source_title;
        } else {
          // Takes whatever alternative is left over, so a new kind of part needs its own branch
          // above.
          p.kind = "switch";
          p.from_provider = v.from;
          p.to_provider = v.to;
          p.from_harness = v.from_harness;
          p.to_harness = v.to_harness;
        }
      },
      part.value);
  return p;
}

// Nothing is committed here, so a caller can group several inserts under one commit and has to
// call commit itself.
std::expected<void, crdt::DocError> insert_message_uncommitted(ChatDoc& doc, std::size_t index,
                                                               const SessionMessageEntry& entry) {
  auto messages = doc.messages();
  // An index past the end is clamped and becomes an append: 9 in a list of 3 turns into 3.
  auto map = ca::lift(messages.insert_container<crdt::MapHandle>(std::min(index, messages.size())));
  if (!map) return std::unexpected(map.error());
  if (auto r = write_entry_fields(*map, entry); !r) return r;
  auto parts = insert_parts_list(*map);
  if (!parts) return std::unexpected(parts.error());
  for (const auto& part : entry.parts) {
    if (auto r = write_part(*parts, part); !r) return r;
  }
  return {};
}

std::expected<void, crdt::DocError> append_message_uncommitted(ChatDoc& doc,
                                                               const SessionMessageEntry& entry) {
  return insert_message_uncommitted(doc, doc.messages().size(), entry);
}

std::expected<void, crdt::DocError> insert_message(ChatDoc& doc, std::size_t index,
                                                   const SessionMessageEntry& entry) {
  // A failed write returns before the commit below.
  if (auto r = insert_message_uncommitted(doc, index, entry); !r) return r;
  commit(doc);
  return {};
}

std::expected<void, crdt::DocError> append_message(ChatDoc& doc, const SessionMessageEntry& entry) {
  if (auto r = append_message_uncommitted(doc, entry); !r) return r;
  commit(doc);
  return {};
}

namespace {

// Where a reply that began at `created_at` goes: at the end, but before the user's messages at
// the end that were written after it began (sent into its turn before its first output reached
// the transcript), so that it stays before the messages the agent took after it.
// Only the entries at the end are read, each through its own map, so that a turn's reply costs
// the same in a long chat as in a new one.
std::size_t reply_position(const crdt::ListHandle& messages, std::int64_t created_at) {
  std::size_t index = messages.size();
  // Example: with created_at 100 and a list of user entries at 90, 120 and 130, index goes from 3
  // down to 1, and the reply lands between 90 and 120.
  while (index > 0) {
    const auto map = messages.get_container<crdt::MapHandle>(index - 1);
    // An element that is not a map ends the walk, so the reply goes after it.
    if (!map) break;
    const auto role = ca::plain(*map, "role");
    const auto at = ca::plain(*map, "createdAt");
    const std::string* role_word = role ? role->as_string() : nullptr;
    const std::int64_t* at_ms = at ? at->as_int() : nullptr;
    // An entry from another role, one without an integer time, or one no later than the reply ends
    // the walk. A user message with exactly the same time therefore stays in front of the reply.
    if (!role_word || *role_word != entry_role_word(EntryRole::User) || !at_ms ||
        *at_ms <= created_at)
      break;
    --index;
  }
  return index;
}

}  // namespace

std::expected<StreamingEntry, crdt::DocError> begin_streaming_entry(ChatDoc& doc,
                                                                    std::string_view entry_id,
                                                                    std::string_view device_id,
                                                                    std::int64_t created_at) {
  auto messages = doc.messages();
  // The position is worked out before the insert, while the list holds just the older entries.
  const std::size_t index = reply_position(messages, created_at);
  auto map = ca::lift(messages.insert_container<crdt::MapHandle>(index));
  if (!map) return std::unexpected(map.error());
  // The duration is left empty, so "durationMs" stays absent until finish_entry writes it.
  SessionMessageEntry fields;
  fields.id = std::string(entry_id);
  fields.role = EntryRole::Assistant;
  fields.status = EntryStatus::Streaming;
  fields.device_id = std::string(device_id);
  fields.created_at = created_at;
  if (auto r = write_entry_fields(*map, fields); !r) return std::unexpected(r.error());
  // The empty list has to exist before the commit, since sync_streaming_parts looks it up on its
  // first call.
  if (auto parts = insert_parts_list(*map); !parts) return std::unexpected(parts.error());
  commit(doc);
  // The cached parts start out empty like the stored list, and the start time equals created_at,
  // from which finish_entry measures the duration.
  return StreamingEntry{&doc, {}, index, std::string(entry_id), created_at, created_at};
}

// cached_parts has to match the stored parts in number and order, because sync_streaming_parts
// pairs the two by position.
StreamingEntry reopen_streaming_entry(ChatDoc& doc, std::size_t index,
                                      std::vector<MessagePart> cached_parts) {
  // A start time of 0 means unknown. If the stored time cannot be read below, it stays 0 and
  // finish_entry writes no duration.
  StreamingEntry entry{&doc, std::move(cached_parts), index, {}, 0, 0};
  if (auto map = doc.messages().get_container<crdt::MapHandle>(index)) {
    // An entry without an id gets an empty one, and streaming_map then goes by the index alone.
    entry.entry_id = ca::string_at(*map, "id").value_or("");
    if (auto created = ca::plain(*map, "createdAt"); created && created->as_int() != nullptr) {
      entry.created_at = *created->as_int();
      entry.start_time = entry.created_at;
    }
  }
  return entry;
}

// Takes the full list of parts, not a delta, and compares it with the cache position by position.
// With A and B cached and A, a longer B and C passed in, A is skipped, B grows and C is appended.
// A shorter list removes nothing from the document.
std::expected<void, crdt::DocError> sync_streaming_parts(StreamingEntry& entry,
                                                         const std::vector<MessagePart>& parts) {
  auto map = streaming_map(entry);
  if (!map) return std::unexpected(map.error());
  auto list = map->get_container<crdt::ListHandle>("parts");
  if (!list) return std::unexpected(crdt::DocError::schema("streaming entry parts list missing"));
  bool wrote = false;
  Result result;
  // The test on result stops the loop at the first failure.
  for (std::size_t i = 0; i < parts.size() && result; ++i) {
    if (i < entry.cached_parts.size()) {
      if (parts[i] == entry.cached_parts[i]) continue;
      result = sync_one(*list, i, entry.cached_parts[i], parts[i], wrote);
      // The cache is updated just after a successful write, so that it keeps describing what the
      // document holds and the next sync compares against the right text.
      if (result) entry.cached_parts[i] = parts[i];
    } else {
      wrote = true;
      result = write_part(*list, parts[i]);
      if (result) entry.cached_parts.push_back(parts[i]);
    }
  }
  // A failure returns before the commit, even when earlier parts were written.
  if (!result) return result;
  // An update that changed nothing makes no commit.
  if (wrote) commit(*entry.doc);
  return {};
}

// Uses the current time; the overload below takes the time as an argument, which makes the
// duration predictable.
std::expected<void, crdt::DocError> finish_entry(StreamingEntry&& entry,
                                                 const std::vector<MessagePart>& parts,
                                                 EntryOutcome outcome) {
  return finish_entry(std::move(entry), parts, outcome, util::now_unix_ms());
}

std::expected<void, crdt::DocError> finish_entry(StreamingEntry&& handle,
                                                 const std::vector<MessagePart>& parts,
                                                 EntryOutcome outcome, std::int64_t now_ms) {
  // Takes the handle over, so the caller's is spent from here on, also when a later step fails.
  StreamingEntry entry = std::move(handle);
  // Brings the parts to their final state and commits them if anything changed; status and
  // duration follow in a commit of their own.
  if (auto r = sync_streaming_parts(entry, parts); !r) return r;
  auto map = streaming_map(entry);
  if (!map) return std::unexpected(map.error());
  std::string_view status = entry_status_word(
      outcome == EntryOutcome::Aborted ? EntryStatus::Aborted : EntryStatus::Complete);
  if (auto r = ca::put(*map, "status", crdt::Value(status)); !r) return r;
  // A negative time is replaced by created_at. For an entry from begin_streaming_entry that equals
  // the start time, so the duration becomes 0.
  std::int64_t now = now_ms < 0 ? entry.created_at : now_ms;
  if (entry.start_time > 0) {
    std::int64_t duration = now - entry.start_time;
    // A clock that went backwards gives 0 instead of a negative duration: with a start of 1000, a
    // time of 4500 stores 3500 and a time of 900 stores 0.
    if (auto r = ca::put(*map, "durationMs", crdt::Value(duration < 0 ? 0 : duration)); !r) {
      return r;
    }
  }
  commit(*entry.doc);
  return {};
}

// Searches from the oldest entry and stops at the first input part with this id. Returns false
// when there is none, and true also for a part already resolved, which is written again.
std::expected<bool, crdt::DocError> resolve_input_part(ChatDoc& doc, std::string_view request_id) {
  auto messages = doc.messages();
  std::size_t n = messages.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto entry = messages.get_container<crdt::MapHandle>(i);
    if (!entry) continue;
    auto parts = entry->get_container<crdt::ListHandle>("parts");
    if (!parts) continue;
    std::size_t m = parts->size();
    for (std::size_t j = 0; j < m; ++j) {
      auto part = parts->get_container<crdt::MapHandle>(j);
      if (!part) continue;
      // The kind is checked along with the id, so a part of another kind with the same id is
      // passed over.
      if (ca::string_at(*part, "kind") != "input" || ca::string_at(*part, "id") != request_id) {
        continue;
      }
      if (auto r = ca::put(*part, "resolved", crdt::Value(true)); !r) {
        return std::unexpected(r.error());
      }
      commit(doc);
      return true;
    }
  }
  return false;
}

std::expected<bool, crdt::DocError> append_error_part(ChatDoc& doc, std::string_view entry_id,
                                                      std::string_view part_id,
                                                      std::string_view message) {
  auto messages = doc.messages();
  std::size_t n = messages.size();
  for (std::size_t i = 0; i < n; ++i) {
    auto entry = messages.get_container<crdt::MapHandle>(i);
    if (!entry || ca::string_at(*entry, "id") != entry_id) continue;
    auto parts = entry->get_container<crdt::ListHandle>("parts");
    // An entry with this id but without a parts list does not end the search; a later one with the
    // same id may still match.
    if (!parts) continue;
    std::size_t m = parts->size();
    for (std::size_t j = 0; j < m; ++j) {
      // Makes repeated calls harmless: if a part with this id is already there, of whatever kind
      // or message, nothing is written and the result is still true.
      auto part = parts->get_container<crdt::MapHandle>(j);
      if (part && ca::string_at(*part, "id") == part_id) return true;
    }
    MessagePart error{MessagePart::Error{std::string(part_id), std::string(message)}};
    if (auto r = write_part(*parts, error); !r) return std::unexpected(r.error());
    commit(doc);
    return true;
  }
  return false;
}

// Returns true when the part was found and is an agent tool call, and false when there is no such
// part or its call is missing, unreadable or of another type. An argument left empty keeps the
// stored key as it is.
std::expected<bool, crdt::DocError> write_subagent_part(ChatDoc& doc, std::string_view part_id,
                                                        std::optional<std::string> subagent_ref,
                                                        std::optional<SubagentStatus> status) {
  auto messages = doc.messages();
  // Walks from the newest entry back, so when a part id occurs in several entries the latest one
  // is updated.
  for (std::size_t i = messages.size(); i-- > 0;) {
    auto entry = messages.get_container<crdt::MapHandle>(i);
    if (!entry) continue;
    auto parts = entry->get_container<crdt::ListHandle>("parts");
    if (!parts) continue;
    std::size_t m = parts->size();
    for (std::size_t j = 0; j < m; ++j) {
      auto part = parts->get_container<crdt::MapHandle>(j);
      if (!part || ca::string_at(*part, "kind") != "tool" ||
          ca::string_at(*part, "id") != part_id) {
        continue;
      }
      auto call = ca::plain(*part, "call");
      // The first tool part with this id decides: if its call does not qualify, the search ends
      // here and older entries are not tried.
      if (!call) return false;
      auto parsed = ToolCall::deserialize(crdt::to_json(*call));
      if (!parsed || !is_agent_tool_call(*parsed)) return false;
      if (subagent_ref) {
        if (auto r = ca::put(*part, "subagentRef", crdt::Value(*subagent_ref)); !r) {
          return std::unexpected(r.error());
        }
      }
      if (status) {
        if (auto r = ca::put(*part, "subagentStatus", crdt::Value(subagent_status_word(*status)));
            !r) {
          return std::unexpected(r.error());
        }
      }
      commit(doc);
      return true;
    }
  }
  return false;
}

}  // namespace rovedizi::chat_doc::schema
