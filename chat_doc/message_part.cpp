/*
 * Converts message parts and whole entries to and from JSON, and can check a stored entry without
 * building it. A part is written with a "kind" word whose place in a table equals its index in the
 * variant; reading turns the word back into that index and dispatches on it. One entry reader
 * serves two uses: the full path builds its parts, while the outline path checks them and notes
 * whether a question is still open. The word tables, the variant and the switch cases therefore
 * have to stay in the same order. An outline points at the JSON it was read from, which must live
 * as long as the outline may be built.
 */
#include "chat_doc/message_part.h"

#include <array>
#include <type_traits>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "util/json_fields.h"

namespace rovedizi::chat_doc {
namespace {

namespace jf = util::json_fields;

// A word's position is the numeric value of its enum member, and the code casts in both
// directions. Reordering a table or its enum alone would silently change what stored words mean;
// this holds for the two tables below as well.
constexpr std::array<std::string_view, 3> kRoles = {"user", "assistant", "system"};
constexpr std::array<std::string_view, 3> kStatuses = {"streaming", "complete", "aborted"};
constexpr std::array<std::string_view, 3> kSubagent = {"running", "done", "failed"};
// The position is the variant index used by kind() and also the case number in read_part and
// check_part: "tool" is 5, "input" is 6 and "switch" is 9. A new kind needs its place in all of
// them.
constexpr std::array<std::string_view, 10> kKinds = {
    "text", "image", "visual", "htmlPage", "reasoning", "tool", "input", "error", "fork", "switch"};

// The string members each kind of part requires, in the order they are read. Text and reasoning
// share theirs, and so do visuals and pages.
constexpr std::array<std::string_view, 2> kTextKeys = {"id", "text"};
// The order here pairs up with the list of field addresses in read_part. Swapping two names
// without swapping the addresses would still compile and put the values in the wrong fields.
constexpr std::array<std::string_view, 4> kImageKeys = {"id", "path", "name", "mimeType"};
constexpr std::array<std::string_view, 3> kPageKeys = {"id", "path", "title"};
constexpr std::array<std::string_view, 2> kInputKeys = {"id", "requestId"};
constexpr std::array<std::string_view, 2> kErrorKeys = {"id", "message"};
constexpr std::array<std::string_view, 3> kForkKeys = {"id", "sourceChatId", "sourceTitle"};
constexpr std::array<std::string_view, 3> kSwitchKeys = {"id", "from", "to"};
// The optional ones of a switch.
constexpr std::array<std::string_view, 2> kSwitchHarnessKeys = {"fromHarness", "toHarness"};

// The inverse of the table lookup: "done" sits at index 1 of the sub-agent words and becomes the
// enum value 1. The comparison is exact, and an unknown word gives nothing instead of a default.
template <class E, std::size_t N>
std::optional<E> word_to(const std::array<std::string_view, N>& words, std::string_view word) {
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == word) return static_cast<E>(i);
  }
  return std::nullopt;
}

// An absent value leaves the member out instead of writing null, whereas a present but empty
// string is written.
void put_opt(boost::json::object& o, std::string_view key, const std::optional<std::string>& v) {
  if (v) o[key] = *v;
}

