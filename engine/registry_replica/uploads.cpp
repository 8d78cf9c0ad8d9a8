/*
 * Decides which folders of the data directory a given organization and user may read attachments
 * from, and builds the objects that work with them. legacy_uploads_folder stamps an unowned folder
 * with the caller's pair and then compares that pair with the stamp read back from disk, so the
 * file has the last word. local_uploads_dir answers from the import marker and turns its failures
 * into an empty result. UploadsStore gathers such folders in a mutex-guarded list, beside an
 * upload cache over its own root.
 */
#include "engine/registry_replica/uploads.h"

#include <boost/json.hpp>

#include <algorithm>
#include <system_error>

#include "engine/registry_replica/local_import.h"
#include "engine/registry_replica/profile_error.h"
#include "util/json_depth.h"
#include "util/json_read.h"
#include "util/json_write.h"
#include "util/link_publish.h"
#include "util/private_files.h"
#include "util/read_file.h"

namespace rovedizi::registry_replica {

namespace fs = std::filesystem;
namespace json = boost::json;

namespace {

constexpr std::string_view kOwnerFile = "legacy-uploads-owner.json";

// Accepts an object with both keys or a two-element array in the order organization, user. Each
// shape only sets the two pointers, so the checks on the values are shared:
// {"orgId":"org","userId":"user"} and ["org","user"] give the same owner.
std::expected<LegacyUploadsOwner, RecordFault> parse_owner(const json::value& v) {
  using Kind = RecordFault::Kind;
  auto text = [](const json::value* member,
                 std::string_view key) -> std::expected<std::string, RecordFault> {
    // Null can come only from the object shape, where if_contains did not find the key; the array
    // shape has set both pointers by then.
    if (!member) return std::unexpected(RecordFault{Kind::MissingField, std::string(key), 0, {}});
    if (!member->is_string())
      return std::unexpected(RecordFault{Kind::WrongType, std::string(key), 0, {}});
    return std::string(member->get_string());
  };
  const json::value* org = nullptr;
  const json::value* user = nullptr;
  if (v.is_object()) {
    org = v.get_object().if_contains("orgId");
    user = v.get_object().if_contains("userId");
  } else if (v.is_array()) {
    // The length is checked before the elements are indexed. ["org"] ends here with the length 1
    // kept in the fault for the message.
    if (v.get_array().size() != 2) {
      return std::unexpected(RecordFault{Kind::OwnerWrongLength, {}, v.get_array().size(), {}});
    }
    org = &v.get_array()[0];
    user = &v.get_array()[1];
  } else {
    return std::unexpected(RecordFault{Kind::OwnerNotRecord, {}, 0, {}});
  }
  auto org_id = text(org, "orgId");
  if (!org_id) return std::unexpected(org_id.error());
  auto user_id = text(user, "userId");
  if (!user_id) return std::unexpected(user_id.error());
  return LegacyUploadsOwner{std::move(*org_id), std::move(*user_id)};
}

std::string owner_text(const LegacyUploadsOwner& owner) {
  json::object o;
  o["orgId"] = owner.org_id;
  o["userId"] = owner.user_id;
  return util::json_pretty(o) + "\n";
}

}  // namespace

std::expected<std::optional<LegacyUploadsOwner>, engine::EngineError> read_legacy_owner(
    const fs::path& path) {
  auto text = util::read_file(path);
  if (!text) {
    // Only a missing file means "no owner yet". Any other read failure stays an error, because
    // taking it for an unowned folder would lead the caller to claim it.
    if (text.error() == std::errc::no_such_file_or_directory) {
      return std::optional<LegacyUploadsOwner>();
    }
    return std::unexpected(engine::EngineError::io(text.error()));
  }
  // The listed keys are the ones that may not repeat; other members are ignored, repeated or not.
  auto value = parse_record_text(*text, {"orgId", "userId"});
  std::expected<LegacyUploadsOwner, RecordFault> owner =
      value ? parse_owner(*value) : std::unexpected(std::move(value.error()));
  if (!owner) {
    return std::unexpected(engine::EngineError::from(
        ProfileError{ProfileError::Kind::OwnerInvalid, path.string(), std::move(owner.error())}));
  }
  return std::optional<LegacyUploadsOwner>(std::move(*owner));
}

std::expected<std::optional<fs::path>, engine::EngineError> legacy_uploads_folder(
    const fs::path& data_dir, const std::string& org_id, const std::string& user_id) {
  const fs::path folder = data_dir / "uploads";
  std::error_code ec;
  const auto status = fs::status(folder, ec);
  // fs::status may set the error code for a missing path too, so that one code is let through to
  // the existence check below.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return std::unexpected(engine::EngineError::io(ec));
  }
  // Returns before the owner file is touched, so a profile that starts while there is no folder
  // claims nothing.
  if (!fs::exists(status)) return std::optional<fs::path>();
  if (!fs::is_directory(status)) {
    return std::unexpected(engine::EngineError::from(
        ProfileError{ProfileError::Kind::UploadsNotAFolder, folder.string(), {}}));
  }
  const fs::path owner_path = data_dir / kOwnerFile;
  auto owner = read_legacy_owner(owner_path);
  if (!owner) return std::unexpected(owner.error());
  if (!*owner) {
    // Whether this call created the file or found one already there does not matter here: the read
    // below fetches the owner on disk. Two profiles racing to claim the folder therefore compare
    // themselves with the same winner.
    auto published =
        util::publish_by_link(owner_path, owner_text({org_id, user_id}), util::kPrivateFileMode);
    if (!published) return std::unexpected(engine::EngineError::io(published.error()));
    owner = read_legacy_owner(owner_path);
    if (!owner) return std::unexpected(owner.error());
    // The file can vanish between publishing and reading; without this check the comparison below
    // would dereference an empty optional.
    if (!*owner) {
      return std::unexpected(
          engine::EngineError::from(ProfileError{ProfileError::Kind::ProfileDisappeared, {}, {}}));
    }
  }
  if ((*owner)->org_id == org_id && (*owner)->user_id == user_id) {
    return std::optional<fs::path>(folder);
  }
  // A folder owned by another pair is no error: the caller goes on without it.
  return std::optional<fs::path>();
}

