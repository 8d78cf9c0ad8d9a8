#pragma once

// The params of the Mutate method: one of 25 registry edits, tagged by "op", with the edit's own
// keys beside the tag. The reader only checks shapes (which op, which keys, which JSON types);
// every refusal that depends on what the registry holds belongs to the executor (mutate.h).
//
// Reading rules: keys an op does not declare are skipped; a required key must be present (null
// is a wrong type); an optional key that is absent or null is not given; a default-false flag
// that is absent is false (null is a wrong type). The first failure is the whole error text, in
// the four forms "missing field `k`", "unknown variant `w`, expected one of ...",
// "invalid type: <found>, expected <what>" and "invalid value: <found>, expected <what>".
// Pure and thread-safe.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/json/value.hpp>

#include "registry/chats.h"
#include "registry/sidebar.h"
#include "util/json_error.h"

namespace rovedizi::registry::mutate {

struct CreateChat {
  std::string chat_id;
  std::optional<std::string> space_id;
  std::optional<std::string> device_id;
  std::optional<ChatConfig> config;
  std::optional<std::string> branch;
  std::optional<std::string> cwd;
  std::optional<std::string> parent_chat_id;
  bool cloud = false;
};
struct CreateSpace {
  std::string space_id;
  std::string device_id;
  std::string path;
  std::optional<std::string> name;
  bool git_detected = false;
  std::optional<std::string> github_repo;
};
struct RenameSpace {
  std::string space_id;
  std::optional<std::string> name;
};
struct DeleteSpace {
  std::string space_id;
};
struct RenameChat {
  std::string chat_id;
  std::string title;
};
struct SetChatBranch {
  std::string chat_id;
  std::string branch;
};
struct SetChatCwd {
  std::string chat_id;
  std::string cwd;
};
struct SetChatActivity {
  std::string chat_id;
  std::optional<std::int64_t> last_message_at;
  std::optional<std::int64_t> created_at;
};
struct SetChatHost {
  std::string chat_id;
  std::string device_id;
};
struct SetChatArchived {
  std::string chat_id;
  bool archived = false;
};
struct ChangeSidebarPin {
  SidebarPinChange change;
};
struct SetChatConfig {
  std::string chat_id;
  ChatConfig config;
};
struct DeleteChat {
  std::string chat_id;
};
struct RenameDevice {
  std::string device_id;
  std::string name;
};
struct RemoveDevice {
  std::string device_id;
};
struct SetMesh {
  std::optional<bool> agents;
  std::optional<std::string> device_id;
  std::optional<bool> takes_work;
};
struct SetChatSnooze {
  std::string chat_id;
  std::optional<std::int64_t> until;
};
struct SetSettleOnMerge {
  bool on = false;
};
struct SetChatSettleOnMerge {
  std::string chat_id;
  bool on = false;
};
struct SetSettleIdleDays {
  std::uint32_t days = 0;
};
struct SetLimitResume {
  bool on = false;
};
struct SetChatLimitResume {
  std::string chat_id;
  bool on = false;
};
struct LinkChatPullRequest {
  std::string chat_id;
  std::string url;
  bool by_agent = false;
};
struct UnlinkChatPullRequest {
  std::string chat_id;
  std::string url;
};
struct MarkChatSeen {
  std::string chat_id;
  std::optional<std::int64_t> at;
};

// The variants in their fixed order, which is also the order of the op words.
using MutateParams =
    std::variant<CreateChat, CreateSpace, RenameSpace, DeleteSpace, RenameChat, SetChatBranch,
                 SetChatCwd, SetChatActivity, SetChatHost, SetChatArchived, ChangeSidebarPin,
                 SetChatConfig, DeleteChat, RenameDevice, RemoveDevice, SetMesh, SetChatSnooze,
                 SetSettleOnMerge, SetChatSettleOnMerge, SetSettleIdleDays, SetLimitResume,
                 SetChatLimitResume, LinkChatPullRequest, UnlinkChatPullRequest, MarkChatSeen>;

// The params' op word: "createChat", "createSpace", ... in variant order.
std::string_view op_word(const MutateParams& params);

// Reads the params value of one Mutate call.
std::expected<MutateParams, util::JsonError> read_mutate_params(const boost::json::value& params);

// The "change" of changeSidebarPin and, one level down, of its section action.
std::expected<SidebarPinChange, util::JsonError> read_pin_change(const boost::json::value& value);
std::expected<SidebarSectionChange, util::JsonError> read_section_change(
    const boost::json::value& value);

}  // namespace rovedizi::registry::mutate
