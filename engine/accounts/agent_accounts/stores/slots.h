#pragma once

// Saved logins ("slots"): one owner-only JSON file per account in the agent's folder of
// `agent-accounts`, named by a digest of the agent and the account key, listed oldest first.
// Blocking: call these on the pool.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/accounts/agent_accounts/stores/paths.h"
#include "engine/accounts/agent_accounts/stores/store_error.h"
#include "proto/harness_kind.h"

namespace rovedizi::agent_accounts {

enum class SlotAuthKind { oauth, api_key };

struct SlotProfile {
  std::string email;
  std::optional<std::string> display_name;
  std::optional<std::string> organization;
  std::optional<std::string> plan;
  SlotAuthKind auth_kind = SlotAuthKind::oauth;
  friend bool operator==(const SlotProfile&, const SlotProfile&) = default;
};

struct Slot {
  std::string id;
  proto::HarnessKind harness = proto::HarnessKind::Mock;
  std::string account_key;
  SlotProfile profile;
  boost::json::value credentials;
  std::optional<boost::json::value> claude_config;
  std::int64_t saved_at = 0;
  std::optional<std::int64_t> created_at;
  std::optional<std::string> store_key;

  std::int64_t order_key() const { return created_at ? *created_at : saved_at; }
};

// The login an agent program uses now, or one a sign-in produced.
struct LiveLogin {
  std::string account_key;
  SlotProfile profile;
  std::optional<std::string> store_key;
  std::optional<boost::json::value> credentials;
  std::optional<boost::json::value> claude_config;
  bool profile_authoritative = true;
};

}  // namespace rovedizi::agent_accounts

namespace rovedizi::agent_accounts::stores {

std::expected<std::filesystem::path, std::error_code> accounts_dir(
    const std::filesystem::path& data_dir);
std::expected<std::filesystem::path, std::error_code> harness_dir(
    const std::filesystem::path& data_dir, proto::HarnessKind harness);

std::string slot_id(proto::HarnessKind harness, std::string_view account_key);

// The slot file's JSON (two-space indentation) and its reader; none for a malformed file.
std::string serialize_slot(const Slot& slot);
std::optional<Slot> parse_slot(std::string_view text);

std::optional<Slot> load_slot(const std::filesystem::path& data_dir, proto::HarnessKind harness,
                              const std::string& id);
std::vector<Slot> list_slots(const std::filesystem::path& data_dir, proto::HarnessKind harness);
// Keeps an existing file's createdAt; a new slot sorts after every slot already there.
std::expected<void, LoginStoreError> save_slot(const AgentStorePaths& paths, const Slot& slot);
// Saves a live login with credentials into its slot (a Claude Code slot refreshed by the
// engine is kept when it is newer than the program's copy).
std::expected<void, LoginStoreError> sync_claude_slot(const AgentStorePaths& paths,
                                                      proto::HarnessKind harness,
                                                      const LiveLogin& login, std::int64_t now_ms);

// (claudeAiOauth.refreshToken, claudeAiOauth.expiresAt) when both are usable.
std::optional<std::pair<std::string, std::int64_t>> claude_refresh_marker(
    const boost::json::value& credentials);

// Deletes the slot's file; a missing file is no error.
std::expected<void, LoginStoreError> delete_slot(const std::filesystem::path& data_dir,
                                                 proto::HarnessKind harness, const std::string& id);

}  // namespace rovedizi::agent_accounts::stores
