/*
 * Turns the stored JSON of a chat's messages into typed entries, keeping as much of a damaged
 * entry as it can. parse_entry first tries strict_entry, which gives up at the first violation,
 * and hands objects that fail to salvage_entry, which takes field by field what is still readable.
 * Both send parts that deserialise through part_from_stored, so an intact part looks the same on
 * either path. read_messages and read_user_tail run parse_entry over the document's list from
 * opposite ends, and fold_continuations works afterwards on entries already read.
 */
#include "chat_doc/transcript_read.h"

#include <algorithm>
#include <array>
#include <string_view>
#include <unordered_map>

#include <spdlog/spdlog.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "chat_doc/meta.h"
#include "chat_doc/recovered_id.h"
#include "util/json_fields.h"
#include "util/json_write.h"

namespace rovedizi::chat_doc::schema {
namespace {

namespace jf = util::json_fields;
using jf::string_if_present;

// The match is exact: "image/svg+xml" is not listed, so such an image becomes an Error part.
constexpr std::array<std::string_view, 4> kImageTypes = {"image/png", "image/jpeg", "image/gif",
                                                         "image/webp"};
// strict_entry casts the result of read_word on this table straight to EntryRole, so the order of
// the words has to follow the enumerators; kStatusWords is tied to EntryStatus in the same way.
constexpr std::array<std::string_view, 3> kRoleWords = {"user", "assistant", "system"};
constexpr std::array<std::string_view, 3> kStatusWords = {"streaming", "complete", "aborted"};

std::string or_empty(const std::optional<std::string>& s) {
  return s.value_or(std::string());
}

// All three fields must be present, path and name non-empty and the type listed; otherwise an
// Error with the same id takes the image's place, so the part keeps its position in the list.
MessagePart image_part(std::string id, const std::optional<std::string>& path,
                       const std::optional<std::string>& name,
                       const std::optional<std::string>& mime) {
  bool usable = path && name && mime && !path->empty() && !name->empty() &&
                std::find(kImageTypes.begin(), kImageTypes.end(), *mime) != kImageTypes.end();
  if (!usable) return MessagePart{MessagePart::Error{std::move(id), "Generated image unavailable"}};
  return MessagePart{MessagePart::Image{std::move(id), *path, *name, *mime}};
}

// The strict read of a stored entry (`RawEntry`): every violation fails the whole entry.
std::expected<SessionMessageEntry, util::JsonError> strict_entry(const boost::json::value& v) {
  auto ob = jf::as_object(v, "struct RawEntry");
  if (!ob) return std::unexpected(ob.error());
  const auto& o = **ob;
  SessionMessageEntry e;
  auto id = jf::req_string(o, "id");
  if (!id) return std::unexpected(id.error());
  e.id = std::move(*id);
  const boost::json::value* role = o.if_contains("role");
  if (role == nullptr) return std::unexpected(util::missing_field("role"));
  auto r = jf::read_word(*role, kRoleWords);
  if (!r) return std::unexpected(r.error());
  e.role = static_cast<EntryRole>(*r);
  // A missing "parts" is accepted and leaves the list empty, while a value that is not an array
  // fails the entry.
  if (const boost::json::value* parts = o.if_contains("parts")) {
    if (!parts->is_array()) return std::unexpected(util::invalid_type(*parts, "a sequence"));
    for (const auto& p : parts->get_array()) {
      // One part that does not deserialise fails the entry as a whole; parts already converted are
      // thrown away, and salvage_entry reads the list again from the start.
      auto part = DocPartJson::deserialize(p);
      if (!part) return std::unexpected(part.error());
      e.parts.push_back(part_from_stored(*part));
    }
  }
  auto created = jf::req_i64(o, "createdAt");
  if (!created) return std::unexpected(created.error());
  e.created_at = *created;
  auto device = jf::req_string(o, "deviceId");
  if (!device) return std::unexpected(device.error());
  e.device_id = std::move(*device);
  if (const boost::json::value* s = jf::find(o, "status")) {
    auto w = jf::read_word(*s, kStatusWords);
    if (!w) return std::unexpected(w.error());
    e.status = static_cast<EntryStatus>(*w);
  }
  auto cont = jf::opt_string(o, "continuationOf");
  if (!cont) return std::unexpected(cont.error());
  e.continuation_of = std::move(*cont);
  auto duration = jf::opt_i64(o, "durationMs");
  if (!duration) return std::unexpected(duration.error());
  e.duration_ms = *duration;
  return e;
}

// Rebuilds a part that failed the strict read from whatever it still holds.
std::optional<MessagePart> salvage_part(const boost::json::object& o, std::string id) {
  // The kind is consulted for images alone; for other parts the first readable field decides, in
  // the order reasoning, text, call, message. A part with both "reasoning" and "text" therefore
  // comes back as Reasoning.
  if (auto kind = string_if_present(o, "kind"); kind == "image") {
    return image_part(std::move(id), string_if_present(o, "path"), string_if_present(o, "name"),
                      string_if_present(o, "mimeType"));
  }
  if (auto reasoning = string_if_present(o, "reasoning")) {
    return MessagePart{MessagePart::Reasoning{std::move(id), std::move(*reasoning)}};
  }
  if (auto text = string_if_present(o, "text")) {
    return MessagePart{MessagePart::Text{std::move(id), std::move(*text)}};
  }
  if (const boost::json::value* call = o.if_contains("call")) {
    // A call that does not deserialise falls through to "message"; id has not been moved at that
    // point, so it can still be used there.
    if (auto c = ToolCall::deserialize(*call)) {
      MessagePart::Tool tool;
      tool.id = std::move(id);
      tool.call = std::move(*c);
      const boost::json::value* is_error = o.if_contains("isError");
      // A value that is not a boolean counts as false, so "isError":"no" does not mark an error.
      tool.is_error = is_error != nullptr && is_error->is_bool() && is_error->get_bool();
      const boost::json::value* resolved = o.if_contains("resolved");
      // Resolved unless the field is literally false; a missing or malformed value counts as
      // resolved. part_from_stored decides differently, by whether "isError" is present.
      tool.resolved = !(resolved != nullptr && resolved->is_bool() && !resolved->get_bool());
      tool.output = string_if_present(o, "output");
      return MessagePart{std::move(tool)};
    }
  }
  if (auto message = string_if_present(o, "message")) {
    return MessagePart{MessagePart::Error{std::move(id), std::move(*message)}};
  }
  return std::nullopt;
}

// Builds an entry whatever the object holds: an unreadable field gets a default instead of ending
// the read. The strict error is passed in just for the log line.
SessionMessageEntry salvage_entry(const boost::json::object& o,
                                  const util::JsonError& strict_error) {
  SessionMessageEntry e;
  if (auto id = string_if_present(o, "id")) {
    e.id = std::move(*id);
  } else {
    // The id is derived from the entry's own content, so reading the same stored entry twice gives
    // the same id. It has to be settled before the parts loop, which builds part ids from e.id.
    e.id = recovered_entry_id(util::json_compact(o));
  }
  const boost::json::value* role = o.if_contains("role");
  e.role = EntryRole::Assistant;
  if (role != nullptr && role->is_string()) {
    e.role = entry_role_from(role->get_string()).value_or(EntryRole::Assistant);
  }
  std::size_t dropped = 0;
  const boost::json::value* parts = o.if_contains("parts");
  if (parts != nullptr && parts->is_array()) {
    const auto& list = parts->get_array();
    for (std::size_t i = 0; i < list.size(); ++i) {
      const boost::json::value& element = list[i];
      // Trying the strict form first keeps fields that salvage_part does not recover, such as the
      // diff and subagent data.
      if (auto strict = DocPartJson::deserialize(element)) {
        e.parts.push_back(part_from_stored(*strict));
        continue;
      }
      if (!element.is_object()) {
        ++dropped;
        continue;
      }
      const auto& po = element.get_object();
      // The number is the position in the stored list, dropped elements included: with element 2
      // dropped, a part without an id at position 3 is still "#recovered-3".
      std::string part_id =
          string_if_present(po, "id").value_or(e.id + "#recovered-" + std::to_string(i));
      if (auto part = salvage_part(po, std::move(part_id))) {
        e.parts.push_back(std::move(*part));
      } else {
        ++dropped;
      }
    }
  }
  // A time that cannot be read as an integer, such as 1.5, becomes 0.
  if (const boost::json::value* c = o.if_contains("createdAt")) {
    e.created_at = jf::as_i64(*c).value_or(0);
  }
  e.device_id = string_if_present(o, "deviceId").value_or("");
  // An unknown word such as "Done" leaves the status empty.
  if (const boost::json::value* s = o.if_contains("status"); s != nullptr && s->is_string()) {
    e.status = entry_status_from(s->get_string());
  }
  e.continuation_of = string_if_present(o, "continuationOf");
  if (const boost::json::value* d = o.if_contains("durationMs")) e.duration_ms = jf::as_i64(*d);
  spdlog::warn(
      "schema: transcript entry failed strict parse; salvaged entry={} error={} "
      "salvaged_parts={} dropped_parts={}",
      e.id, strict_error.message, e.parts.size(), dropped);
  return e;
}

}  // namespace

// Gives exactly one part for one stored part, so positions in the result match those in the stored
// list. Kinds it does not know fall to the last line and become Text, empty when there is no text
// either.
MessagePart part_from_stored(const DocPartJson& p) {
  const std::string& id = p.id;
  if (p.kind == "image") return image_part(id, p.path, p.name, p.mime_type);
  if (p.kind == "input") {
    // The stored id serves both as the part's id and as its request id, matching
    // part_content_value, which stores the request id under "id".
    MessagePart::Input input{id, id, {}, p.resolved.value_or(false), p.approval};
    if (p.questions) {
      // One bad question leaves the whole list empty, while the part itself survives.
      if (auto qs = read_questions(*p.questions)) input.questions = std::move(*qs);
    }
    return MessagePart{std::move(input)};
  }
  if (p.kind == "error") return MessagePart{MessagePart::Error{id, or_empty(p.message)}};
  if (p.kind == "html") {
    if (!p.path || p.path->empty()) return MessagePart{MessagePart::Error{id, "Page unavailable"}};
    return MessagePart{MessagePart::HtmlPage{id, *p.path, or_empty(p.name)}};
  }
  if (p.kind == "visual") {
    if (!p.path || p.path->empty()) {
      return MessagePart{MessagePart::Error{id, "Visual unavailable"}};
    }
    return MessagePart{MessagePart::Visual{id, *p.path, or_empty(p.name)}};
  }
  if (p.kind == "tool") {
    std::optional<ToolCall> call;
    if (p.call) {
      if (auto c = ToolCall::deserialize(*p.call)) call = std::move(*c);
    }
    // Without a usable call there is nothing to present as a tool, so an empty Text with the same
    // id holds the place.
    if (!call) return MessagePart{MessagePart::Text{id, ""}};
    MessagePart::Tool tool;
    tool.id = id;
    tool.call = std::move(*call);
    tool.is_error = p.is_error.value_or(false);
    // The presence of "isError" marks a call as finished: false means resolved without error, a
    // missing key means still open. part_content_value keeps to this by storing the key for
    // resolved calls only.
    tool.resolved = p.is_error.has_value();
    tool.output = p.output;
    tool.output_ref = p.output_ref;
    tool.output_bytes = p.output_bytes;
    tool.diff_ref = p.diff_ref;
    tool.subagent_ref = p.subagent_ref;
    tool.subagent_tail = p.subagent_tail;
    if (p.diff) {
      if (auto d = ToolDiff::deserialize(*p.diff)) tool.diff = std::move(*d);
    }
    if (p.diff_stats) {
      if (auto s = ToolDiffStat::deserialize(*p.diff_stats)) tool.diff_stats = std::move(*s);
    }
    if (p.subagent_status) tool.subagent_status = subagent_status_from(*p.subagent_status);
    return MessagePart{std::move(tool)};
  }
  if (p.kind == "fork") {
    return MessagePart{MessagePart::Fork{id, or_empty(p.source_chat_id), or_empty(p.source_title)}};
  }
  if (p.kind == "switch") {
    return MessagePart{MessagePart::Switch{id, or_empty(p.from_provider), or_empty(p.to_provider),
                                           p.from_harness, p.to_harness}};
  }
  if (p.kind == "reasoning") return MessagePart{MessagePart::Reasoning{id, or_empty(p.reasoning)}};
  return MessagePart{MessagePart::Text{id, or_empty(p.text)}};
}

std::expected<SessionMessageEntry, Unsalvageable> parse_entry(const boost::json::value& stored) {
  auto strict = strict_entry(stored);
  if (strict) return std::move(*strict);
  if (!stored.is_object()) return std::unexpected(Unsalvageable{strict.error()});
  return salvage_entry(stored.get_object(), strict.error());
}

std::expected<std::vector<SessionMessageEntry>, crdt::DocError> read_messages(ChatDoc& doc) {
  // Entry by entry: a long transcript read on the pool never holds the document for long.
  std::vector<SessionMessageEntry> out;
  for (const auto& element : doc.messages().element_values()) {
    // Rejected elements are logged and left out, so an index in the result can be lower than the
    // index in the document.
    auto entry = parse_entry(element);
    if (entry) {
      out.push_back(std::move(*entry));
      continue;
    }
    spdlog::warn("schema: skipping unsalvageable transcript entry chat={} error={}",
                 read_chat_id(doc).value_or(""), entry.error().error.message);
  }
  return out;
}

std::vector<SessionMessageEntry> read_user_tail(ChatDoc& doc) {
  crdt::ListHandle list = doc.messages();
  std::vector<SessionMessageEntry> tail;  // newest first until the end
  // Counts down without wrapping below zero: for a size of 3, i takes 2, 1 and 0, and an empty
  // list skips the loop.
  for (std::size_t i = list.size(); i-- > 0;) {
    auto map = list.get_container<crdt::MapHandle>(i);
    // An element that is not a map could not be salvaged either, so skipping it here agrees with
    // read_messages.
    if (!map) continue;
    auto entry = parse_entry(map->deep_value());
    if (!entry) continue;
    const bool user = entry->role == EntryRole::User;
    tail.push_back(std::move(*entry));
    if (user) {
      std::reverse(tail.begin(), tail.end());
      return tail;
    }
  }
  // Reached when no user entry parsed; the entries gathered on the way are discarded.
  return {};
}

// Relies on list order: a continuation merges into an entry that came before it. Its parts are
// appended and its duration, if present, replaces the earlier one; its other fields are dropped.
std::vector<SessionMessageEntry> fold_continuations(std::vector<SessionMessageEntry> entries) {
  bool any = std::any_of(entries.begin(), entries.end(), [](const SessionMessageEntry& e) {
    return e.continuation_of.has_value();
  });
  if (!any) return entries;
  std::vector<SessionMessageEntry> out;
  std::unordered_map<std::string, std::size_t> position;
  for (auto& e : entries) {
    if (!e.continuation_of) {
      // The index in out is taken before the push. Continuations are not registered, so a
      // continuation of a continuation finds no target; with a repeated id the later entry takes
      // over.
      position[e.id] = out.size();
      out.push_back(std::move(e));
      continue;
    }
    auto it = position.find(*e.continuation_of);
    if (it == position.end()) {
      // With no known target the entry is kept as it is, its continuation_of still set.
      out.push_back(std::move(e));
      continue;
    }
    SessionMessageEntry& target = out[it->second];
    for (auto& p : e.parts) target.parts.push_back(std::move(p));
    // Durations are not added up: 5 followed by 900 gives 900.
    if (e.duration_ms) target.duration_ms = e.duration_ms;
  }
  return out;
}

}  // namespace rovedizi::chat_doc::schema
