// Where the attachments users add to messages are kept: the profile's uploads store, the legacy
// uploads folder of the data directory (readable by one organization and user only, stamped in
// legacy-uploads-owner.json), and the local import service of a synced profile.
//
// The lookups are blocking (file reads and writes): run them on the blocking pool. The stores
// are shared objects whose mutable list is guarded by its own mutex.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "engine/chats/dochost/upload_cache.h"
#include "engine/error/engine_error.h"
#include "engine/registry_replica/workspace_profile.h"
#include "registry/registry.h"
#include "store/docs_store.h"

namespace rovedizi::registry_replica {

struct LegacyUploadsOwner {
  std::string org_id;
  std::string user_id;
  bool operator==(const LegacyUploadsOwner&) const = default;
};

// The owner file's content: none when the file does not exist.
std::expected<std::optional<LegacyUploadsOwner>, engine::EngineError> read_legacy_owner(
    const std::filesystem::path& path);

// The legacy "uploads" folder of the data directory when it belongs to this organization and
// user; the first non-local profile to start while the folder exists claims it.
std::expected<std::optional<std::filesystem::path>, engine::EngineError> legacy_uploads_folder(
    const std::filesystem::path& data_dir, const std::string& org_id, const std::string& user_id);

class UploadsStore {
 public:
  // The upload cache's transfer channel lives on `executor` (the engine's). Removes the
  // temporary files of writes a kill cut off in the root (UploadCache::remove_temporaries):
  // make the store once, at the engine's start. Blocking.
  UploadsStore(std::filesystem::path root, std::optional<std::filesystem::path> legacy,
               boost::asio::any_io_executor executor);

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path temp_folder() const { return cache_->staging(); }
  // The document host's upload files under the same root: the one object that stores and
  // finds committed uploads and their staged chunks.
  const std::shared_ptr<dochost::UploadCache>& cache() const { return cache_; }
  bool has_legacy_folder() const { return has_legacy_; }
  std::vector<std::filesystem::path> extra_folders() const;
  // Appends a further folder to read from, unless an equal path is listed already.
  void add_folder(std::filesystem::path folder);

 private:
  const std::filesystem::path root_;
  const bool has_legacy_;
  const std::shared_ptr<dochost::UploadCache> cache_;
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> extra_;  // guarded by mutex_
};

// data root/profiles/local/uploads when local-import.json lists an import for exactly this
// organization and user and that folder exists; nothing otherwise (silently).
std::optional<std::filesystem::path> local_uploads_dir(const std::filesystem::path& data_root,
                                                       const std::string& org_id,
                                                       const std::string& user_id);

// What the one-time local import works with; made only for a synced profile.
struct LocalImportService {
  std::filesystem::path data_root;
  std::string device_id;
  std::string org_id;
  std::string user_id;
  std::filesystem::path journals;
  std::shared_ptr<store::DocsStore> store;
  std::shared_ptr<registry::SharedRegistry> registry;
  std::shared_ptr<UploadsStore> uploads;
  // Wakes the registry's watchers and prompts its save after the import wrote rows.
  std::function<void()> registry_changed;
  // Held for a whole import: two imports at once would both copy into the same journals and
  // store.
  std::mutex import_mutex;
};

std::shared_ptr<LocalImportService> new_local_import_service(
    const WorkspaceProfile& profile, const std::string& device_id,
    std::shared_ptr<store::DocsStore> store, std::shared_ptr<registry::SharedRegistry> registry,
    std::shared_ptr<UploadsStore> uploads);

}  // namespace rovedizi::registry_replica
