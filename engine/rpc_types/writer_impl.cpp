#include "engine/rpc_types/writer_impl.h"

#include <boost/json/parse.hpp>

#include "engine/rpc_types/pending_util.h"

namespace rovedizi::rpc_types {

namespace detail {

void write_base64(Writer& w, const Bytes& bytes) {
  util::json_append_string(w.out, util::base64_encode(bytes.data));
}

void write_time(Writer& w, std::chrono::system_clock::time_point time) {
  util::json_append_string(w.out, util::format_rfc3339_utc(time));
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
