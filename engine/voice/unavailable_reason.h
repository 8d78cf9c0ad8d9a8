/*
 * Names the reasons for refusing a voice step and turns each into its text at compile time or run
 * time, by using the case's number as an index into a table of names.
 */
#pragma once

// Why a voice step was refused. The display form is the case name.

#include <cstdint>
#include <string_view>

namespace rovedizi::voice {

// Values run from 0 without gaps, which display relies on. A new case needs its name at the same
// position in the table there.
enum class VoiceUnavailableReason : std::uint8_t {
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

// Takes only declared cases: a number cast from outside 0 to 17 would index past the table.
constexpr std::string_view display(VoiceUnavailableReason reason) {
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
  // Busy is 9 and gives names[9], "Busy". The view points at a string literal, so it stays valid
  // after the call.
  return names[static_cast<std::size_t>(reason)];
}

}  // namespace rovedizi::voice
