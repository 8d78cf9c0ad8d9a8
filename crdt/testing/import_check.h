// One run of the import robustness check: arbitrary bytes are imported into a document that
// already holds content. The import may fail or succeed, but never crash or hang; a failed
// import leaves the document as it was, and a successful one leaves it usable.
#pragma once

#include <boost/json/serialize.hpp>

#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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

// Valid bytes made by the code, to start mutations from: snapshots and updates, small ones with
// raw bodies and larger ones with compressed bodies.
inline std::vector<std::string> seed_blobs() {
  std::vector<std::string> out;
  Document doc(7);
  seed_document(doc);
  (void)doc.get_text("t").insert(2, "more text ✓");
  (void)doc.get_map("m").insert("k2", Value("v"));
  (void)doc.get_movable_list("q").move(0, 1);
  doc.commit();
  const Counter small_end = doc.next_counter();
  if (auto snap = doc.export_snapshot()) out.push_back(*snap);
  if (auto updates = doc.export_updates(doc.peer_id(), 0, small_end)) out.push_back(*updates);
  if (auto part = doc.export_updates(doc.peer_id(), 3, small_end)) out.push_back(*part);
  // Over a kilobyte of varied content: the bodies from here on are compressed.
  std::string lines;
  for (int i = 0; i < 120; ++i) lines += "line " + std::to_string(i * 7919 % 1000) + " ✓\n";
  (void)doc.get_text("t").append(lines);
  auto list = doc.get_list("l");
  for (int i = 0; i < 40; ++i) {
    (void)doc.get_map("m").insert("key" + std::to_string(i), Value(i * 1.5));
    (void)list.push(Value(ValueMap{{"n", Value(i)}, {"s", Value(std::to_string(i * 31))}}));
  }
  (void)doc.get_text("t").remove(10, 200);
  doc.commit();
  if (auto snap = doc.export_snapshot()) out.push_back(*snap);
  if (auto updates = doc.export_updates(doc.peer_id(), small_end, doc.next_counter())) {
    out.push_back(*updates);
  }
  return out;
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
