// A JSON value nested as deep as a test asks, for tests of depth bounds.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace rovedizi::util::testing {

// `levels` objects and arrays nested one in another (objects at odd levels, so the outermost is
// an object), the number 7 innermost. Built without initializer lists, which would copy the
// whole value at each level.
inline boost::json::value nested_json(std::size_t levels) {
  boost::json::value v = 7;
  for (std::size_t level = levels; level > 0; --level) {
    if (level % 2 == 1) {
      boost::json::object o;
      o.emplace("k", std::move(v));
      o.emplace("n", 1.5);
      v = std::move(o);
    } else {
      boost::json::array a;
      a.emplace_back("x");
      a.push_back(std::move(v));
      v = std::move(a);
    }
  }
  return v;
}

}  // namespace rovedizi::util::testing
