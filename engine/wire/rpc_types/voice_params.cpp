#include "engine/wire/rpc_types/voice_params.h"

#include "engine/wire/rpc_types/reader_impl.h"
#include "voice_media/keys.h"

namespace rovedizi::rpc_types {

std::expected<AttemptKey, ParamsError> AttemptKey::from_json(const boost::json::value& value) {
  const auto* text = value.if_string();
  if (!text) return std::unexpected(invalid_type(value, "a string"));
  auto key = voice_media::parse_attempt_key(*text);
  if (!key) return std::unexpected(ParamsError{to_string(key.error())});
  return AttemptKey{std::move(*key)};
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
  auto sdp = voice_media::parse_sdp(*text);
  if (!sdp) return std::unexpected(ParamsError{to_string(sdp.error())});
  return SdpText{std::move(*sdp)};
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
ROVEDIZI_PARAMS_READER(rovedizi::voice_media::Lease)
