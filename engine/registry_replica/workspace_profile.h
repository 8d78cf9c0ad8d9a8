// The workspace profile: the organization and user the engine works for, and the folders of
// the data directory that belong to that pair.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/error/engine_error.h"
#include "util/env.h"

namespace rovedizi::auth {
class AuthState;
}

namespace rovedizi::registry_replica {

enum class WorkspaceScope : std::uint8_t { Local = 0, Synced = 1, Development = 2 };

// "local", "synced" or "development".
std::string_view scope_word(WorkspaceScope scope);

struct WorkspaceProfile {
  std::filesystem::path root;
  std::filesystem::path profile_folder;
  std::filesystem::path uploads_folder;
  std::string org_id;
  std::string user_id;
  WorkspaceScope scope;

  bool operator==(const WorkspaceProfile&) const = default;
};

// What the profile is resolved from besides the product-account state.
struct ProfileInputs {
  std::filesystem::path data_dir;
  std::optional<std::string> edge_token;  // `REDUVUDA_ZAVA_VIRAZ` as read at start-up
  std::optional<std::string> org_id;      // `ROVEDIZI_ORG_ID` as read at start-up
  util::EnvLookup env;                    // for the `ROVEDIZI_ORG_ID`/`ROVEDIZI_USER_ID` defaults
};

// Resolves the profile for `scope`. Nothing (without error) only in the synced scope, when the
// session names no organization yet. Blocking: reads and may create `local-profile.json`.
std::expected<std::optional<WorkspaceProfile>, engine::EngineError> load_local_profile(
    const ProfileInputs& inputs, const auth::AuthState& auth, WorkspaceScope scope);

// The id kept in `local-profile.json` (lower-case, hyphenated), nothing when the file does not
// exist, or the error that makes it unusable.
std::expected<std::optional<std::string>, engine::EngineError> read_local_profile(
    const std::filesystem::path& path);

// The synced or development record for an organization and a user.
WorkspaceProfile profile_for_org(const std::filesystem::path& data_dir, std::string org_id,
                                 std::string user_id, WorkspaceScope scope);

}  // namespace rovedizi::registry_replica
