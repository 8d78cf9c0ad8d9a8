#pragma once

// A temporary folder holding a docs.sqlite3 for one test, removed afterwards.

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "store/docs_store.h"

namespace rovedizi::store::testing {

class TempDir {
 public:
  TempDir() {
    path_ = std::filesystem::temp_directory_path() /
            ("rovedizi-store-" + std::to_string(::getpid()) + "-" +
             std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path db() const { return path_ / "docs.sqlite3"; }

 private:
  std::filesystem::path path_;
};

inline Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

// Leaves 48 MiB of free pages in the store (saved, then deleted), enough for the start-up
// reclaim to VACUUM, and one small snapshot "keep". Returns false when a write failed.
inline bool leave_free_pages(DocsStore& store) {
  const Bytes big(1 << 20, 0x42);
  for (int i = 0; i < 48; ++i) {
    if (!store.save_snapshot("d" + std::to_string(i), big)) return false;
  }
  if (!store.save_snapshot("keep", bytes("k"))) return false;
  for (int i = 0; i < 48; ++i) {
    if (!store.delete_doc("d" + std::to_string(i))) return false;
  }
  return true;
}

}  // namespace rovedizi::store::testing