// Adds a part's members to an object that already holds "kind". It is used through std::visit, so
// a variant alternative without an overload here fails to compile instead of being written
// incompletely.
struct Writer {
  boost::json::object& o;
  void operator()(const MessagePart::Text& p) {
    o["id"] = p.id;
    o["text"] = p.text;
  }
  void operator()(const MessagePart::Image& p) {
    o["id"] = p.id;
    o["path"] = p.path;
    o["name"] = p.name;
    o["mimeType"] = p.mime_type;
  }
  void operator()(const MessagePart::Visual& p) {
    o["id"] = p.id;
    o["path"] = p.path;
    o["title"] = p.title;
  }
  void operator()(const MessagePart::HtmlPage& p) {
    o["id"] = p.id;
    o["path"] = p.path;
    o["title"] = p.title;
  }
  void operator()(const MessagePart::Reasoning& p) {
    o["id"] = p.id;
    o["text"] = p.text;
  }
  void operator()(const MessagePart::Tool& p) {
    o["id"] = p.id;
    o["call"] = ToolCall::serialize(p.call);
    // Both flags are written even when false, although the reader would also accept them missing.
    o["isError"] = p.is_error;
    o["resolved"] = p.resolved;
    put_opt(o, "output", p.output);
    if (p.diff) o["diff"] = ToolDiff::serialize(*p.diff);
    put_opt(o, "outputRef", p.output_ref);
    if (p.output_bytes) o["outputBytes"] = *p.output_bytes;
    put_opt(o, "diffRef", p.diff_ref);
    if (p.diff_stats) o["diffStats"] = ToolDiffStat::serialize(*p.diff_stats);
    put_opt(o, "subagentRef", p.subagent_ref);
    if (p.subagent_status) o["subagentStatus"] = subagent_status_word(*p.subagent_status);
    put_opt(o, "subagentTail", p.subagent_tail);
  }
  void operator()(const MessagePart::Input& p) {
    o["id"] = p.id;
    o["requestId"] = p.request_id;
    o["questions"] = write_questions(p.questions);
    o["resolved"] = p.resolved;
    // Approval has three states: left out when there is no answer, otherwise true or false.
    if (p.approval) o["approval"] = *p.approval;
  }
  void operator()(const MessagePart::Error& p) {
    o["id"] = p.id;
    o["message"] = p.message;
  }
  void operator()(const MessagePart::Fork& p) {
    o["id"] = p.id;
    o["sourceChatId"] = p.source_chat_id;
    o["sourceTitle"] = p.source_title;
  }
  void operator()(const MessagePart::Switch& p) {
    o["id"] = p.id;
    o["from"] = p.from;
    o["to"] = p.to;
    put_opt(o, "fromHarness", p.from_harness);
    put_opt(o, "toHarness", p.to_harness);
  }
};

// Reads the string members named in order into the given fields.
template <std::size_t N>
std::expected<void, util::JsonError> read_strings(const boost::json::object& o,
                                                  const std::array<std::string_view, N>& keys,
                                                  const std::array<std::string*, N>& into) {
  // Stops at the first member that fails and returns its error. Fields before it may already be
  // filled, so callers drop the whole part on failure. The shared N makes the compiler reject
  // lists of different length.
  for (std::size_t i = 0; i < N; ++i) {
    auto s = jf::req_string(o, keys[i]);
    if (!s) return std::unexpected(s.error());
    *into[i] = std::move(*s);
  }
  return {};
}

std::expected<std::optional<std::string>, util::JsonError> opt(const boost::json::object& o,
                                                               std::string_view key) {
  return jf::opt_string(o, key);
}

// Reads a tool part in a fixed order, which decides the error reported when several members are
// bad. Only the id and the call are required; flags default to false and the rest stays empty when
// absent.
std::expected<MessagePart, util::JsonError> read_tool(const boost::json::object& o) {
  MessagePart::Tool p;
  auto id = jf::req_string(o, "id");
  if (!id) return std::unexpected(id.error());
  p.id = std::move(*id);
  const boost::json::value* call = o.if_contains("call");
  // A missing call is reported separately here, so that the deserializer below only has to judge a
  // value that exists.
  if (call == nullptr) return std::unexpected(util::missing_field("call"));
  auto c = ToolCall::deserialize(*call);
  if (!c) return std::unexpected(c.error());
  p.call = std::move(*c);
  auto is_error = jf::bool_or(o, "isError", false);
  if (!is_error) return std::unexpected(is_error.error());
  auto resolved = jf::bool_or(o, "resolved", false);
  if (!resolved) return std::unexpected(resolved.error());
  p.is_error = *is_error;
  p.resolved = *resolved;
  // Pairs each optional string with its field so that one loop handles them all. The pointers
  // refer to the local part, which is moved out only after the loop is done.
  std::array<std::pair<std::string_view, std::optional<std::string>*>, 5> strings = {{
      {"output", &p.output},
      {"outputRef", &p.output_ref},
      {"diffRef", &p.diff_ref},
      {"subagentRef", &p.subagent_ref},
      {"subagentTail", &p.subagent_tail},
  }};
  for (auto& [key, field] : strings) {
    auto s = opt(o, key);
    if (!s) return std::unexpected(s.error());
    *field = std::move(*s);
  }
  if (const boost::json::value* v = jf::find(o, "diff")) {
    auto d = ToolDiff::deserialize(*v);
    if (!d) return std::unexpected(d.error());
    p.diff = std::move(*d);
  }
  if (const boost::json::value* v = jf::find(o, "outputBytes")) {
    // A byte count that does not fit an unsigned 64-bit integer is an error for the whole part; it
    // is not skipped.
    auto n = jf::as_u64(*v);
    if (!n) return std::unexpected(util::invalid_type(*v, "u64"));
    p.output_bytes = *n;
  }
  if (const boost::json::value* v = jf::find(o, "diffStats")) {
    auto d = ToolDiffStat::deserialize(*v);
    if (!d) return std::unexpected(d.error());
    p.diff_stats = std::move(*d);
  }
  if (const boost::json::value* v = jf::find(o, "subagentStatus")) {
    auto w = jf::read_word(*v, kSubagent);
    if (!w) return std::unexpected(w.error());
    // The cast relies on the word's index in the table being the enum's value.
    p.subagent_status = static_cast<SubagentStatus>(*w);
  }
  return MessagePart{std::move(p)};
}

