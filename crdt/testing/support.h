// Helpers shared by the tests of the CRDT layer.
#pragma once

#include <boost/json/serialize.hpp>

#include <string>

#include "crdt/document.h"

namespace rovedizi::crdt::testing {

inline std::string json_of(const Document& doc) {
  return boost::json::serialize(doc.deep_value());
}

// Brings `to` up to date with everything `from` holds, through a snapshot.
inline void sync_snapshot(Document& from, Document& to) {
  auto snap = from.export_snapshot();
  if (snap) (void)to.import(*snap);
}

}  // namespace rovedizi::crdt::testing