// The member order matters: root_ is initialized first because cache_ is built from it, and
// has_legacy_ is taken before the body moves the path out of legacy.
UploadsStore::UploadsStore(fs::path root, std::optional<fs::path> legacy,
                           boost::asio::any_io_executor executor)
    : root_(std::move(root)),
      has_legacy_(legacy.has_value()),
      cache_(std::make_shared<dochost::UploadCache>(root_, std::move(executor))) {
  if (legacy) extra_.push_back(std::move(*legacy));
  cache_->remove_temporaries();
}

// Returns a copy made under the lock, so callers can walk it unlocked; folders added later do not
// show up in it.
std::vector<fs::path> UploadsStore::extra_folders() const {
  std::lock_guard lock(mutex_);
  return extra_;
}

void UploadsStore::add_folder(fs::path folder) {
  std::lock_guard lock(mutex_);
  // Paths are compared as written, without looking at the disk, so two spellings of one folder
  // count as two.
  if (std::find(extra_.begin(), extra_.end(), folder) == extra_.end()) {
    extra_.push_back(std::move(folder));
  }
}

std::optional<fs::path> local_uploads_dir(const fs::path& data_root, const std::string& org_id,
                                          const std::string& user_id) {
  auto text = util::read_file(data_root / "local-import.json");
  if (!text) return std::nullopt;
  // Read as the local import reads it; a marker it cannot read lists nothing here.
  auto marker = local_import::parse_marker(*text);
  if (!marker || !local_import::listed(*marker, org_id, user_id)) return std::nullopt;
  fs::path folder = data_root / "profiles" / "local" / "uploads";
  std::error_code ec;
  // The error_code overload reports a failed lookup as false instead of throwing.
  if (!fs::is_directory(folder, ec)) return std::nullopt;
  return folder;
}

std::shared_ptr<LocalImportService> new_local_import_service(
    const WorkspaceProfile& profile, const std::string& device_id,
    std::shared_ptr<store::DocsStore> store, std::shared_ptr<registry::SharedRegistry> registry,
    std::shared_ptr<UploadsStore> uploads) {
  // Callers get a null pointer for the local and development scopes and must test for it.
  if (profile.scope != WorkspaceScope::Synced) return nullptr;
  auto service = std::make_shared<LocalImportService>();
  // The registry_changed callback is left empty here; calling an empty std::function throws, so it
  // has to be set or tested before use.
  service->data_root = profile.root;
  service->device_id = device_id;
  service->org_id = profile.org_id;
  service->user_id = profile.user_id;
  service->journals = profile.profile_folder / "journals";
  service->store = std::move(store);
  service->registry = std::move(registry);
  service->uploads = std::move(uploads);
  return service;
}

}  // namespace rovedizi::registry_replica
