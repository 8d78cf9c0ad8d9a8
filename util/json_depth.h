#pragma once

// How deep the JSON values the engine keeps may nest.
//
// A free-form value a caller hands the engine to keep (a chat's model options, a run request's,
// any member of a call's params that takes any JSON value) nests at most `kMaxKeptJsonDepth`
// arrays and objects, counted from the value itself (an object of scalars is one level). The
// params readers refuse a deeper one where it enters, with `kept_depth_error`.
//
// The files the engine writes hold such values inside records of their own, next to values from
// peers whose frames nest at most 127 levels. Every reader of a file the engine wrote allows
// `kStoredJsonDepth` levels, more than any of those with room for the records around them, so a
// file never fails to read for a value its writer took.

#include <cstddef>
#include <optional>

#include <boost/json/value.hpp>

#include "util/json_error.h"
#include "util/json_read.h"

namespace rovedizi::util {

inline constexpr std::size_t kMaxKeptJsonDepth = 64;
inline constexpr std::size_t kStoredJsonDepth = 256;

// The strict reader's options for a file the engine wrote.
inline constexpr JsonReadOptions kStoredJsonRead{.max_depth = kStoredJsonDepth};

// Whether `value` nests at most `levels` arrays and objects. Walks without recursion, so any
// value can be asked about.
bool json_nests_within(const boost::json::value& value, std::size_t levels);

// None when `value` nests at most kMaxKeptJsonDepth levels; else "invalid value: map, expected
// a value nesting at most 64 levels" (the found value described as the record errors do).
std::optional<JsonError> kept_depth_error(const boost::json::value& value);

}  // namespace rovedizi::util
