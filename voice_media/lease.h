#pragma once

// The lease with which a client holds a voice session, as read from voice params and written in
// voice results. A Lease refuses keys it does not know; a VoiceLease ignores them.

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/describe/class.hpp>

namespace rovedizi::voice_media {

struct VoiceLease {
  static constexpr std::string_view record_name = "VoiceLease";
  std::string sessionId;
  std::uint64_t generation = 0;
  std::string token;  // the session's secret: never logged
  bool operator==(const VoiceLease&) const = default;
};

struct Lease {
  static constexpr std::string_view record_name = "Lease";
  static constexpr bool deny_unknown_fields = true;
  std::string hostDeviceId;
  VoiceLease voice;
  bool operator==(const Lease&) const = default;
};

BOOST_DESCRIBE_STRUCT(VoiceLease, (), (sessionId, generation, token))
BOOST_DESCRIBE_STRUCT(Lease, (), (hostDeviceId, voice))

}  // namespace rovedizi::voice_media
