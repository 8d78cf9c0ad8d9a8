// One run of the import robustness check: arbitrary bytes are imported into a document that
// already holds content. The import may fail or succeed, but never crash or hang; a failed
// import leaves the document as it was, and a successful one leaves it usable.
#pragma once

#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <string>
#include <string_view>

#include "crdt/blob.h"
#include "crdt/document.h"

namespace rovedizi::crdt::testing {

inline void seed_document(Document& doc) {
  (void)doc.get_text("t").insert(0, "seed text");
  (void)doc.get_map("m").insert("k", Value(1));
  (void)doc.get_movable_list("q").push(Value("a"));
  (void)doc.get_movable_list("q").push(Value("b"));
  (void)doc.get_list("l").insert_container<MapHandle>(0);
  doc.commit();
}

// Returns false when the check finds a fault (instead of aborting, so tests can report it).
inline bool check_import(std::string_view bytes) {
  Document doc(42);
  seed_document(doc);
  const std::string before = boost::json::serialize(doc.deep_value());
  const VersionVector version = doc.version();
  auto status = doc.import(bytes, "fuzz");
  (void)decode_blob_meta(bytes, ChecksumCheck::skip);
  if (!status) {
    return boost::json::serialize(doc.deep_value()) == before && doc.version() == version;
  }
  // Still usable: read, edit, export and re-import.
  (void)boost::json::serialize(doc.deep_value());
  if (!doc.get_text("t").append("x")) return false;
  doc.commit();
  auto snap = doc.export_snapshot();
  if (!snap) return false;
  Document copy(43);
  return copy.import(*snap).has_value();
}

}  // namespace rovedizi::crdt::testing
