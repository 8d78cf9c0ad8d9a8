#pragma once

// Reading a params record from the call's params JSON value.
//
// `read_params<T>` reads any described record T (see fields.h and reader_impl.h for the rules).
// It takes nothing but the value, keeps nothing between calls and has no side effects. Each record
// group instantiates it in its own translation unit, so callers include only this header and the
// group's record header.

#include <expected>

#include <boost/json/fwd.hpp>

#include "engine/wire/rpc_types/read_error.h"

namespace rovedizi::rpc_types {

template <class T>
std::expected<T, ParamsError> read_params(const boost::json::value& params);

// Rewrites the array form of T's params as its object form, element i under the name of field i,
// so that whatever looks at the keys sees what the reader will read. Params in any other form,
// and an array the reader would refuse, are left as they are.
template <class T>
void bring_to_object_form(boost::json::value& params);

}  // namespace rovedizi::rpc_types
