/*
 * Works out which organization and user the engine runs as, and the folders that go with them.
 * load_local_profile branches on the scope: local keeps a generated id in a file, synced takes
 * both ids from the stored session, and development pieces them together from a token, settings
 * and defaults. Only the local branch writes to disk; it publishes its file by link so that starts
 * racing each other end up with one id. The synced and development branches share profile_for_org,
 * which turns the ids into folder names.
 */
#include "engine/registry_replica/workspace_profile.h"

#include <spdlog/spdlog.h>

#include <boost/json.hpp>

#include "engine/accounts/auth/auth_state.h"
#include "engine/registry_replica/file_stem.h"
#include "engine/registry_replica/profile_error.h"
#include "util/ascii.h"
#include "util/json_depth.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/link_publish.h"
#include "util/private_files.h"
#include "util/read_file.h"
#include "util/time.h"
#include "util/uuid.h"

namespace rovedizi::registry_replica {
namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view kLocalProfileFile = "local-profile.json";
constexpr std::string_view kNilUuid = "00000000-0000-0000-0000-000000000000";

// A UUID in hyphenated form (either case), returned lower-case.
std::optional<std::string> canonical_uuid(std::string_view text) {
  // 32 hexadecimal digits and 4 hyphens make 36 characters, so braced or unhyphenated forms fail
  // here.
  if (text.size() != 36) return std::nullopt;
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    // Hyphens must stand exactly at the four group ends and hexadecimal digits everywhere else.
    if (dash ? c != '-' : !util::is_ascii_hex_digit(c)) return std::nullopt;
    out += util::ascii_lower(c);
  }
  return out;
}

// The id of a local profile file's text: {"id": "<uuid>"}, or ["<uuid>"].
std::expected<std::string, RecordFault> parse_local_profile(std::string_view text) {
  using Kind = RecordFault::Kind;
  // Shortens the faults that carry neither a field name nor a length.
  auto fault = [](Kind kind) { return std::unexpected(RecordFault{kind, {}, 0, {}}); };
  // Only a repeated "id" is rejected; other members are ignored even when they repeat.
  auto parsed = parse_record_text(text, {"id"});
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  const json::value* id = nullptr;
  if (parsed->is_object()) {
    id = parsed->as_object().if_contains("id");
    if (id == nullptr) return std::unexpected(RecordFault{Kind::MissingField, "id", 0, {}});
  } else if (parsed->is_array()) {
    const json::array& array = parsed->as_array();
    if (array.size() != 1)
      return std::unexpected(RecordFault{Kind::ProfileWrongLength, {}, array.size(), {}});
    id = &array[0];
  } else {
    return fault(Kind::ProfileNotRecord);
  }
  if (!id->is_string()) return fault(Kind::IdNotText);
  auto uuid = canonical_uuid(id->as_string());
  if (!uuid) return fault(Kind::IdNotUuid);
  // The nil UUID is well formed and passes canonical_uuid, so it needs a check of its own.
  if (*uuid == kNilUuid) return fault(Kind::IdNil);
  return *uuid;
}

std::string local_profile_text(const std::string& id) {
  json::object object;
  object["id"] = id;
  return util::json_pretty(object) + "\n";
}

// A failed read of the local profile file; `damaged` when the file was read and its content
// is no profile, so that a new profile can take its place.
struct ProfileReadFailure {
  engine::EngineError error;
  // Stays false for input and output errors. Setting it lets local_profile rename the file, so it
  // may be true only when the content was really read.
  bool damaged = false;
};

std::expected<std::optional<std::string>, ProfileReadFailure> read_profile_file(
    const fs::path& path) {
  auto text = util::read_file(path);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::optional<std::string>();
    return std::unexpected(ProfileReadFailure{engine::EngineError::io(text.error())});
  }
  auto id = parse_local_profile(*text);
  if (!id) {
    ProfileError invalid{ProfileError::Kind::ProfileInvalid, path.string(), std::move(id.error())};
    return std::unexpected(ProfileReadFailure{engine::EngineError::from(std::move(invalid)), true});
  }
  return std::optional<std::string>(std::move(*id));
}

// Reads the id or creates it. The folders are fixed and the id only fills user_id, so a new id
// still finds the old data.
std::expected<std::optional<WorkspaceProfile>, engine::EngineError> local_profile(
    const ProfileInputs& inputs) {
  // Must come first: on a first start the data directory may not exist, and the profile file is
  // published into it.
  if (auto made = util::create_private_dirs_synced(inputs.data_dir); !made) {
    return std::unexpected(engine::EngineError::io(made.error()));
  }
  const fs::path path = inputs.data_dir / kLocalProfileFile;
  auto existing = read_profile_file(path);
  // A file that could not be read at all is not moved; its error is returned further down.
  if (!existing && existing.error().damaged) {
    // A damaged file must not stop every start: it is kept under another name and the profile
    // is made anew (its folder does not depend on the id, so the local data stays).
    fs::path aside = path;
    // Appending with += extends the file name, where / would name a child of it. At the time
    // 1700000000000 the name becomes local-profile.json.damaged-1700000000000.
    aside += ".damaged-" + std::to_string(util::now_unix_ms());
    std::error_code ec;
    fs::rename(path, aside, ec);
    // When the rename fails, the caller gets the original fault of the file and not the rename
    // error.
    if (ec) return std::unexpected(std::move(existing.error().error));
    // Logged before the next read, which overwrites the error shown here.
    spdlog::warn("local profile unreadable, set aside; making a new one aside={} error={}",
                 aside.string(), engine::to_string(existing.error().error));
    // Normally finds no file now and leads to the creation below. If another start has published a
    // profile meanwhile, its id is picked up here.
    existing = read_profile_file(path);
  }
  if (!existing) return std::unexpected(std::move(existing.error().error));
  std::string user_id;
  if (*existing) {
    user_id = **existing;
  } else {
    std::string id = util::new_uuid();
    auto published = util::publish_by_link(path, local_profile_text(id), util::kPrivateFileMode);
    if (!published) return std::unexpected(engine::EngineError::io(published.error()));
    // Only Created means that the id generated here is the one on disk. Otherwise another start
    // was first: this id is dropped and the winner's is read.
    if (*published == util::LinkPublish::Created) {
      user_id = std::move(id);
    } else {
      // A damaged file at this point is returned as an error; it is not set aside a second time.
      auto winner = read_local_profile(path);
      if (!winner) return std::unexpected(winner.error());
      if (!*winner) {
        return std::unexpected(engine::EngineError::from(
            ProfileError{ProfileError::Kind::ProfileDisappeared, {}, {}}));
      }
      user_id = **winner;
    }
  }
  fs::path folder = inputs.data_dir / "profiles" / "local";
  return WorkspaceProfile{inputs.data_dir,    folder,
                          folder / "uploads", "local",
                          std::move(user_id), WorkspaceScope::Local};
}

