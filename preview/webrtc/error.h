#pragma once

// The errors of the WebRTC stack: one closed set of cases, each with its fixed text.

#include <string_view>

namespace rovedizi::preview::webrtc {

enum class Error {
  NoEventHandler,  // "no event handler found"
  DriverStopped,   // "peer connection driver stopped before initialization"
  InvalidSdp,      // "invalid session description"
  NoDataSection,   // "session description has no data channel section"
  MissingIceCredentials,
  MissingFingerprint,
  UnsupportedFingerprint,
  WrongSignalingState,  // an offer or answer out of turn
  NoLocalDescription,
  IceAgentFailed,
  InvalidLocalAddress,
  PeerConnectionClosed,
  ChannelNotOpen,
  MessageTooLarge,
  SendFailed,
  TooManyChannels,
  InvalidLabel,
};

std::string_view message(Error error);

}  // namespace rovedizi::preview::webrtc