// Builds the part whose kind index tagged_part found. The index is trusted to come from the kind
// table: cases 0 to 8 are spelled out and the default takes 9, so any larger number would be read
// as a switch too.
std::expected<MessagePart, util::JsonError> read_part(std::size_t kind,
                                                      const boost::json::object& o) {
  using R = std::expected<MessagePart, util::JsonError>;
  switch (kind) {
    case 0: {
      MessagePart::Text p;
      if (auto r = read_strings<2>(o, kTextKeys, {&p.id, &p.text}); !r) {
        return std::unexpected(r.error());
      }
      return R{MessagePart{std::move(p)}};
    }
    case 1: {
      MessagePart::Image p;
      if (auto r = read_strings<4>(o, kImageKeys, {&p.id, &p.path, &p.name, &p.mime_type}); !r) {
        return std::unexpected(r.error());
      }
      return R{MessagePart{std::move(p)}};
    }
    case 2: {
      MessagePart::Visual p;
      if (auto r = read_strings<3>(o, kPageKeys, {&p.id, &p.path, &p.title}); !r) {
        return std::unexpected(r.error());
      }
      return R{MessagePart{std::move(p)}};
    }
    case 3: {
      MessagePart::HtmlPage p;
      if (auto r = read_strings<3>(o, kPageKeys, {&p.id, &p.path, &p.title}); !r) {
        return std::unexpected(r.error());
      }
      return R{MessagePart{std::move(p)}};
    }
    case 4: {
      MessagePart::Reasoning p;
      if (auto r = read_strings<2>(o, kTextKeys, {&p.id, &p.text}); !r) {
        return std::unexpected(r.error());
      }
      return R{MessagePart{std::move(p)}};
    }
    case 5:
      return read_tool(o);
    case 6: {
      MessagePart::Input p;
      if (auto r = read_strings<2>(o, kInputKeys, {&p.id, &p.request_id}); !r) {
        return std::unexpected(r.error());
      }
      const boost::json::value* qs = o.if_contains("questions");
      // The questions must be present, unlike the resolved flag, which defaults to false and so
      // leaves the question open.
      if (qs == nullptr) return std::unexpected(util::missing_field("questions"));
      auto questions = read_questions(*qs);
      if (!questions) return std::unexpected(questions.error());
      p.questions = std::move(*questions);
      auto resolved = jf::bool_or(o, "resolved", false);
      if (!resolved) return std::unexpected(resolved.error());
      p.resolved = *resolved;
      if (const boost::json::value* approval = jf::find(o, "approval")) {
        // Approval may be left out, but a value of another type is refused, so that it cannot pass
        // for no answer.
        if (!approval->is_bool())
          return std::unexpected(util::invalid_type(*approval, "a boolean"));
        p.approval = approval->get_bool();
      }
      return R{MessagePart{std::move(p)}};
    }
    case 7: {
      MessagePart::Error p;
      if (auto r = read_strings<2>(o, kErrorKeys, {&p.id, &p.message}); !r) {
        return std::unexpected(r.error());
      }
      return R{MessagePart{std::move(p)}};
    }
    case 8: {
      MessagePart::Fork p;
      if (auto r = read_strings<3>(o, kForkKeys, {&p.id, &p.source_chat_id, &p.source_title}); !r) {
        return std::unexpected(r.error());
      }
      return R{MessagePart{std::move(p)}};
    }
    default: {
      MessagePart::Switch p;
      if (auto r = read_strings<3>(o, kSwitchKeys, {&p.id, &p.from, &p.to}); !r) {
        return std::unexpected(r.error());
      }
      // The harness names are optional, but one with a wrong type still fails the part. Both are
      // read before either is stored.
      auto fh = opt(o, kSwitchHarnessKeys[0]);
      if (!fh) return std::unexpected(fh.error());
      auto th = opt(o, kSwitchHarnessKeys[1]);
      if (!th) return std::unexpected(th.error());
      p.from_harness = std::move(*fh);
      p.to_harness = std::move(*th);
      return R{MessagePart{std::move(p)}};
    }
  }
}

