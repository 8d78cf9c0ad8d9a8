#pragma once

// `SessionError`: why the sessions engine does not start or reach a chat's session. Each case has
// one fixed text (`to_string`); a prompt refused for another family's skill shows the refusal
// the invocation rules wrote.

#include <optional>
#include <string>

#include "proto/invocation_text.h"

namespace rovedizi::sessions {

struct SessionError {
  enum class Case {
    NoDocHost,                // the engine runs without a document host
    TurnAlreadyStarting,      // another start of the chat's turn is under way
    ImageGone,                // a resent message's image is no longer on disk
    IncompatibleLiveRuntime,  // the chat's live session is of a family voice cannot share
    VoiceNotStarted,          // the session started without its voice link
    ForeignSkill,             // the prompt invokes a skill of another family; see `skill`
    NoRunToResume,            // a usage-limit resend finds no run settings for the chat
    ParkedRuntimeStays,       // the session parked on the chat does not stop for a resend
  };
  Case which;
  std::optional<proto::invocation::NativeSkillRefusal> skill;
};

std::string to_string(const SessionError& error);

}  // namespace rovedizi::sessions