std::string env_or_default(const util::EnvLookup& env, const std::string& name,
                           std::string_view fallback) {
  // An empty lookup function may not be called, so it counts as a variable that is not set.
  if (env) {
    if (auto value = util::env_trimmed(env, name)) return *value;
  }
  return std::string(fallback);
}

// The two ids are resolved independently: the organization from the token, then the setting, then
// the environment; the user from the runner, then the stored session, then the development login.
WorkspaceProfile development_profile(const ProfileInputs& inputs, const auth::AuthState& auth) {
  std::string org_id;
  std::size_t at = inputs.edge_token ? inputs.edge_token->find('@') : std::string::npos;
  // Something must follow the "@". For "a@b" the sign is at 1 and 2 < 3 gives "b"; for "a@" the
  // test 2 < 2 fails and the next source is tried.
  if (at != std::string::npos && at + 1 < inputs.edge_token->size()) {
    org_id = inputs.edge_token->substr(at + 1);
  } else if (inputs.org_id) {
    // A setting that is present but empty is used as it is; the default applies only when there is
    // none.
    org_id = *inputs.org_id;
  } else {
    org_id = env_or_default(inputs.env, "ROVEDIZI_ORG_ID", "dev-org");
  }

  std::string user_id;
  if (auth.runner()) {
    user_id = auth.runner()->user_id;
  } else if (auth.has_identity_provider()) {
    // A missing session is tolerated here and replaced by a default, while the synced scope treats
    // it as an error.
    auto session = auth.load_session();
    user_id =
        session ? session->user_id : env_or_default(inputs.env, "ROVEDIZI_USER_ID", "zqp-fcct");
  } else {
    const std::string& login = auth.dev_edge_login();
    // Without an "@" find returns npos, and substr then keeps the whole login.
    user_id = login.substr(0, login.find('@'));
  }
  return profile_for_org(inputs.data_dir, std::move(org_id), std::move(user_id),
                         WorkspaceScope::Development);
}

}  // namespace

std::string_view scope_word(WorkspaceScope scope) {
  switch (scope) {
    case WorkspaceScope::Local:
      return "local";
    case WorkspaceScope::Synced:
      return "synced";
    case WorkspaceScope::Development:
      return "development";
  }
  // Reached only for a value outside the enumerators.
  return "local";
}

std::expected<std::optional<std::string>, engine::EngineError> read_local_profile(
    const fs::path& path) {
  // Drops the damaged flag: outside callers see only the error, and nothing is renamed on this
  // path.
  auto read = read_profile_file(path);
  if (!read) return std::unexpected(std::move(read.error().error));
  return std::move(*read);
}

WorkspaceProfile profile_for_org(const fs::path& data_dir, std::string org_id, std::string user_id,
                                 WorkspaceScope scope) {
  // Only the folder names go through file_stem; the record keeps the ids unchanged. The folder
  // must be built before the ids are moved into the record.
  fs::path folder = data_dir / "orgs" / file_stem(org_id) / file_stem(user_id);
  return WorkspaceProfile{data_dir,           folder, folder / "uploads", std::move(org_id),
                          std::move(user_id), scope};
}

std::expected<std::optional<WorkspaceProfile>, engine::EngineError> load_local_profile(
    const ProfileInputs& inputs, const auth::AuthState& auth, WorkspaceScope scope) {
  switch (scope) {
    case WorkspaceScope::Local:
      return local_profile(inputs);
    case WorkspaceScope::Synced: {
      auto session = auth.load_session();
      if (!session) {
        return std::unexpected(engine::EngineError::from(
            ProfileError{ProfileError::Kind::SyncedIdentityGone, {}, {}}));
      }
      // Being signed in without an organization is a state to wait in, not a failure, so the
      // result is empty and without error.
      if (!session->has_organization_form || !session->org_id) {
        return std::optional<WorkspaceProfile>();
      }
      return profile_for_org(inputs.data_dir, *session->org_id, session->user_id,
                             WorkspaceScope::Synced);
    }
    case WorkspaceScope::Development:
      return development_profile(inputs, auth);
  }
  return std::optional<WorkspaceProfile>();
}

}  // namespace rovedizi::registry_replica