// Checks that the members named are strings, as read_strings would read them.
template <std::size_t N>
std::expected<void, util::JsonError> check_strings(const boost::json::object& o,
                                                   const std::array<std::string_view, N>& keys) {
  // Goes through the keys in the same order as read_strings, so the same member is the first to
  // fail on both paths. It looks at views and so copies no text.
  for (const auto key : keys) {
    if (auto s = jf::req_string_view(o, key); !s) return std::unexpected(s.error());
  }
  return {};
}

// What a part's outline keeps: whether it is a question still open.
using PartCheck = std::expected<bool, util::JsonError>;

// Checks a part as read_part reads it, without building it: parts made of strings only are
// looked at; tools and questions, whose readers check much more, are read and dropped.
PartCheck check_part(std::size_t kind, const boost::json::object& o) {
  // Turns a passed check into false, because a part made only of strings cannot be an open
  // question, and hands an error on unchanged.
  auto plain = [](std::expected<void, util::JsonError> checked) -> PartCheck {
    if (!checked) return std::unexpected(checked.error());
    return false;
  };
  switch (kind) {
    case 0:
    case 4:
      return plain(check_strings(o, kTextKeys));
    case 1:
      return plain(check_strings(o, kImageKeys));
    case 2:
    case 3:
      return plain(check_strings(o, kPageKeys));
    case 7:
      return plain(check_strings(o, kErrorKeys));
    case 8:
      return plain(check_strings(o, kForkKeys));
    case 9: {
      if (auto r = check_strings(o, kSwitchKeys); !r) return std::unexpected(r.error());
      for (const auto key : kSwitchHarnessKeys) {
        if (auto s = jf::opt_string_view(o, key); !s) return std::unexpected(s.error());
      }
      return false;
    }
    // Kinds 5 and 6 land here and are built in full. A tool gives false; an input gives true
    // unless it is resolved, so one without the "resolved" member counts as open.
    default: {
      auto part = read_part(kind, o);
      if (!part) return std::unexpected(part.error());
      const auto* input = std::get_if<MessagePart::Input>(&part->value);
      return input != nullptr && !input->resolved;
    }
  }
}

// The part's object and the index of its kind.
std::expected<std::pair<std::size_t, const boost::json::object*>, util::JsonError> tagged_part(
    const boost::json::value& v) {
  auto o = jf::as_object(v, "internally tagged enum MessagePart");
  if (!o) return std::unexpected(o.error());
  const boost::json::value* kind = (*o)->if_contains("kind");
  if (kind == nullptr) return std::unexpected(util::missing_field("kind"));
  auto index = jf::read_word(*kind, kKinds);
  if (!index) return std::unexpected(index.error());
  // The pointer leads into the caller's JSON value and is valid only while that value lives
  // unchanged.
  return std::pair{*index, *o};
}

// The members an entry is read from, found in one pass over its object (an object holds each
// key once, so this finds what a lookup per key finds).
struct EntryMembers {
  // A null pointer means the object had no such key; a key holding JSON null gives a pointer to
  // that null value instead. The pointers borrow from the object passed to the constructor.
  const boost::json::value* id = nullptr;
  const boost::json::value* role = nullptr;
  const boost::json::value* parts = nullptr;
  const boost::json::value* created_at = nullptr;
  const boost::json::value* device_id = nullptr;
  const boost::json::value* status = nullptr;
  const boost::json::value* continuation_of = nullptr;
  const boost::json::value* duration_ms = nullptr;

  explicit EntryMembers(const boost::json::object& o);
};

