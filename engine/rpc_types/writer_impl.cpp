#include "engine/rpc_types/writer_impl.h"

#include <boost/json/parse.hpp>

#include "util/base64.h"
#include "util/time.h"

namespace rovedizi::rpc_types {

namespace detail {

void write_base64(Writer& w, const Bytes& bytes) {
  util::json_append_string(w.out, util::base64_encode(bytes.data));
}

// Results write a fraction of exactly 3, 6 or 9 digits, the fewest that hold the value exactly.
void write_time(Writer& w, std::chrono::system_clock::time_point time) {
  util::json_append_string(w.out, util::format_rfc3339_utc(time, util::FractionDigits::InThrees));
}

}  // namespace detail

std::string serialize_error_text(const SerializeError& error) {
  return "serialize response: " + error.message;
}

std::expected<std::string, SerializeError> serialize_response(const boost::json::value& reply) {
  return write_result(reply);
}

boost::json::value result_value(std::string_view written) {
  return boost::json::parse(written);
}

}  // namespace rovedizi::rpc_types

ROVEDIZI_RESULT_WRITER(boost::json::value)
