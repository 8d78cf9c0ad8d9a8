#pragma once

// Why voice is unavailable or why a voice session ended. The display form is the case name
// ("InvalidLease"); a refusal that carries one reads "voice unavailable: " and that name.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace rovedizi::voice_media {

enum class VoiceReason : std::uint8_t {
  Disabled,
  Unsupported,
  RemoteHost,
  WrongHarness,
  ChatgptRequired,
  IncludedUsageUnavailable,
  CreditExclusionUnverified,
  AudioFormatUnverified,
  DuplexUnverified,
  Busy,
  InvalidLease,
  StaleGeneration,
  Overflow,
  DeviceUnavailable,
  MicrophonePermissionDenied,
  MicrophoneMetadataMissing,
  Protocol,
  NativeRuntimeUnavailable,
};

constexpr std::string_view display(VoiceReason reason) {
  constexpr std::string_view names[] = {"Disabled",
                                        "Unsupported",
                                        "RemoteHost",
                                        "WrongHarness",
                                        "ChatgptRequired",
                                        "IncludedUsageUnavailable",
                                        "CreditExclusionUnverified",
                                        "AudioFormatUnverified",
                                        "DuplexUnverified",
                                        "Busy",
                                        "InvalidLease",
                                        "StaleGeneration",
                                        "Overflow",
                                        "DeviceUnavailable",
                                        "MicrophonePermissionDenied",
                                        "MicrophoneMetadataMissing",
                                        "Protocol",
                                        "NativeRuntimeUnavailable"};
  return names[static_cast<std::size_t>(reason)];
}

// "voice unavailable: " and the reason's name.
inline std::string unavailable_text(VoiceReason reason) {
  return "voice unavailable: " + std::string(display(reason));
}

}  // namespace rovedizi::voice_media
