/*
 * Turns the registry's chat and space rows into typed values and back, and builds the reads and
 * writes of those two kinds on top. Decoding checks a row field by field and fails at the first
 * one that does not fit, except for a chat's config, which is dropped alone. Encoding writes every
 * field, with null for an empty optional, so an upsert also clears what the typed value lacks. The
 * seen time and the git detection are instead sent as partial updates, and only for a row that
 * exists. Nothing here takes a lock, so the caller has to keep the registry from changing during a
 * call.
 */
#include "registry/chats.h"

#include <spdlog/spdlog.h>

#include <algorithm>

#include "registry/typed_rows.h"
#include "util/json_fields.h"

namespace rovedizi::registry {

namespace jf = util::json_fields;
using util::JsonError;

// All five keys are written, with null for a missing model or reasoning. Harness, reasoning and
// sandbox are stored as words, which config_from_json has to parse back, so a changed word makes
// stored configs unreadable.
boost::json::object config_to_json(const ChatConfig& config) {
  boost::json::object o;
  o["harness"] = config.harness.wire_name();
  o["model"] = text_or_null(config.model);
  if (config.reasoning) {
    o["reasoning"] = proto::reasoning_effort_word(*config.reasoning);
  } else {
    o["reasoning"] = nullptr;
  }
  o["modelOptions"] = config.model_options;
  o["sandbox"] = proto::sandbox_mode_word(config.sandbox);
  return o;
}

// Harness and sandbox are required; model, reasoning and modelOptions may be missing. A word that
// the parsers do not know fails the whole config, and the error is wrapped with the key it came
// from.
std::expected<ChatConfig, util::JsonError> config_from_json(const boost::json::value& value) {
  auto object = jf::as_object(value, "struct ChatConfig");
  if (!object) return std::unexpected(object.error());
  const boost::json::object& o = **object;
  ChatConfig config;
  const auto* harness = o.if_contains("harness");
  // if_contains also returns a pointer for a null value, so a null harness is reported as a wrong
  // type and only an absent key as a missing field.
  if (!harness) return std::unexpected(util::missing_field("harness"));
  if (!harness->is_string()) {
    return std::unexpected(util::in_field("harness", util::invalid_type(*harness, "a string")));
  }
  auto kind = proto::HarnessKind::parse(harness->get_string());
  if (!kind)
    return std::unexpected(util::in_field("harness", util::JsonError{kind.error().message}));
  config.harness = *kind;
  REGISTRY_READ(config.model, in_key("model", jf::opt_string(o, "model")));
  // The null that config_to_json writes for "no reasoning" has to count as absent here; if it
  // reached the type check, every config without a reasoning effort would be refused.
  if (const auto* reasoning = jf::find(o, "reasoning")) {
    if (!reasoning->is_string()) {
      return std::unexpected(
          util::in_field("reasoning", util::invalid_type(*reasoning, "a string")));
    }
    auto effort = proto::reasoning_effort_from(reasoning->get_string());
    if (!effort) return std::unexpected(util::in_field("reasoning", effort.error()));
    config.reasoning = *effort;
  }
  // Unlike reasoning, a null is an error here; only leaving the key out keeps the default options.
  if (const auto* options = o.if_contains("modelOptions")) {
    if (!options->is_object()) {
      return std::unexpected(util::in_field("modelOptions", util::invalid_type(*options, "a map")));
    }
    config.model_options = options->get_object();
  }
  const auto* sandbox = o.if_contains("sandbox");
  if (!sandbox) return std::unexpected(util::missing_field("sandbox"));
  if (!sandbox->is_string()) {
    return std::unexpected(util::in_field("sandbox", util::invalid_type(*sandbox, "a string")));
  }
  auto mode = proto::sandbox_mode_from(sandbox->get_string());
  if (!mode) return std::unexpected(util::in_field("sandbox", mode.error()));
  config.sandbox = *mode;
  return config;
}

// An unknown head commit is left out instead of written as null, and observedAt is a formatted
// date text, unlike the chat row's own times, which are milliseconds.
boost::json::object source_context_to_json(const ConversationSourceContext& context) {
  boost::json::object o;
  o["checkoutId"] = context.checkout_id;
  o["repoRoot"] = context.repo_root;
  o["cwd"] = context.cwd;
  o["branch"] = context.branch;
  if (context.head_sha) o["headSha"] = *context.head_sha;
  o["observedAt"] = format_date_time(context.observed_at);
  return o;
}

// Every key but headSha is required, and an error here fails the whole chat row when it is read
// through decode_chat.
std::expected<ConversationSourceContext, util::JsonError> source_context_from_json(
    const boost::json::value& value) {
  auto object = jf::as_object(value, "struct ConversationSourceContext");
  if (!object) return std::unexpected(object.error());
  const boost::json::object& o = **object;
  ConversationSourceContext context;
  REGISTRY_READ(context.checkout_id, jf::req_string(o, "checkoutId"));
  REGISTRY_READ(context.repo_root, jf::req_string(o, "repoRoot"));
  REGISTRY_READ(context.cwd, jf::req_string(o, "cwd"));
  REGISTRY_READ(context.branch, jf::req_string(o, "branch"));
  REGISTRY_READ(context.head_sha, in_key("headSha", jf::opt_string(o, "headSha")));
  const auto* observed = o.if_contains("observedAt");
  if (!observed) return std::unexpected(util::missing_field("observedAt"));
  REGISTRY_READ(context.observed_at, in_key("observedAt", read_date_time(*observed)));
  return context;
}

// Only id and deviceId must be present; other absent fields become empty, false or zero. A present
// field of the wrong type fails the row, so {"id": 3} gives an error and no partly filled chat.
std::expected<Chat, util::JsonError> decode_chat(const boost::json::object& o) {
  Chat chat;
  REGISTRY_READ(chat.id, jf::req_string(o, "id"));
  REGISTRY_READ(chat.device_id, jf::req_string(o, "deviceId"));
  REGISTRY_READ(chat.title, in_key("title", jf::opt_string(o, "title")));
  REGISTRY_READ(chat.archived, in_key("archived", jf::bool_or(o, "archived", false)));
  REGISTRY_READ(chat.cwd, in_key("cwd", jf::opt_string(o, "cwd")));
  REGISTRY_READ(chat.branch, in_key("branch", jf::opt_string(o, "branch")));
  REGISTRY_READ(chat.checkout_id, in_key("checkoutId", jf::opt_string(o, "checkoutId")));
  if (const auto* context = jf::find(o, "sourceContext")) {
    REGISTRY_READ(chat.source_context, in_key("sourceContext", source_context_from_json(*context)));
  }
  if (const auto* config = jf::find(o, "config")) {
    // The error is kept local instead of being returned, so an unknown harness or reasoning word
    // costs the chat its config and not its place in the list. The config is then empty, and
    // chat_row_fields turns an empty config into null, so writing such a chat back whole replaces
    // the stored one.
    auto read = config_from_json(*config);
    if (read) {
      chat.config = std::move(*read);
    } else {
      spdlog::warn("chat config from a newer peer; showing the row without it error={}",
                   read.error().message);
    }
  }
  REGISTRY_READ(chat.last_message_preview,
                in_key("lastMessagePreview", jf::opt_string(o, "lastMessagePreview")));
  std::optional<std::int64_t> ms;
  REGISTRY_READ(ms, in_key("lastMessageAt", jf::opt_i64(o, "lastMessageAt")));
  chat.last_message_at = time_from_millis(ms);
  std::int64_t created = 0;
  // A row without createdAt is accepted and dated 0 ms, the start of the epoch.
  REGISTRY_READ(created, in_key("createdAt", i64_or(o, "createdAt", 0)));
  chat.created_at = time_from_millis(created);
  REGISTRY_READ(chat.harness_session_id,
                in_key("harnessSessionId", jf::opt_string(o, "harnessSessionId")));
  REGISTRY_READ(chat.harness_session_cwd,
                in_key("harnessSessionCwd", jf::opt_string(o, "harnessSessionCwd")));
  REGISTRY_READ(chat.harness_session_harness,
                in_key("harnessSessionHarness", jf::opt_string(o, "harnessSessionHarness")));
  REGISTRY_READ(chat.space_id, in_key("spaceId", jf::opt_string(o, "spaceId")));
  // `ms` still holds lastMessageAt at this point. The read assigns it even when lastSeenAt is
  // absent, making it empty, so the older value cannot leak into last_seen_at.
  REGISTRY_READ(ms, in_key("lastSeenAt", jf::opt_i64(o, "lastSeenAt")));
  chat.last_seen_at = time_from_millis(ms);
  std::optional<std::uint64_t> room_gen;
  // The limit is the largest 32-bit value, which keeps the narrowing cast below from losing bits.
  REGISTRY_READ(room_gen, opt_count(o, "roomGen", 0xffffffffu));
  if (room_gen) chat.room_gen = static_cast<std::uint32_t>(*room_gen);
  REGISTRY_READ(chat.parent_chat_id, in_key("parentChatId", jf::opt_string(o, "parentChatId")));
  return chat;
}

// A space needs its path as well as id and deviceId. No field is dropped alone as a chat's config
// is: one wrong type fails the whole space.
std::expected<Space, util::JsonError> decode_space(const boost::json::object& o) {
  Space space;
  REGISTRY_READ(space.id, jf::req_string(o, "id"));
  REGISTRY_READ(space.device_id, jf::req_string(o, "deviceId"));
  REGISTRY_READ(space.path, jf::req_string(o, "path"));
  REGISTRY_READ(space.name, in_key("name", jf::opt_string(o, "name")));
  REGISTRY_READ(space.git_detected, in_key("gitDetected", jf::bool_or(o, "gitDetected", false)));
  std::optional<std::int64_t> ms;
  REGISTRY_READ(ms, in_key("gitCheckedAt", jf::opt_i64(o, "gitCheckedAt")));
  space.git_checked_at = time_from_millis(ms);
  REGISTRY_READ(space.checkout_id, in_key("checkoutId", jf::opt_string(o, "checkoutId")));
  REGISTRY_READ(space.repository_id, in_key("repositoryId", jf::opt_string(o, "repositoryId")));
  REGISTRY_READ(space.github_repo, in_key("githubRepo", jf::opt_string(o, "githubRepo")));
  std::int64_t created = 0;
  REGISTRY_READ(created, in_key("createdAt", i64_or(o, "createdAt", 0)));
  space.created_at = time_from_millis(created);
  return space;
}

std::vector<Chat> list_chats(const Registry& registry, TypedCache<Chat>* cache) {
  return list_typed<Chat>(registry, "chats", decode_chat, &Chat::id, cache);
}

std::optional<Chat> get_chat(const Registry& registry, std::string_view id) {
  return get_typed<Chat>(registry, "chats", id, decode_chat);
}

namespace {

// Calls `found(row id, text)` for each live chat row of `device_id` whose field `key` is a text,
// in the rows' order; only the two fields are read, the rows are not decoded.
template <class Found>
void chat_texts_of_device(const Registry& registry, std::string_view device_id,
                          const std::string& key, Found&& found) {
  for_each_row(registry, "chats", [&](const RegistryRow& row) {
    if (row.deleted) return;
    const auto device = row.fields.find("deviceId");
    const auto field = row.fields.find(key);
    if (device == row.fields.end() || field == row.fields.end()) return;
    // if_string gives null for anything but a text, including the JSON null that chat_row_fields
    // stores for an unset folder or space, so those chats are passed over.
    const auto* id = device->second.if_string();
    const auto* text = field->second.if_string();
    // The view points into the row's own field, so `found` must copy any text it wants to keep
    // beyond the call.
    if (id && text && *id == device_id) found(row.id, std::string_view(*text));
  });
}

}  // namespace

// The list is not made unique: two chats in one folder yield it twice, and archived chats are
// included.
std::vector<std::string> chat_folders_of_device(const Registry& registry,
                                                std::string_view device_id) {
  std::vector<std::string> folders;
  chat_texts_of_device(
      registry, device_id, "cwd",
      [&](const std::string&, std::string_view folder) { folders.emplace_back(folder); });
  return folders;
}

// Works in two passes, so that only likely rows are decoded in full. With `spaces` = {s1}, chat a
// in s1 and chat b in s2, the first pass keeps just b and the result is (b, s2). A chat without
// any space is not reported.
std::vector<std::pair<std::string, std::string>> chats_outside_spaces(
    const Registry& registry, std::string_view device_id,
    const std::set<std::string, std::less<>>& spaces) {
  std::vector<std::string> candidates;
  chat_texts_of_device(registry, device_id, "spaceId",
                       [&](const std::string& id, std::string_view space) {
                         if (!spaces.contains(space)) candidates.push_back(id);
                       });
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& id : candidates) {
    auto chat = get_chat(registry, id);
    // The conditions are repeated on the decoded chat, because its values are the ones returned. A
    // candidate that cannot be decoded is skipped, and the test of space_id guards the
    // dereferences below.
    if (!chat || chat->device_id != device_id || !chat->space_id) continue;
    if (!spaces.contains(*chat->space_id)) out.emplace_back(chat->id, *chat->space_id);
  }
  return out;
}

