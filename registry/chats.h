#pragma once

// The typed rows of the tables "chats" and "spaces": their views, their tolerant readers and
// their writers. Every function runs under the registry's lock.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "crdt/doc_error.h"
#include "proto/harness_kind.h"
#include "proto/run_settings.h"
#include "registry/registry.h"
#include "registry/typed_cache.h"
#include "registry/typed_fields.h"

namespace rovedizi::registry {

// A chat's agent settings.
struct ChatConfig {
  proto::HarnessKind harness = proto::HarnessKind::ClaudeCode;
  std::optional<std::string> model;
  std::optional<proto::ReasoningEffort> reasoning;
  boost::json::object model_options;  // kept in the order read or built
  proto::SandboxMode sandbox = proto::SandboxMode::WorkspaceWrite;

  bool operator==(const ChatConfig&) const = default;
};

// The git context taken when a chat's latest run started.
struct ConversationSourceContext {
  std::string checkout_id;
  std::string repo_root;
  std::string cwd;
  std::string branch;
  std::optional<std::string> head_sha;
  TimePoint observed_at;

  bool operator==(const ConversationSourceContext&) const = default;
};

struct Chat {
  std::string id;
  std::string device_id;
  std::optional<std::string> title;
  bool archived = false;
  std::optional<std::string> cwd;
  std::optional<std::string> branch;
  std::optional<std::string> checkout_id;
  std::optional<ConversationSourceContext> source_context;
  std::optional<ChatConfig> config;
  std::optional<std::string> last_message_preview;
  std::optional<TimePoint> last_message_at;
  TimePoint created_at;
  std::optional<std::string> harness_session_id;
  std::optional<std::string> harness_session_cwd;
  std::optional<std::string> harness_session_harness;
  std::optional<std::string> space_id;
  std::optional<std::string> parent_chat_id;
  std::optional<TimePoint> last_seen_at;
  std::optional<std::uint32_t> room_gen;

  bool operator==(const Chat&) const = default;
};

struct Space {
  std::string id;
  std::string device_id;
  std::string path;
  std::optional<std::string> name;
  bool git_detected = false;
  std::optional<TimePoint> git_checked_at;
  std::optional<std::string> checkout_id;
  std::optional<std::string> repository_id;
  std::optional<std::string> github_repo;
  TimePoint created_at;

  bool operator==(const Space&) const = default;
};

// JSON forms of the nested records, keys in declaration order.
boost::json::object config_to_json(const ChatConfig& config);
std::expected<ChatConfig, util::JsonError> config_from_json(const boost::json::value& value);
boost::json::object source_context_to_json(const ConversationSourceContext& context);
std::expected<ConversationSourceContext, util::JsonError> source_context_from_json(
    const boost::json::value& value);

// Decoders of one row's field object.
std::expected<Chat, util::JsonError> decode_chat(const boost::json::object& fields);
std::expected<Space, util::JsonError> decode_space(const boost::json::object& fields);

// With a cache, only rows changed since the last listing with it are decoded.
std::vector<Chat> list_chats(const Registry& registry, TypedCache<Chat>* cache = nullptr);
std::optional<Chat> get_chat(const Registry& registry, std::string_view id);
// The folders of the live chats of `device_id`, in the rows' order: only each row's device and
// folder fields are read, not the whole chat (a row lacking either is passed over).
std::vector<std::string> chat_folders_of_device(const Registry& registry,
                                                std::string_view device_id);
// The live chats of `device_id` whose space is not among `spaces`, as (chat id, space id) in the
// rows' order, exactly as a walk over list_chats would find them: the rows are told apart by
// their device and space fields, and only those that pass are decoded (a row that does not
// decode is passed over).
std::vector<std::pair<std::string, std::string>> chats_outside_spaces(
    const Registry& registry, std::string_view device_id,
    const std::set<std::string, std::less<>>& spaces);
std::vector<Space> list_spaces(const Registry& registry, TypedCache<Space>* cache = nullptr);
std::optional<Space> get_space(const Registry& registry, std::string_view id);

// Every field of a whole row, absent values as null and times as milliseconds.
FieldMap chat_row_fields(const Chat& chat);
FieldMap space_row_fields(const Space& space);

std::expected<void, crdt::DocError> upsert_chat(Registry& registry, const Chat& chat);
void upsert_space(Registry& registry, const Space& space);
// True when the chat exists (written, or already seen at that time or later).
bool mark_chat_seen(Registry& registry, std::string_view chat_id, TimePoint seen_at);
// True when the space exists and was written.
bool set_space_git_detection(Registry& registry, std::string_view space_id, bool git_detected,
                             const std::optional<std::string>& checkout_id,
                             const std::optional<std::string>& repository_id,
                             const std::optional<std::string>& github_repo, TimePoint checked_at);

}  // namespace rovedizi::registry
