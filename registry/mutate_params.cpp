/*
 * Turns a JSON value into a typed MutateParams without touching the registry. The "op" word is
 * looked up in a table, and its position there chooses the variant alternative to build; the
 * entries left over are then matched against a list of slots, each of which writes one field of
 * the record through a reference. The sidebar operations go through the same steps again, one
 * level down, with "action" as the tag. Reading stops at the first error and hands it back in
 * place of a record, so a caller never sees one that is half filled. What is returned holds its
 * own copies, so the source JSON has to live only as long as the call.
 */
#include "registry/mutate_params.h"

#include <array>
#include <functional>
#include <limits>
#include <span>
#include <utility>

#include <boost/json/object.hpp>

#include "chat_doc/command_payload.h"
#include "proto/harness_kind.h"
#include "proto/run_settings.h"
#include "util/json_depth.h"

namespace rovedizi::registry::mutate {

namespace json = boost::json;
using util::JsonError;

namespace {

// A word's position is the index of its alternative in MutateParams, in both directions: reading
// goes from word to index, op_word from index to word. The two lists have to be kept in the same
// order; for example "deleteSpace" stands at 3, so alternative 3 has to be DeleteSpace.
constexpr std::array<std::string_view, 25> kOps = {
    "createChat",     "createSpace",        "renameSpace",          "deleteSpace",
    "renameChat",     "setChatBranch",      "setChatCwd",           "setChatActivity",
    "setChatHost",    "setChatArchived",    "changeSidebarPin",     "setChatConfig",
    "deleteChat",     "renameDevice",       "removeDevice",         "setMesh",
    "setChatSnooze",  "setSettleOnMerge",   "setChatSettleOnMerge", "setSettleIdleDays",
    "setLimitResume", "setChatLimitResume", "linkChatPullRequest",  "unlinkChatPullRequest",
    "markChatSeen"};
// Compares only the counts. Two words swapped in the table still pass here and would read one
// operation's params into another's record.
static_assert(kOps.size() == std::variant_size_v<MutateParams>);

// Both tables are tied to their Action enums by position: the index found here is cast straight to
// the enum, and no assertion checks it. A new action goes at the same place in the table and in
// the enum.
constexpr std::array<std::string_view, 4> kPinActions = {"pin", "move", "unpin", "section"};
constexpr std::array<std::string_view, 7> kSectionActions = {
    "create", "rename", "collapse", "delete", "assign", "import", "move"};

using Entries = std::vector<std::pair<std::string_view, const json::value*>>;
using Failure = std::optional<JsonError>;

// A tagged object split into its tag and its other entries, in key order.
struct Tagged {
  // An index into the word list given to split_tagged, so it is below that list's size.
  std::size_t variant = 0;
  // Views and pointers into the source object, which must stay alive and unchanged until the
  // entries are read.
  Entries entries;
};

// Checks the tag before any other entry is looked at: with an unknown "op" the caller hears of
// that word and not of a wrong field beside it. `enum_name` appears only in the error text.
std::expected<Tagged, JsonError> split_tagged(const json::value& value, std::string_view tag,
                                              std::span<const std::string_view> words,
                                              std::string_view enum_name) {
  if (!value.is_object()) {
    return std::unexpected(
        util::invalid_type(value, "internally tagged enum " + std::string(enum_name)));
  }
  Tagged tagged;
  std::optional<std::size_t> found;
  for (const auto& entry : value.get_object()) {
    // The tag may stand anywhere in the object, so the loop runs on past it and gathers entries
    // from both sides.
    if (entry.key() != tag) {
      tagged.entries.emplace_back(entry.key(), &entry.value());
      continue;
    }
    const json::value& word = entry.value();
    if (!word.is_string()) return std::unexpected(util::invalid_type(word, "variant identifier"));
    std::size_t i = 0;
    while (i < words.size() && words[i] != word.get_string()) ++i;
    if (i == words.size()) return std::unexpected(util::unknown_variant(word.get_string(), words));
    found = i;
  }
  // Known only once the whole object has been walked. An empty object ends here too.
  if (!found) return std::unexpected(util::missing_field(tag));
  tagged.variant = *found;
  return tagged;
}

// Decides what an absent key and a null mean. Required: absence is an error, and null goes to the
// reader. Optional: null counts as absent. DefaultFalse: absence keeps the field's initial value,
// but null goes to the reader, which refuses it as a wrong type; it also serves for a map and a
// list, not just for booleans.
enum class Presence { Required, Optional, DefaultFalse };

// One declared key of a variant: how it is present and how its value is read into the record.
struct Slot {
  std::string_view key;
  Presence presence;
  // Writes into a field captured by reference, so the record it belongs to must not move or go
  // away while the slot may still be read.
  std::function<Failure(const json::value&)> read;
  // Set after a successful read; an Optional null leaves it false. Only Required slots are checked
  // for it.
  bool given = false;
};

// Reads the entries in their order into the slots, then reports the first required slot that
// was not given, in declared order.
Failure read_slots(const Entries& entries, std::vector<Slot>& slots) {
  for (const auto& [key, value] : entries) {
    for (auto& slot : slots) {
      if (slot.key != key) continue;
      // Leaves the inner loop before the reader runs, which is why the readers of optional fields
      // need no case for null.
      if (slot.presence == Presence::Optional && value->is_null()) break;
      if (auto failure = slot.read(*value)) return failure;
      slot.given = true;
      break;
    }
  }
  for (const auto& slot : slots) {
    if (slot.presence == Presence::Required && !slot.given) return util::missing_field(slot.key);
  }
  return std::nullopt;
}

Failure read_string(const json::value& v, std::string& out) {
  if (!v.is_string()) return util::invalid_type(v, "a string");
  out = std::string(v.get_string());
  return std::nullopt;
}

Failure read_bool(const json::value& v, bool& out) {
  if (!v.is_bool()) return util::invalid_type(v, "a boolean");
  out = v.get_bool();
  return std::nullopt;
}

// Boost.JSON's parser keeps an integer as int64 when it fits and as uint64 only above that, so
// 9223372036854775808 arrives as uint64 and is an integer out of range: an invalid value. A double
// is an invalid type even when it is whole, such as 1.0.
Failure read_i64(const json::value& v, std::int64_t& out) {
  if (v.is_int64()) {
    out = v.get_int64();
    return std::nullopt;
  }
  if (v.is_uint64()) return util::invalid_value(v, "i64");
  return util::invalid_type(v, "i64");
}

// Tells a number out of range from a value of the wrong kind: -1 and 4294967296 are invalid
// values, 1.5 and "1" invalid types. 4294967295 is the largest that passes.
Failure read_u32(const json::value& v, std::uint32_t& out) {
  constexpr std::int64_t kMax = std::numeric_limits<std::uint32_t>::max();
  if (v.is_int64()) {
    if (v.get_int64() < 0 || v.get_int64() > kMax) return util::invalid_value(v, "u32");
    out = static_cast<std::uint32_t>(v.get_int64());
    return std::nullopt;
  }
  if (v.is_uint64()) return util::invalid_value(v, "u32");
  return util::invalid_type(v, "u32");
}

// Declared without a body: only the specializations below exist, so a field of another type breaks
// the build until it gets a reader of its own.
template <class T>
Slot required(std::string_view key, T& out);
template <>
Slot required(std::string_view key, std::string& out) {
  return {key, Presence::Required, [&out](const json::value& v) { return read_string(v, out); }};
}
template <>
Slot required(std::string_view key, bool& out) {
  return {key, Presence::Required, [&out](const json::value& v) { return read_bool(v, out); }};
}
template <>
Slot required(std::string_view key, std::uint32_t& out) {
  return {key, Presence::Required, [&out](const json::value& v) { return read_u32(v, out); }};
}

// The same scheme for optional fields. Each specialization reads into a local first and assigns
// only on success, so a failed read leaves `out` empty rather than holding a default.
template <class T>
Slot optional(std::string_view key, std::optional<T>& out);
template <>
Slot optional(std::string_view key, std::optional<std::string>& out) {
  return {key, Presence::Optional, [&out](const json::value& v) {
            std::string text;
            auto failure = read_string(v, text);
            if (!failure) out = std::move(text);
            return failure;
          }};
}
template <>
Slot optional(std::string_view key, std::optional<bool>& out) {
  return {key, Presence::Optional, [&out](const json::value& v) {
            bool flag = false;
            auto failure = read_bool(v, flag);
            if (!failure) out = flag;
            return failure;
          }};
}
template <>
Slot optional(std::string_view key, std::optional<std::int64_t>& out) {
  return {key, Presence::Optional, [&out](const json::value& v) {
            std::int64_t n = 0;
            auto failure = read_i64(v, n);
            if (!failure) out = n;
            return failure;
          }};
}

// `out` is written only when the key is present, so the false comes from the record's own
// initializer and not from here.
Slot default_false(std::string_view key, bool& out) {
  return {key, Presence::DefaultFalse, [&out](const json::value& v) { return read_bool(v, out); }};
}

// A word of a closed set in an enum position of the settings object.
template <class T, class Parse>
Failure read_word(const json::value& v, T& out, Parse parse) {
  if (!v.is_string()) return util::invalid_type(v, "variant identifier");
  auto read = parse(std::string_view(v.get_string()));
  if (!read) return JsonError{read.error().message};
  out = *read;
  return std::nullopt;
}

// Has no tag, so the entries go to the slots directly. The slot order settles which missing field
// is named: for {} it is "harness", and "sandbox" is named only when "harness" was given.
std::expected<ChatConfig, JsonError> read_config(const json::value& value) {
  if (!value.is_object()) return std::unexpected(util::invalid_type(value, "struct ChatConfig"));
  ChatConfig config;
  std::vector<Slot> slots;
  slots.push_back({"harness", Presence::Required, [&config](const json::value& v) {
                     return read_word(v, config.harness, [](std::string_view w) {
                       return proto::HarnessKind::parse(w);
                     });
                   }});
  slots.push_back(optional("model", config.model));
  // The field is an optional, which read_word cannot fill directly, so the word lands in a local
  // first.
  slots.push_back({"reasoning", Presence::Optional, [&config](const json::value& v) {
                     proto::ReasoningEffort effort{};
                     auto failure = read_word(v, effort, proto::reasoning_effort_from);
                     if (!failure) config.reasoning = effort;
                     return failure;
                   }});
  // DefaultFalse here means that an absent key leaves the map as the config was built with it,
  // while null is refused because it is not an object.
  slots.push_back({"modelOptions", Presence::DefaultFalse, [&config](const json::value& v) {
                     if (!v.is_object()) return Failure(util::invalid_type(v, "a map"));
                     // The map is kept as raw JSON instead of being read into fields, so its
                     // nesting is checked here, before the copy.
                     if (auto deep = util::kept_depth_error(v)) return Failure(std::move(*deep));
                     config.model_options = v.get_object();
                     return Failure();
                   }});
  slots.push_back({"sandbox", Presence::Required, [&config](const json::value& v) {
                     return read_word(v, config.sandbox, proto::sandbox_mode_from);
                   }});
  Entries entries;
  for (const auto& entry : value.get_object()) entries.emplace_back(entry.key(), &entry.value());
  if (auto failure = read_slots(entries, slots)) return std::unexpected(*failure);
  return config;
}

// `presence` is a parameter because the two users differ: createChat takes it as Optional, so a
// null config means none, while setChatConfig takes it as Required, so null reaches read_config
// and is refused. `store` runs only for a config that was read whole.
Slot config_slot(std::string_view key, Presence presence, std::function<void(ChatConfig)> store) {
  return {key, presence, [store = std::move(store)](const json::value& v) {
            auto config = read_config(v);
            if (!config) return Failure(config.error());
            store(std::move(*config));
            return Failure();
          }};
}

// All or nothing: one element that is not a string refuses the list. An empty array gives an empty
// list, and repeated strings are kept as they come.
std::expected<std::vector<std::string>, JsonError> read_string_list(const json::value& v) {
  if (!v.is_array()) return std::unexpected(util::invalid_type(v, "a sequence"));
  std::vector<std::string> list;
  for (const auto& element : v.get_array()) {
    if (!element.is_string()) return std::unexpected(util::invalid_type(element, "a string"));
    list.emplace_back(element.get_string());
  }
  return list;
}

std::expected<SidebarSection, JsonError> read_section(const json::value& value) {
  if (!value.is_object()) {
    return std::unexpected(util::invalid_type(value, "struct SidebarSection"));
  }
  SidebarSection section;
  std::vector<Slot> slots;
  slots.push_back(required("id", section.id));
  slots.push_back(required("name", section.name));
  // Spelled with an underscore, unlike the camel-case keys elsewhere here. The spelling is part of
  // the input format: "sessionIds" would match no slot and leave the list empty.
  slots.push_back({"session_ids", Presence::DefaultFalse, [&section](const json::value& v) {
                     auto list = read_string_list(v);
                     if (!list) return Failure(list.error());
                     section.session_ids = std::move(*list);
                     return Failure();
                   }});
  slots.push_back(default_false("collapsed", section.collapsed));
  Entries entries;
  for (const auto& entry : value.get_object()) entries.emplace_back(entry.key(), &entry.value());
  if (auto failure = read_slots(entries, slots)) return std::unexpected(*failure);
  return section;
}

// Reads the variant at `index` of MutateParams from its entries.
template <std::size_t I = 0>
std::expected<MutateParams, JsonError> read_variant(std::size_t index, const Entries& entries) {
  // End of the recursion. split_tagged returns an index below kOps.size(), which equals the number
  // of alternatives, so a call that starts from I = 0 finds its match before it gets here.
  if constexpr (I == std::variant_size_v<MutateParams>) {
    return std::unexpected(util::missing_field("op"));
  } else {
    if (index != I) return read_variant<I + 1>(index, entries);
    using T = std::variant_alternative_t<I, MutateParams>;
    T record;
    std::vector<Slot> slots;
    // The chain has no final else: an alternative without a branch would compile, get no slots and
    // accept any entries unread. A new operation therefore needs a branch here as well as its word
    // in kOps.
    if constexpr (std::is_same_v<T, CreateChat>) {
      slots.push_back(required("chatId", record.chat_id));
      slots.push_back(optional("spaceId", record.space_id));
      slots.push_back(optional("deviceId", record.device_id));
      slots.push_back(config_slot("config", Presence::Optional,
                                  [&record](ChatConfig c) { record.config = std::move(c); }));
      slots.push_back(optional("branch", record.branch));
      slots.push_back(optional("cwd", record.cwd));
      slots.push_back(optional("parentChatId", record.parent_chat_id));
      slots.push_back(default_false("cloud", record.cloud));
    } else if constexpr (std::is_same_v<T, CreateSpace>) {
      slots.push_back(required("spaceId", record.space_id));
      slots.push_back(required("deviceId", record.device_id));
      slots.push_back(required("path", record.path));
      slots.push_back(optional("name", record.name));
      slots.push_back(default_false("gitDetected", record.git_detected));
      slots.push_back(optional("githubRepo", record.github_repo));
    } else if constexpr (std::is_same_v<T, RenameSpace>) {
      slots.push_back(required("spaceId", record.space_id));
      // After reading, a null and an absent name look the same, an empty optional, so nothing
      // later can tell them apart. The same holds for every slot made by optional().
      slots.push_back(optional("name", record.name));
    } else if constexpr (std::is_same_v<T, DeleteSpace>) {
      slots.push_back(required("spaceId", record.space_id));
    } else if constexpr (std::is_same_v<T, RenameChat>) {
      slots.push_back(required("chatId", record.chat_id));
      slots.push_back(required("title", record.title));
    } else if constexpr (std::is_same_v<T, SetChatBranch>) {
      slots.push_back(required("chatId", record.chat_id));
      slots.push_back(required("branch", record.branch));
    } else if constexpr (std::is_same_v<T, SetChatCwd>) {
      slots.push_back(required("chatId", record.chat_id));
      slots.push_back(required("cwd", record.cwd));
    } else if constexpr (std::is_same_v<T, SetChatActivity>) {
      slots.push_back(required("chatId", record.chat_id));
      slots.push_back(optional("lastMessageAt", record.last_message_at));
      slots.push_back(optional("createdAt", record.created_at));
    } else if constexpr (std::is_same_v<T, SetChatHost>) {
      slots.push_back(required("chatId", record.chat_id));
      slots.push_back(required("deviceId", record.device_id));
    } else if constexpr (std::is_same_v<T, SetChatArchived>) {
      slots.push_back(required("chatId", record.chat_id));
      slots.push_back(required("archived", record.archived));
    } else if constexpr (std::is_same_v<T, ChangeSidebarPin>) {
      // The value is a tagged object of its own, so an error inside it is passed out unchanged and
      // fails the whole operation.
      slots.push_back({"change", Presence::Required, [&record](const json::value& v) {
                         auto change = read_pin_change(v);
                         if (!change) return Failure(change.error());
                         record.change = std::move(*change);
                         return Failure();
                       }});
    } else if constexpr (std::is_same_v<T, SetChatConfig>) {
      slots.push_back(required("chatId", record.chat_id));
      slots.push_back(config_slot("config", Presence::Required,
                                  [&record](ChatConfig c) { record.config = std::move(c); }));
    } else if constexpr (std::is_same_v<T, DeleteChat>) {
      slots.push_back(required("chatId", record.chat_id));
    } else if constexpr (std::is_same_v<T, RenameDevice>) {
      slots.push_back(required("deviceId", record.device_id));
      slots.push_back(required("name", record.name));
    } else if constexpr (std::is_same_v<T, RemoveDevice>) {
      slots.push_back(required("deviceId", record.device_id));
    } else if constexpr (std::is_same_v<T, SetMesh>) {
      // All three may be absent, so {"op": "setMesh"} reads without error. That deviceId and
      // takesWork come together is not checked here; it is the executor that refuses one without
      // the other, as MeshHalf.
      slots.push_back(optional("agents", record.agents));
      slots.push_back(optional("deviceId", record.device_id));
      slots.push_back(optional("takesWork", record.takes_work));
    } else if constexpr (std::is_same_v<T, SetChatSnooze>) {
      slots.push_back(required("chatId", record.chat_id));
      slots.push_back(optional("until", record.until));
    } else if constexpr (std::is_same_v<T, SetSettleOnMerge> || std::is_same_v<T, SetLimitResume>) {
      slots.push_back(required("on", record.on));
    } else if constexpr (std::is_same_v<T, SetChatSettleOnMerge> ||
                         std::is_same_v<T, SetChatLimitResume>) {
      slots.push_back(required("chatId", record.chat_id));
      slots.push_back(required("on", record.on));
    } else if constexpr (std::is_same_v<T, SetSettleIdleDays>) {
      slots.push_back(required("days", record.days));
    } else if constexpr (std::is_same_v<T, LinkChatPullRequest>) {
      slots.push_back(required("chatId", record.chat_id));
      slots.push_back(required("url", record.url));
      slots.push_back(default_false("byAgent", record.by_agent));
    } else if constexpr (std::is_same_v<T, UnlinkChatPullRequest>) {
      slots.push_back(required("chatId", record.chat_id));
      slots.push_back(required("url", record.url));
    } else if constexpr (std::is_same_v<T, MarkChatSeen>) {
      slots.push_back(required("chatId", record.chat_id));
      slots.push_back(optional("at", record.at));
    }
    // The slots write into `record`, so it is read in place before it moves.
    if (auto failure = read_slots(entries, slots)) return std::unexpected(*failure);
    // Built by index and not by type, so that params.index() is the position of the word that was
    // read and op_word gives that same word back. The slots still refer to the emptied record, but
    // none is read after this point.
    return MutateParams(std::in_place_index<I>, std::move(record));
  }
}

}  // namespace

// The inverse of the lookup in split_tagged. `params` must hold an alternative, since its index is
// used on the table unchecked.
std::string_view op_word(const MutateParams& params) {
  return kOps[params.index()];
}

std::expected<MutateParams, JsonError> read_mutate_params(const json::value& params) {
  auto tagged = split_tagged(params, "op", kOps, "MutateParams");
  if (!tagged) return std::unexpected(tagged.error());
  return read_variant(tagged->variant, tagged->entries);
}

// Serves the "change" key of changeSidebarPin. A section change nests once more under a second
// "change": {"action": "section", "change": {"action": "delete", "id": "s1"}} gives Section
// outside, then Delete with id "s1" inside.
std::expected<SidebarPinChange, JsonError> read_pin_change(const json::value& value) {
  auto tagged = split_tagged(value, "action", kPinActions, "SidebarPinChange");
  if (!tagged) return std::unexpected(tagged.error());
  using Action = SidebarPinChange::Action;
  SidebarPinChange change;
  // Relies on kPinActions standing in the order of Action: "unpin" is found at 2, so the
  // enumerator with value 2 has to be Unpin.
  change.action = static_cast<Action>(tagged->variant);
  std::vector<Slot> slots;
  if (change.action == Action::Section) {
    slots.push_back({"change", Presence::Required, [&change](const json::value& v) {
                       auto inner = read_section_change(v);
                       if (!inner) return Failure(inner.error());
                       change.change = std::move(*inner);
                       return Failure();
                     }});
  } else {
    slots.push_back(required("sessionId", change.session_id));
    // Unpin gets no slots for a position, so an "after" or "before" sent with it is passed over
    // like an unknown key, not refused.
    if (change.action != Action::Unpin) {
      slots.push_back(optional("after", change.after));
      slots.push_back(optional("before", change.before));
    }
  }
  if (auto failure = read_slots(tagged->entries, slots)) return std::unexpected(*failure);
  return change;
}

// One record type serves all the actions. Only the fields of the chosen action get slots, and the
// rest keep their initial values, so a reader of the result has to look at `action` first.
std::expected<SidebarSectionChange, JsonError> read_section_change(const json::value& value) {
  auto tagged = split_tagged(value, "action", kSectionActions, "SidebarSectionChange");
  if (!tagged) return std::unexpected(tagged.error());
  using Action = SidebarSectionChange::Action;
  SidebarSectionChange change;
  change.action = static_cast<Action>(tagged->variant);
  std::vector<Slot> slots;
  // There is no default case: an action left out would get no slots and be accepted with its
  // fields unread.
  switch (change.action) {
    case Action::Create:
    case Action::Rename:
      slots.push_back(required("id", change.id));
      slots.push_back(required("name", change.name));
      break;
    case Action::Collapse:
      slots.push_back(required("id", change.id));
      slots.push_back(required("collapsed", change.collapsed));
      break;
    case Action::Delete:
      slots.push_back(required("id", change.id));
      break;
    case Action::Assign:
      slots.push_back(required("sessionId", change.session_id));
      // Both a null and an absent sectionId leave this empty and are accepted, while sessionId
      // must be given.
      slots.push_back(optional("sectionId", change.section_id));
      slots.push_back(optional("after", change.after));
      slots.push_back(optional("before", change.before));
      break;
    // The first section that does not read fails the whole import; those already appended go away
    // with the local `change`. An empty array counts as given and yields no sections. Ids repeated
    // between sections are not looked for here.
    case Action::Import:
      slots.push_back({"sections", Presence::Required, [&change](const json::value& v) {
                         if (!v.is_array()) return Failure(util::invalid_type(v, "a sequence"));
                         for (const auto& element : v.get_array()) {
                           auto section = read_section(element);
                           if (!section) return Failure(section.error());
                           change.sections.push_back(std::move(*section));
                         }
                         return Failure();
                       }});
      break;
    case Action::Move:
      slots.push_back(required("id", change.id));
      slots.push_back(optional("after", change.after));
      slots.push_back(optional("before", change.before));
      break;
  }
  if (auto failure = read_slots(tagged->entries, slots)) return std::unexpected(*failure);
  return change;
}

}  // namespace rovedizi::registry::mutate