std::vector<Space> list_spaces(const Registry& registry, TypedCache<Space>* cache) {
  return list_typed<Space>(registry, "spaces", decode_space, &Space::id, cache);
}

std::optional<Space> get_space(const Registry& registry, std::string_view id) {
  return get_typed<Space>(registry, "spaces", id, decode_space);
}

// The counterpart of decode_chat: a new chat field has to be added to both, under the same key, or
// it is lost when a chat is read and written back.
FieldMap chat_row_fields(const Chat& chat) {
  // In name order, so that each field lands at the end of the map instead of moving the ones
  // after it.
  FieldMap set;
  // One place for each of the 19 fields below, so the storage does not grow while they are added;
  // a new field raises the number.
  set.reserve(19);
  const auto put = [&set](const char* name, auto&& value) {
    // The end is only a hint: a name out of order still lands in its sorted place, at the cost of
    // moving others. A name put twice keeps its first value.
    set.emplace_hint(set.end(), name, std::forward<decltype(value)>(value));
  };
  put("archived", chat.archived);
  put("branch", text_or_null(chat.branch));
  put("checkoutId", text_or_null(chat.checkout_id));
  put("config",
      chat.config ? boost::json::value(config_to_json(*chat.config)) : boost::json::value(nullptr));
  put("createdAt", millis_from_time(chat.created_at));
  put("cwd", text_or_null(chat.cwd));
  put("deviceId", chat.device_id);
  put("harnessSessionCwd", text_or_null(chat.harness_session_cwd));
  put("harnessSessionHarness", text_or_null(chat.harness_session_harness));
  put("harnessSessionId", text_or_null(chat.harness_session_id));
  put("id", chat.id);
  put("lastMessageAt", millis_or_null(chat.last_message_at));
  put("lastMessagePreview", text_or_null(chat.last_message_preview));
  put("lastSeenAt", millis_or_null(chat.last_seen_at));
  put("parentChatId", text_or_null(chat.parent_chat_id));
  put("roomGen", chat.room_gen ? boost::json::value(*chat.room_gen) : boost::json::value(nullptr));
  put("sourceContext", chat.source_context
                           ? boost::json::value(source_context_to_json(*chat.source_context))
                           : boost::json::value(nullptr));
  put("spaceId", text_or_null(chat.space_id));
  put("title", text_or_null(chat.title));
  return set;
}

