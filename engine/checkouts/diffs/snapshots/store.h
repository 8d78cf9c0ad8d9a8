#pragma once

// What a turn snapshot leaves behind: the private object store its objects live in, the tree it
// wrote and the chat's record of it. A store folder lives exactly as long as some holder of its
// `SnapshotStore` (a chat's record, a newer store based on it, a diff still reading it); the
// last release removes the folder on the blocking pool.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/checkouts/diffs/git_runner.h"

namespace rovedizi::turn_snapshot {

class SnapshotStore {
 public:
  SnapshotStore(std::filesystem::path dir, std::string alternates,
                std::shared_ptr<const SnapshotStore> base)
      : dir_(std::move(dir)), alternates_(std::move(alternates)), base_(std::move(base)) {}
  ~SnapshotStore();
  SnapshotStore(const SnapshotStore&) = delete;
  SnapshotStore& operator=(const SnapshotStore&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  // GIT_ALTERNATE_OBJECT_DIRECTORIES for every command using the store: the base store's
  // objects, then what the base reaches, down to the repository's own objects.
  const std::string& alternates() const { return alternates_; }
  // The git environment of the store, as the diff runner takes it.
  diff_sync::ObjectStore object_store() const { return {dir_, alternates_}; }
  // Leaves the folder on disk when the last holder lets go: a chat's record that the next
  // engine reads back still needs it.
  void keep_on_disk() const { kept_ = true; }

 private:
  std::filesystem::path dir_;
  std::string alternates_;
  // Kept so the base's objects outlive every store that refers to them.
  std::shared_ptr<const SnapshotStore> base_;
  mutable std::atomic<bool> kept_{false};
};

using StorePtr = std::shared_ptr<const SnapshotStore>;

struct TurnSnapshot {
  std::string tree;  // the id git write-tree printed
  StorePtr store;
  // Checkout-relative paths left out of the tree (too large, too many files).
  std::shared_ptr<const std::vector<std::string>> excluded;
};

// The snapshot taken when a chat's last turn began.
struct TurnRecord {
  std::filesystem::path checkout_root;  // canonical top level of the checkout
  TurnSnapshot snapshot;
  std::uint64_t recorded_seconds = 0;
  std::uint32_t recorded_nanos = 0;
};

// Removes a store folder with everything in it; errors are ignored. Blocking.
void remove_store(const std::filesystem::path& dir);

}  // namespace rovedizi::turn_snapshot
