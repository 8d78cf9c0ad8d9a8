/*
 * Reads a date and time from a JSON string. A non-string and an unparsable string fail with
 * different messages, and `out` is written only on success.
 */
#include "engine/wire/rpc_types/reader_impl.h"

#include "util/time.h"

namespace rovedizi::rpc_types::detail {

Failure read_time(const json::value& v, std::chrono::system_clock::time_point& out) {
  const auto* text = v.if_string();
  if (!text) return invalid_type(v, "an RFC 3339 formatted date and time string");
  auto parsed = util::parse_rfc3339(*text);
  if (!parsed) return ParamsError{"invalid date and time: expected RFC 3339 form"};
  out = *parsed;
  return {};
}

}  // namespace rovedizi::rpc_types::detail