// The chat's id serves both as the row's key and as its `id` field, so the two agree. There is no
// failing path, so the result is always success.
std::expected<void, crdt::DocError> upsert_chat(Registry& registry, const Chat& chat) {
  write_field(registry, "chats", chat.id, OpKind::Upsert, chat_row_fields(chat));
  return {};
}

// Includes the git detection fields, so upserting a Space that was built without them resets an
// earlier detection to false and null.
FieldMap space_row_fields(const Space& space) {
  FieldMap set;
  set["id"] = space.id;
  set["deviceId"] = space.device_id;
  set["path"] = space.path;
  set["name"] = text_or_null(space.name);
  set["gitDetected"] = space.git_detected;
  set["gitCheckedAt"] = millis_or_null(space.git_checked_at);
  set["checkoutId"] = text_or_null(space.checkout_id);
  set["repositoryId"] = text_or_null(space.repository_id);
  set["githubRepo"] = text_or_null(space.github_repo);
  set["createdAt"] = millis_from_time(space.created_at);
  return set;
}

void upsert_space(Registry& registry, const Space& space) {
  write_field(registry, "spaces", space.id, OpKind::Upsert, space_row_fields(space));
}

// The seen time only moves forward. With 2000 stored, a call with 1500 writes nothing and still
// returns true, while 2500 is written; false means only that there is no such row.
bool mark_chat_seen(Registry& registry, std::string_view chat_id, TimePoint seen_at) {
  auto row = get_row(registry, "chats", chat_id);
  if (!row) return false;
  const std::int64_t ms = millis_from_time(seen_at);
  if (auto it = row->fields.find("lastSeenAt"); it != row->fields.end()) {
    // An equal time is skipped too, so marking a chat twice at one instant sends nothing. A stored
    // value that does not read as an integer does not block the write and is replaced.
    if (auto stored = jf::as_i64(it->second); stored && *stored >= ms) return true;
  }
  // An update, not an upsert, so that a chat deleted on another device in the meantime is not
  // brought back as a row holding only lastSeenAt.
  write_field(registry, "chats", chat_id, OpKind::Update, FieldMap{{"lastSeenAt", ms}});
  return true;
}

// The five results go out in one write, so a reader of the replica does not see a new flag beside
// old ids. Empty ids are written as null, which clears those of an earlier detection, for instance
// once the folder is no longer a repository.
bool set_space_git_detection(Registry& registry, std::string_view space_id, bool git_detected,
                             const std::optional<std::string>& checkout_id,
                             const std::optional<std::string>& repository_id,
                             const std::optional<std::string>& github_repo, TimePoint checked_at) {
  if (!row_exists(registry, "spaces", space_id)) return false;
  FieldMap set;
  set["gitDetected"] = git_detected;
  set["checkoutId"] = text_or_null(checkout_id);
  set["repositoryId"] = text_or_null(repository_id);
  set["githubRepo"] = text_or_null(github_repo);
  set["gitCheckedAt"] = millis_from_time(checked_at);
  // Names just the detection fields, so the space's path, name and creation time stay as stored.
  write_field(registry, "spaces", space_id, OpKind::Update, std::move(set));
  return true;
}

}  // namespace rovedizi::registry
