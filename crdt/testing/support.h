// Helpers shared by the tests of the CRDT layer.
#pragma once

#include <boost/json/serialize.hpp>

#include <string>

#include "crdt/document.h"

namespace rovedizi::crdt::testing {

inline std::string json_of(const Document& doc) {
  return boost::json::serialize(doc.deep_value());
}

}  // namespace rovedizi::crdt::testing
