/*
 * Turns the JSON values of voice requests into checked types. Each from_json here either returns a
 * value that already meets its rule or a ParamsError with the text of the refusal. An attempt key
 * passes through uuid_digits first, so keys spelled differently but naming the same UUID end up as
 * the same string.
 */
#include "engine/rpc_types/voice_params.h"

#include "engine/rpc_types/reader_impl.h"
#include "util/hex.h"

namespace rovedizi::rpc_types {
namespace {

// The 32 digits of a UUID in its plain, hyphenated, braced or URN form, or nothing.
std::optional<std::string> uuid_digits(std::string_view text) {
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
    // After the 9-character prefix only the 36-character hyphenated form may follow; 32 bare
    // digits or a braced form behind the prefix are refused.
    if (text.size() != 36) return std::nullopt;
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  }
  std::string digits;
  if (text.size() == 36) {
    for (std::size_t i = 0; i < text.size(); ++i) {
      bool hyphen_place = i == 8 || i == 13 || i == 18 || i == 23;
      // Fails both ways: a hyphen anywhere else, and any other character at 8, 13, 18 or 23.
      if (hyphen_place != (text[i] == '-')) return std::nullopt;
      if (!hyphen_place) digits += text[i];
    }
  } else if (text.size() == 32) {
    digits = text;
  } else {
    return std::nullopt;
  }
  // Read as bytes and written again, so the digits come out lower case.
  auto bytes = util::from_hex(digits);
  if (!bytes) return std::nullopt;
  return util::to_hex(*bytes);
}

}  // namespace

std::expected<AttemptKey, ParamsError> AttemptKey::from_json(const boost::json::value& value) {
  const auto* text = value.if_string();
  if (!text) return std::unexpected(invalid_type(value, "a string"));
  auto digits = uuid_digits(*text);
  if (!digits) return std::unexpected(ParamsError{"invalid attempt key"});
  // Digit 12 is the first of the third group (8 + 4 digits come before it), where a UUID holds its
  // version.
  if ((*digits)[12] != '4')
    return std::unexpected(ParamsError{"attempt key must be random UUID v4"});
  std::string canonical;
  canonical.reserve(36);
  for (std::size_t i = 0; i < 32; ++i) {
    // Counts digits, not output characters, so the hyphens land at 8, 13, 18 and 23 of the
    // 36-character text.
    if (i == 8 || i == 12 || i == 16 || i == 20) canonical += '-';
    canonical += (*digits)[i];
  }
  return AttemptKey{std::move(canonical)};
}

std::expected<ChatConfigValue, ParamsError> ChatConfigValue::from_json(
    const boost::json::value& value) {
  auto config = registry::config_from_json(value);
  if (!config) return std::unexpected(ParamsError{std::move(config.error().message)});
  return ChatConfigValue{std::move(*config)};
}

std::expected<SdpText, ParamsError> SdpText::from_json(const boost::json::value& value) {
  const auto* text = value.if_string();
  if (!text) return std::unexpected(invalid_type(value, "a string"));
  // The limit counts bytes: 65536 passes, 65537 is refused.
  if (text->empty() || text->size() > 65536) {
    return std::unexpected(ParamsError{"invalid SDP length"});
  }
  return SdpText{std::string(*text)};
}

}  // namespace rovedizi::rpc_types

using namespace rovedizi::rpc_types;
using namespace rovedizi::rpc_types::voice_remote;
ROVEDIZI_PARAMS_READER(Envelope)
ROVEDIZI_PARAMS_READER(Cancel)
ROVEDIZI_PARAMS_READER(Prepare)
ROVEDIZI_PARAMS_READER(Negotiate)
ROVEDIZI_PARAMS_READER(Confirm)
ROVEDIZI_PARAMS_READER(Report)
ROVEDIZI_PARAMS_READER(rovedizi::voice::Lease)
