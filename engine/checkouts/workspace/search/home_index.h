#pragma once

// The home-folder index: the folders and files below the user's home folder that a folder
// picker may offer, hidden entries and ignored ones left out, bulky or cloud-backed folders not
// entered, at most 250,000 entries. Built by one blocking walk whose folders are listed on up to
// eight worker threads; immutable once published.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace rovedizi::workspace::search {

inline constexpr std::size_t kHomeEntryCap = 250'000;

struct HomeEntry {
  std::string path;        // relative to the home folder, "/"-separated
  std::string lower_path;  // Unicode lower case
  bool is_directory = false;
};

struct HomeIndex {
  std::vector<HomeEntry> entries;
  std::chrono::steady_clock::time_point scanned_at;
};

// False for a folder the home walk neither records nor enters: ".git", package and virtual
// environment folders at any depth, and directly under the home folder the system's library
// folders and the cloud-drive folders. `depth` is 1 for a direct child of the home folder.
bool home_entry_filter(std::string_view name, std::size_t depth, bool is_directory);

// The walk's worker count: the machine's parallelism capped at 8, or 4 when it is unknown.
std::size_t home_walk_workers();

// Walks `home` until done, `cancel` is raised or `cap` entries are held. The entries come in
// the walk's depth-first order whatever the number of `workers` listing folders ahead.
std::vector<HomeEntry> scan_home_entries(const std::filesystem::path& home,
                                         const std::atomic<bool>& cancel,
                                         std::size_t cap = kHomeEntryCap,
                                         std::size_t workers = home_walk_workers());

}  // namespace rovedizi::workspace::search
