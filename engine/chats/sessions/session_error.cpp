/*
 * Turns a session failure into its text, which is fixed for each case except a refused skill.
 */
#include "engine/chats/sessions/session_error.h"

namespace rovedizi::sessions {

std::string to_string(const SessionError& error) {
  using Case = SessionError::Case;
  switch (error.which) {
    case Case::NoDocHost:
      return "doc host not wired into sessions engine";
    case Case::TurnAlreadyStarting:
      return "a turn of this chat is already starting";
    case Case::ImageGone:
      return "An image this message went with is gone";
    case Case::IncompatibleLiveRuntime:
      return "incompatible live runtime";
    case Case::VoiceNotStarted:
      return "voice session not started";
    case Case::NoRunToResume:
      return "This chat has no run to resume";
    case Case::ParkedRuntimeStays:
      return "The runtime parked on this chat won't stop";
    case Case::ForeignSkill:
      // The refusal is optional, so an error made without one falls back to a plain text.
      return error.skill ? error.skill->message : std::string("skill refused");
  }
  // Each case above returns, so only a value outside the enumerators gets here.
  return "session failure";
}

}  // namespace rovedizi::sessions
