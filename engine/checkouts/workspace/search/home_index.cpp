#include "engine/checkouts/workspace/search/home_index.h"

#include <algorithm>
#include <array>
#include <system_error>
#include <thread>

#include "engine/checkouts/fs_walk/walk.h"
#include "engine/checkouts/workspace/paths.h"
#include "util/ascii.h"
#include "util/lower_case.h"
#include "util/named_thread.h"

namespace rovedizi::workspace::search {

namespace {

using util::ascii_lower;

constexpr std::array<std::string_view, 4> kBulky = {"node_modules", "__pycache__", "venv",
                                                    "site-packages"};
constexpr std::array<std::string_view, 3> kSystem = {"library", "appdata", "applications"};
constexpr std::array<std::string_view, 10> kCloud = {
    "onedrive", "icloud drive", "iclouddrive", "dropbox",      "google drive",
    "my drive", "box",          "box sync",    "pcloud drive", "creative cloud files"};

bool is_cloud_name(std::string_view lower) {
  for (auto cloud : kCloud) {
    if (lower == cloud) return true;
    if (lower.size() > cloud.size() && lower.starts_with(cloud)) {
      char next = lower[cloud.size()];
      if (next == ' ' || next == '-' || next == '(') return true;
    }
  }
  return false;
}

// Entries below this many are lower-cased on the walk's own thread.
constexpr std::size_t kParallelLowerMinimum = 4096;

// Fills every entry's lower-cased path, in `workers` contiguous slices at once; the calling
// thread takes the first slice and also any a thread could not be started for.
void lower_paths(std::vector<HomeEntry>& entries, std::size_t workers) {
  const auto lower_slice = [&entries](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i)
      entries[i].lower_path = util::unicode_lower(entries[i].path);
  };
  if (workers <= 1 || entries.size() < kParallelLowerMinimum) {
    lower_slice(0, entries.size());
    return;
  }
  const std::size_t slice = (entries.size() + workers - 1) / workers;
  std::vector<util::NamedThread> threads;
  std::size_t inline_from = entries.size();
  for (std::size_t begin = slice; begin < entries.size(); begin += slice) {
    const std::size_t end = std::min(entries.size(), begin + slice);
    try {
      threads.push_back(util::start_named_thread(
          "home-index-lower", 0, [&lower_slice, begin, end] { lower_slice(begin, end); }));
    } catch (const std::system_error&) {
      inline_from = begin;
      break;
    }
  }
  lower_slice(0, std::min(slice, entries.size()));
  lower_slice(inline_from, entries.size());
  for (auto& thread : threads) thread.join();
}

}  // namespace

bool home_entry_filter(std::string_view name, std::size_t depth, bool is_directory) {
  if (depth == 0 || !is_directory) return true;
  const std::string lower = ascii_lower(name);
  if (lower == ".git") return false;
  for (auto bulky : kBulky)
    if (lower == bulky) return false;
  if (depth == 1) {
    for (auto system : kSystem)
      if (lower == system) return false;
    if (is_cloud_name(lower)) return false;
  }
  // Linux has no dataless placeholders; a cloud client's mount shows up as its own folder
  // name, which the names above cover.
  return true;
}

std::size_t home_walk_workers() {
  const unsigned parallelism = std::thread::hardware_concurrency();
  if (parallelism == 0) return 4;
  return std::min<std::size_t>(parallelism, 8);
}

std::vector<HomeEntry> scan_home_entries(const std::filesystem::path& home,
                                         const std::atomic<bool>& cancel, std::size_t cap,
                                         std::size_t workers) {
  std::vector<HomeEntry> entries;
  const std::string prefix = fs_walk::entry_prefix(home);
  fs_walk::WalkOptions options;
  options.include_hidden = false;
  // The rule files of folders above the home folder are not read.
  options.parent_rules = false;
  // Workers list folders ahead of the visitor, which still sees the one-thread walk's order,
  // so the cap keeps the same first entries however many list.
  options.threads = std::max<std::size_t>(1, workers);
  options.paths = false;
  fs_walk::walk(home, options,
                [&](const std::expected<fs_walk::WalkEntry, fs_walk::WalkError>& item) {
                  if (cancel.load(std::memory_order_acquire) || entries.size() >= cap)
                    return fs_walk::Visit::Stop;
                  if (!item) return fs_walk::Visit::Continue;
                  const bool dir = item->type == fs_walk::EntryType::Directory;
                  if (!home_entry_filter(item->name, item->depth, dir))
                    return fs_walk::Visit::SkipChildren;
                  const std::string& full = item->text;
                  if (full.size() <= prefix.size() || !full.starts_with(prefix))
                    return fs_walk::Visit::Continue;
                  HomeEntry entry;
                  entry.path = full.substr(prefix.size());
                  entry.is_directory = dir;
                  entries.push_back(std::move(entry));
                  return entries.size() >= cap ? fs_walk::Visit::Stop : fs_walk::Visit::Continue;
                });
  if (entries.size() > cap) entries.resize(cap);
  lower_paths(entries, options.threads);
  return entries;
}

}  // namespace rovedizi::workspace::search
