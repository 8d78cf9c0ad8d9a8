/*
 * Packs and unpacks the room's messages and holds no state. The encoder writes a JSON header
 * behind a variable-length size and appends the payload; the decoder checks that size against the
 * message before handing just the header bytes to the JSON reader. The header, nudge and relay
 * readers share one scheme: parse, point into the parsed value by array position or by object key,
 * then copy the strings out through required_text and optional_text. Failures come back as values,
 * and the first one found ends the read.
 */
#include "sync/device_room/frames.h"

#include <boost/json.hpp>

#include <cstdint>
#include <limits>

#include "util/json_fields.h"
#include "util/json_write.h"
#include "util/percent_encode.h"

namespace rovedizi::device_room {

namespace json = boost::json;
namespace fields = util::json_fields;

namespace {

std::unexpected<DeviceFrameError> not_frame(DeviceFrameError::Case which,
                                            util::JsonError header = {}) {
  return std::unexpected(DeviceFrameError{which, std::move(header)});
}

// A string member that may be absent or null.
std::expected<std::optional<std::string>, util::JsonError> optional_text(const json::value* v,
                                                                         std::string_view key) {
  // A null pointer means that the key or array slot is absent. It and a JSON null both give
  // nullopt without an error, while an empty string is kept as a present value.
  if (v == nullptr || v->is_null()) return std::nullopt;
  if (!v->is_string())
    return std::unexpected(util::in_field(key, util::invalid_type(*v, "a string")));
  return std::string(v->get_string());
}

std::expected<std::string, util::JsonError> required_text(const json::value* v,
                                                          std::string_view key) {
  // Unlike optional_text, a JSON null falls through to the type check and is reported as an
  // invalid type; an absent member is reported as missing.
  if (v == nullptr) return std::unexpected(util::missing_field(key));
  if (!v->is_string())
    return std::unexpected(util::in_field(key, util::invalid_type(*v, "a string")));
  return std::string(v->get_string());
}

std::expected<DeviceFrameHeader, util::JsonError> read_header(std::string_view text) {
  auto parsed = fields::parse_text(text);
  if (!parsed) return std::unexpected(parsed.error());
  const json::value& value = *parsed;
  // These point into `parsed`, so the strings have to be copied out before this function returns.
  // One left null stands for an absent member.
  const json::value* s = nullptr;
  const json::value* k = nullptr;
  const json::value* to = nullptr;
  const json::value* from = nullptr;
  if (value.is_array()) {
    const auto& items = value.get_array();
    // Positions are s, k, to, from, and the last two may be left off: ["x","rpc"] is read, while
    // one element or five is an error.
    if (items.size() < 2 || items.size() > 4) {
      return std::unexpected(
          util::JsonError{"invalid length " + std::to_string(items.size()) +
                          ", expected struct DeviceFrameHeader with 4 elements"});
    }
    s = &items[0];
    k = &items[1];
    if (items.size() > 2) to = &items[2];
    if (items.size() > 3) from = &items[3];
  } else if (value.is_object()) {
    const auto& o = value.get_object();
    s = o.if_contains("s");
    k = o.if_contains("k");
    to = o.if_contains("to");
    from = o.if_contains("from");
  } else {
    return std::unexpected(util::invalid_type(value, "struct DeviceFrameHeader"));
  }
  DeviceFrameHeader header;
  // Checked in the order s, k, to, from, so a header that lacks both s and k is reported as
  // lacking s.
  auto s_text = required_text(s, "s");
  if (!s_text) return std::unexpected(s_text.error());
  auto k_text = required_text(k, "k");
  if (!k_text) return std::unexpected(k_text.error());
  auto to_text = optional_text(to, "to");
  if (!to_text) return std::unexpected(to_text.error());
  auto from_text = optional_text(from, "from");
  if (!from_text) return std::unexpected(from_text.error());
  header.s = std::move(*s_text);
  header.k = std::move(*k_text);
  header.to = std::move(*to_text);
  header.from = std::move(*from_text);
  return header;
}

}  // namespace

std::expected<std::string, rpc::RpcClientError> encode_frame(const DeviceFrameHeader& header,
                                                             std::string_view payload) {
  json::object o;
  o["s"] = header.s;
  o["k"] = header.k;
  if (header.to) o["to"] = *header.to;
  if (header.from) o["from"] = *header.from;
  const std::string head = util::json_compact(o);
  std::string out;
  // Five bytes is the longest prefix decode_frame accepts, so for such headers the appends below
  // fit without growing the buffer.
  out.reserve(payload.size() + head.size() + 5);
  std::uint64_t length = head.size();
  // The low seven bits go first, with the high bit set while more follow. A 218-byte header leaves
  // 0x5a in the low bits, written as 0xda, and then 0x01.
  do {
    auto byte = static_cast<unsigned char>(length & 0x7f);
    length >>= 7;
    if (length != 0) byte |= 0x80;
    out.push_back(static_cast<char>(byte));
  } while (length != 0);
  out += head;
  out.append(payload);
  return out;
}

std::string to_string(const DeviceFrameError& error) {
  const std::string prefix = "transport: device frame: ";
  switch (error.which) {
    case DeviceFrameError::Case::TruncatedLength:
      return prefix + "truncated uleb128";
    case DeviceFrameError::Case::LengthOverflow:
      return prefix + "uleb128 overflow";
    case DeviceFrameError::Case::HeaderLengthOverflow:
      return prefix + "header length overflow";
    case DeviceFrameError::Case::TruncatedHeader:
      return prefix + "truncated header";
    case DeviceFrameError::Case::BadHeader:
      return prefix + "bad header JSON: " + error.header.message;
  }
  // The switch has no default, so a case added to the enum without a branch above would end up
  // here with empty text.
  return {};
}

std::expected<DeviceFrame, DeviceFrameError> decode_frame(std::string_view message) {
  using Case = DeviceFrameError::Case;
  std::uint64_t length = 0;
  std::size_t used = 0;
  for (;;) {
    // The end-of-message test comes before the five-byte limit: five bytes with the high bit set
    // and nothing after them are truncated, while a sixth byte makes it an overflow.
    if (used >= message.size()) return not_frame(Case::TruncatedLength);
    if (used == 5) return not_frame(Case::LengthOverflow);
    const auto byte = static_cast<unsigned char>(message[used]);
    // Widened to 64 bits before the shift, because the fifth byte moves by 28 and its seven bits
    // reach bit 34, past a 32-bit integer.
    length |= static_cast<std::uint64_t>(byte & 0x7f) << (7 * used);
    ++used;
    if ((byte & 0x80) == 0) break;
  }
  // Keeps used + length within size_t. Five bytes carry at most 35 bits, so this can trigger where
  // size_t is 32 bits wide but not where it is 64.
  if (length > std::numeric_limits<std::size_t>::max() - used) {
    return not_frame(Case::HeaderLengthOverflow);
  }
  const std::uint64_t end = used + length;
  // Has to precede both substr calls: the first would quietly shorten a header that runs off the
  // end, and the second would throw. A message that stops exactly at `end` passes with an empty
  // payload.
  if (message.size() < end) return not_frame(Case::TruncatedHeader);
  auto header = read_header(message.substr(used, static_cast<std::size_t>(length)));
  if (!header) return not_frame(Case::BadHeader, std::move(header.error()));
  return DeviceFrame{std::move(*header),
                     std::string(message.substr(static_cast<std::size_t>(end)))};
}

std::expected<Nudge, util::JsonError> read_nudge(std::string_view payload) {
  auto value = fields::parse_text(payload);
  if (!value) return std::unexpected(value.error());
  const json::value* chat = nullptr;
  const json::value* token = nullptr;
  if (value->is_array()) {
    const auto& items = value->get_array();
    // chatId comes first and token second, so a one-element array is a nudge that asks for no
    // acknowledgement.
    if (items.empty() || items.size() > 2) {
      return std::unexpected(util::JsonError{"invalid length " + std::to_string(items.size()) +
                                             ", expected struct Nudge with 2 elements"});
    }
    chat = &items[0];
    if (items.size() > 1) token = &items[1];
  } else if (value->is_object()) {
    chat = value->get_object().if_contains("chatId");
    token = value->get_object().if_contains("token");
  } else {
    return std::unexpected(util::invalid_type(*value, "struct Nudge"));
  }
  auto chat_id = required_text(chat, "chatId");
  if (!chat_id) return std::unexpected(chat_id.error());
  auto token_text = optional_text(token, "token");
  if (!token_text) return std::unexpected(token_text.error());
  return Nudge{std::move(*chat_id), std::move(*token_text)};
}

std::expected<std::string, util::JsonError> read_relay_error(std::string_view payload) {
  auto value = fields::parse_text(payload);
  if (!value) return std::unexpected(value.error());
  const json::value* error = nullptr;
  if (value->is_array()) {
    const auto& items = value->get_array();
    // The array form takes exactly one element, whereas the object form below ignores keys other
    // than `error`.
    if (items.size() != 1) {
      return std::unexpected(util::JsonError{"invalid length " + std::to_string(items.size()) +
                                             ", expected struct RelayError with 1 element"});
    }
    error = &items[0];
  } else if (value->is_object()) {
    error = value->get_object().if_contains("error");
  } else {
    return std::unexpected(util::invalid_type(*value, "struct RelayError"));
  }
  return required_text(error, "error");
}

std::string room_url(std::string_view base, std::string_view device_id, std::string_view role,
                     std::optional<std::string_view> conn_id, std::string_view token) {
  std::string url(base);
  if (const auto at = url.find("http"); at != std::string::npos) url.replace(at, 4, "ws");
  while (!url.empty() && url.back() == '/') url.pop_back();
  // The id goes through the segment encoder rather than the query one, so an id of ".." is written
  // as %2E%2E and not as a bare dot segment.
  url += "/device/" + util::percent_encode_segment(device_id) +
         "/ws?role=" + util::percent_encode(role);
  if (conn_id) url += "&connId=" + util::percent_encode(*conn_id);
  url += "&token=" + util::percent_encode(token);
  return url;
}

}  // namespace rovedizi::device_room
