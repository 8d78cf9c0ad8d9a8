#pragma once

// The one-time import of the legacy workspace document ("workspace2" in the documents store)
// into a registry replica: every well-formed legacy row becomes one upsert stamped by the
// migration clock, so that the stamps do not depend on when the import runs and any newer
// write of the same field wins. The legacy document is never changed.
//
// Blocking (SQLite): run it on the blocking pool. The caller holds the replica's lock.

#include <cstddef>
#include <string_view>

#include "registry/registry.h"
#include "store/docs_store.h"

namespace rovedizi::registry {

inline constexpr std::string_view kLegacyWorkspaceDocId = "workspace2";

enum class LegacyImport {
  NoDocument,  // nothing to import
  Imported,    // every readable row was queued (possibly none)
  Failed       // the document could not be loaded or read; nothing was queued
};

struct LegacyImportResult {
  LegacyImport outcome = LegacyImport::NoDocument;
  std::size_t rows = 0;
};

LegacyImportResult import_legacy_workspace(Registry& registry, store::DocsStore& store);

// The same import from the document's bytes.
LegacyImportResult import_legacy_bytes(Registry& registry, std::string_view bytes);

}  // namespace rovedizi::registry
