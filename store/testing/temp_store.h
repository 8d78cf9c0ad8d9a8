#pragma once

// A temporary folder holding a docs.sqlite3 for one test, removed afterwards.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "store/docs_store.h"
#include "util/testing/temp_dir.h"

namespace rovedizi::store::testing {

// The shared test folder, with the store's file named.
class TempDir : public util::testing::TempDir {
 public:
  TempDir() : util::testing::TempDir("rovedizi-store") {}
  std::filesystem::path db() const { return path() / "docs.sqlite3"; }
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
