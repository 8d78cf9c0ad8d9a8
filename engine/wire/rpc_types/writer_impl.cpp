#include "engine/wire/rpc_types/writer_impl.h"

#include <algorithm>

#include <boost/json/parse.hpp>

#include "util/base64.h"
#include "util/time.h"
#include "util/utf8.h"

namespace rovedizi::rpc_types {

namespace detail {

void write_base64(Writer& w, const Bytes& bytes) {
  util::json_append_string(w.out, util::base64_encode(bytes.data));
}

// Results write a fraction of exactly 3, 6 or 9 digits, the fewest that hold the value exactly.
void write_time(Writer& w, std::chrono::system_clock::time_point time) {
  util::json_append_string(w.out, util::format_rfc3339_utc(time, util::FractionDigits::InThrees));
}

void replace_malformed_utf8(std::string& text) {
  // Most results are ASCII: a first pass for the first byte above it decides almost all of them.
  const auto first = std::find_if(text.begin(), text.end(),
                                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
  const auto start = static_cast<std::size_t>(first - text.begin());
  const std::string_view rest = std::string_view(text).substr(start);
  if (first == text.end() || util::is_valid_utf8(rest)) return;
  text = text.substr(0, start) + util::utf8_lossy(rest);
}

}  // namespace detail

std::string serialize_error_text(const SerializeError& error) {
  return "serialize response: " + error.message;
}

boost::json::value result_value(std::string_view written) {
  return boost::json::parse(written);
}

}  // namespace rovedizi::rpc_types

ROVEDIZI_RESULT_WRITER(boost::json::value)