using EntrySlot = const boost::json::value* EntryMembers::*;
// Links each JSON name to the pointer that receives it. A new entry member needs a field above and
// a row here, or its key is passed over and it reads as missing.
constexpr std::array<std::pair<std::string_view, EntrySlot>, 8> kEntrySlots = {{
    {"id", &EntryMembers::id},
    {"role", &EntryMembers::role},
    {"parts", &EntryMembers::parts},
    {"createdAt", &EntryMembers::created_at},
    {"deviceId", &EntryMembers::device_id},
    {"status", &EntryMembers::status},
    {"continuationOf", &EntryMembers::continuation_of},
    {"durationMs", &EntryMembers::duration_ms},
}};

EntryMembers::EntryMembers(const boost::json::object& o) {
  for (const auto& member : o) {
    // Keys without a row are ignored, so extra members in stored entries do no harm. The names in
    // the table differ, so the search can stop at the first match.
    for (const auto& [name, slot] : kEntrySlots) {
      if (member.key() == name) {
        this->*slot = &member.value();
        break;
      }
    }
  }
}

// Reads an entry's members into `Entry`, a SessionMessageEntry or an EntryOutline, in one
// order for both, so that both fail on the same member with the same error. `on_part` takes
// each element of "parts".
template <class Entry, class OnPart>
std::expected<Entry, util::JsonError> read_entry(const boost::json::value& v, OnPart on_part) {
  auto o = jf::as_object(v, "struct SessionMessageEntry");
  if (!o) return std::unexpected(o.error());
  // Members are collected first and judged afterwards in the order below, so the error does not
  // depend on how the JSON happens to order its keys.
  const EntryMembers m(**o);
  Entry e;
  auto id = jf::req_string_view(m.id, "id");
  if (!id) return std::unexpected(id.error());
  e.id = *id;
  const boost::json::value* role = m.role;
  if (role == nullptr) return std::unexpected(util::missing_field("role"));
  auto r = jf::read_word(*role, kRoles);
  if (!r) return std::unexpected(r.error());
  e.role = static_cast<EntryRole>(*r);
  const boost::json::value* parts = m.parts;
  if (parts == nullptr) return std::unexpected(util::missing_field("parts"));
  if (!parts->is_array()) return std::unexpected(util::invalid_type(*parts, "a sequence"));
  // Only the full entry has a parts list to reserve; the compile-time test keeps this line out of
  // the outline version, which would not need it.
  if constexpr (std::is_same_v<Entry, SessionMessageEntry>)
    e.parts.reserve(parts->get_array().size());
  for (const auto& p : parts->get_array()) {
    // One bad part fails the whole entry, and does so before "createdAt" and the members after it
    // are looked at.
    if (auto taken = on_part(e, p); !taken) return std::unexpected(taken.error());
  }
  auto created = jf::req_i64(m.created_at, "createdAt");
  if (!created) return std::unexpected(created.error());
  e.created_at = *created;
  auto device = jf::req_string_view(m.device_id, "deviceId");
  if (!device) return std::unexpected(device.error());
  e.device_id = *device;
  // The status is optional, but a word outside the table is an error and is not treated as absent.
  if (const boost::json::value* s = jf::unless_null(m.status)) {
    auto w = jf::read_word(*s, kStatuses);
    if (!w) return std::unexpected(w.error());
    e.status = static_cast<EntryStatus>(*w);
  }
  auto cont = jf::opt_string_view(m.continuation_of);
  if (!cont) return std::unexpected(cont.error());
  // The outer layer carries the error, already ruled out, and the inner one tells whether the
  // member was given; only a given value is copied.
  if (*cont) e.continuation_of = **cont;
  auto duration = jf::opt_i64(m.duration_ms);
  if (!duration) return std::unexpected(duration.error());
  e.duration_ms = *duration;
  return e;
}

}  // namespace

// Indexes the table with the enum's value and does no range check, so a number cast to the enum
// from elsewhere must be a real member. The two functions below work alike.
std::string_view entry_role_word(EntryRole role) {
  return kRoles[static_cast<std::size_t>(role)];
}
std::string_view entry_status_word(EntryStatus status) {
  return kStatuses[static_cast<std::size_t>(status)];
}
std::string_view subagent_status_word(SubagentStatus status) {
  return kSubagent[static_cast<std::size_t>(status)];
}
// Reverses entry_role_word; callers must handle the empty result for a word that is not in the
// table.
std::optional<EntryRole> entry_role_from(std::string_view word) {
  return word_to<EntryRole>(kRoles, word);
}
std::optional<EntryStatus> entry_status_from(std::string_view word) {
  return word_to<EntryStatus>(kStatuses, word);
}
std::optional<SubagentStatus> subagent_status_from(std::string_view word) {
  return word_to<SubagentStatus>(kSubagent, word);
}

