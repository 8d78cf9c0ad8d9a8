#pragma once

// A space's git identity: whether its folder is inside a git working tree, the checkout's
// identity, a repository identity shared by every clone of one repository, and the GitHub
// repository it points to. `stamp_space_git` computes them for one space of this device and
// writes them into its row when they changed. Failures are logged, never reported.

#include <cstddef>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/awaitable.hpp>

#include "registry/handle.h"

namespace rovedizi::spaces {

// HEAD commit to root commit, shared by all stamps of one engine; emptied when it reaches
// 4096 entries. Thread-safe (its own mutex, held only for a lookup or an insert).
class RootCommitCache {
 public:
  static constexpr std::size_t kCapacity = 4096;
  std::optional<std::string> find(const std::string& head) const;
  void insert(const std::string& head, std::string root);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::unordered_map<std::string, std::string> roots_;
};

struct SpaceGit {
  bool git_detected = false;
  std::optional<std::string> checkout_id;
  std::optional<std::string> repository_id;
  std::optional<std::string> github_repo;
  bool operator==(const SpaceGit&) const = default;
};

// Computes the four values for `folder`. `previous_repository_id` is kept when the repository
// identity cannot be computed.
boost::asio::awaitable<SpaceGit> compute_space_git(
    std::string space_id, std::string device_id, std::filesystem::path folder,
    std::shared_ptr<RootCommitCache> cache, std::optional<std::string> previous_repository_id);

// The stamp of one space: computes, groups cloud project spaces of the same GitHub repository
// under a clone's commit identity, and writes the row (with gitCheckedAt now) when a value
// changed and the row is still this device's.
boost::asio::awaitable<void> stamp_space_git(registry::RegistryHandle registry,
                                             std::string device_id,
                                             std::shared_ptr<RootCommitCache> cache,
                                             std::string space_id, std::string folder);

}  // namespace rovedizi::spaces
