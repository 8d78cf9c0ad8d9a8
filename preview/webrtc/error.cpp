/*
 * Gives each Error value one fixed English text, so that an error can be reported without building
 * a string.
 */
#include "preview/webrtc/error.h"

namespace rovedizi::preview::webrtc {

// The view points at a string literal, so it stays valid for the whole run. There is no default
// label: a compiler that warns about unhandled enumerators can then point here when a value is
// added to Error without its text.
std::string_view message(Error error) {
  switch (error) {
    case Error::NoEventHandler:
      return "no event handler found";
    case Error::DriverStopped:
      return "peer connection driver stopped before initialization";
    case Error::InvalidSdp:
      return "invalid session description";
    case Error::NoDataSection:
      return "session description has no data channel section";
    case Error::MissingIceCredentials:
      return "session description has no ICE credentials";
    case Error::MissingFingerprint:
      return "session description has no DTLS fingerprint";
    case Error::UnsupportedFingerprint:
      return "session description has no sha-256 DTLS fingerprint";
    case Error::WrongSignalingState:
      return "session description does not fit the signaling state";
    case Error::NoLocalDescription:
      return "no local session description";
    case Error::IceAgentFailed:
      return "ICE agent could not be created";
    case Error::InvalidLocalAddress:
      return "invalid local UDP address";
    case Error::PeerConnectionClosed:
      return "peer connection closed";
    case Error::ChannelNotOpen:
      return "data channel is not open";
    case Error::MessageTooLarge:
      return "data channel message too large";
    case Error::SendFailed:
      return "data channel send failed";
    case Error::TooManyChannels:
      return "no data channel stream id left";
    case Error::InvalidLabel:
      return "data channel label too long";
  }
  // Reached only by a value that is none of the enumerators, such as one made by a cast.
  return "unknown WebRTC error";
}

}  // namespace rovedizi::preview::webrtc