const std::string& MessagePart::id() const {
  // The explicit return type matters: without it the lambda would return a copy, and the reference
  // handed to the caller would point at a destroyed string.
  return std::visit([](const auto& p) -> const std::string& { return p.id; }, value);
}

std::string_view MessagePart::kind() const {
  // Depends on the variant holding a value, since the index of a valueless variant lies far
  // outside the table.
  return kKinds[value.index()];
}

// Gives a pointer into the part for text and reasoning and null for other kinds; an error's
// message does not count as text. The pointer ends with the part or when its value is replaced.
const std::string* MessagePart::text() const {
  if (const auto* t = std::get_if<Text>(&value)) return &t->text;
  if (const auto* r = std::get_if<Reasoning>(&value)) return &r->text;
  return nullptr;
}

boost::json::value MessagePart::serialize(const MessagePart& part) {
  boost::json::object o;
  // The kind goes in before the visitor runs, so it comes first in the object and the members
  // follow it.
  o["kind"] = part.kind();
  std::visit(Writer{o}, part.value);
  return o;
}

std::expected<MessagePart, util::JsonError> MessagePart::deserialize(const boost::json::value& v) {
  auto tagged = tagged_part(v);
  if (!tagged) return std::unexpected(tagged.error());
  // The tag is checked before any other member, so a missing or unknown kind is reported even when
  // the rest of the part is broken as well.
  return read_part(tagged->first, *tagged->second);
}

boost::json::value SessionMessageEntry::serialize(const SessionMessageEntry& entry) {
  boost::json::object o;
  o["id"] = entry.id;
  o["role"] = entry_role_word(entry.role);
  boost::json::array parts;
  // Parts keep their list order in the array, and reading appends them in array order, so a round
  // trip does not rearrange a message.
  for (const auto& p : entry.parts) parts.push_back(MessagePart::serialize(p));
  o["parts"] = std::move(parts);
  o["createdAt"] = entry.created_at;
  o["deviceId"] = entry.device_id;
  // The last three members are written only when set, which the reader takes back as unset.
  if (entry.status) o["status"] = entry_status_word(*entry.status);
  if (entry.continuation_of) o["continuationOf"] = *entry.continuation_of;
  if (entry.duration_ms) o["durationMs"] = *entry.duration_ms;
  return o;
}

std::expected<SessionMessageEntry, util::JsonError> SessionMessageEntry::deserialize(
    const boost::json::value& v) {
  return read_entry<SessionMessageEntry>(
      v,
      [](SessionMessageEntry& e,
         const boost::json::value& p) -> std::expected<void, util::JsonError> {
        auto part = MessagePart::deserialize(p);
        if (!part) return std::unexpected(part.error());
        // Runs once per array element in order, after the entry's id and role have been read.
        e.parts.push_back(std::move(*part));
        return {};
      });
}

std::expected<EntryOutline, util::JsonError> EntryOutline::read(const boost::json::value& v) {
  auto outline = read_entry<EntryOutline>(
      v, [](EntryOutline& e, const boost::json::value& p) -> std::expected<void, util::JsonError> {
        auto tagged = tagged_part(p);
        if (!tagged) return std::unexpected(tagged.error());
        auto open = check_part(tagged->first, *tagged->second);
        if (!open) return std::unexpected(open.error());
        // One open question marks the entry, and later parts cannot unset it. The part is checked
        // before the flags are combined, so an error after an open question is still found.
        e.open_question = e.open_question || *open;
        return {};
      });
  // Set only on success, and it keeps the address of the caller's value, not a copy. Reading from
  // a temporary, or moving or changing the value afterwards, would break a later build.
  if (outline) outline->stored = &v;
  return outline;
}

// Reads the stored JSON again from the start, so the cost of building parts falls only on entries
// that are wanted. It needs an outline that came from a successful read, because the pointer is
// followed without a check.
std::expected<SessionMessageEntry, util::JsonError> EntryOutline::build() const {
  return SessionMessageEntry::deserialize(*stored);
}

}  // namespace rovedizi::chat_doc
