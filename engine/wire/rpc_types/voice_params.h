#pragma once

// Params of the voice methods: the envelope every call carries and the payload records read from
// it once the serving device is checked. Every record here refuses unknown keys.

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>
#include <boost/json/value.hpp>

#include "engine/wire/rpc_types/fields.h"
#include "engine/wire/rpc_types/read_error.h"
#include "engine/wire/rpc_types/wire_words.h"
#include "registry/chats.h"
#include "voice_media/lease.h"

namespace rovedizi::rpc_types {

// A client's attempt or negotiation key: a version-4 UUID in any standard text form, kept in
// the canonical lower-case hyphenated form.
struct AttemptKey {
  std::string text;
  static std::expected<AttemptKey, ParamsError> from_json(const boost::json::value& value);
  bool operator==(const AttemptKey&) const = default;
};

// An SDP text of 1 to 65,536 bytes; not parsed here.
struct SdpText {
  std::string text;
  static std::expected<SdpText, ParamsError> from_json(const boost::json::value& value);
};

// A chat's agent settings, read by the registry's own reader.
struct ChatConfigValue {
  registry::ChatConfig config;
  static std::expected<ChatConfigValue, ParamsError> from_json(const boost::json::value& value);
  bool operator==(const ChatConfigValue&) const = default;
};

enum class VoiceMediaState { ready, failed, closed };
ROVEDIZI_WIRE_WORDS(VoiceMediaState, "ready", "failed", "closed")

}  // namespace rovedizi::rpc_types

namespace rovedizi::rpc_types::voice_remote {

struct Envelope {
  static constexpr std::string_view record_name = "Envelope";
  static constexpr bool deny_unknown_fields = true;
  std::string targetDeviceId;
  boost::json::value payload;  // the method's own record, read after the device check
};

struct Cancel {
  static constexpr std::string_view record_name = "Cancel";
  static constexpr bool deny_unknown_fields = true;
  AttemptKey attemptKey;
};

struct Prepare {
  static constexpr std::string_view record_name = "Prepare";
  static constexpr bool deny_unknown_fields = true;
  AttemptKey attemptKey;
  ChatConfigValue config;  // its harness must be codex, checked by the handler
  Optional<std::string> voice;
};

struct Negotiate {
  static constexpr std::string_view record_name = "Negotiate";
  static constexpr bool deny_unknown_fields = true;
  voice_media::Lease lease;
  AttemptKey negotiationId;
  SdpText offer;
};

struct Confirm {
  static constexpr std::string_view record_name = "Confirm";
  static constexpr bool deny_unknown_fields = true;
  voice_media::Lease lease;
  AttemptKey negotiationId;
  bool muted = false;
};

struct Report {
  static constexpr std::string_view record_name = "Report";
  static constexpr bool deny_unknown_fields = true;
  voice_media::Lease lease;
  std::uint64_t sequence = 0;
  bool muted = false;
  VoiceMediaState state = VoiceMediaState::ready;
};

BOOST_DESCRIBE_STRUCT(Envelope, (), (targetDeviceId, payload))
BOOST_DESCRIBE_STRUCT(Cancel, (), (attemptKey))
BOOST_DESCRIBE_STRUCT(Prepare, (), (attemptKey, config, voice))
BOOST_DESCRIBE_STRUCT(Negotiate, (), (lease, negotiationId, offer))
BOOST_DESCRIBE_STRUCT(Confirm, (), (lease, negotiationId, muted))
BOOST_DESCRIBE_STRUCT(Report, (), (lease, sequence, muted, state))

}  // namespace rovedizi::rpc_types::voice_remote
