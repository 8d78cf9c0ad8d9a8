#pragma once

// `CallRefusal`: why a chat call of the document host is refused before it does anything: the
// chat is hosted by another device, the engine is stopping, the queued message is gated, or
// what the call needs is not there yet. Each case has one fixed text (`to_string`) and one kind
// it is answered as (`refusal_error`, which keeps the value whole). Pure and thread-safe.

#include <string>

#include "engine/error/engine_error.h"

namespace rovedizi::dochost {

struct CallRefusal {
  enum class Case {
    NotHostedHere,         // refused: "device <device> does not host chat <chat>"
    ShuttingDown,          // unavailable: "engine shutting down"
    MessageBlocked,        // busy: "queued message is blocked for editing or review"
    AttachmentsMidTurn,    // refused: "messages with attachments cannot be steered mid-turn"
    AttachmentsNotLanded,  // busy: "attachments not landed yet"
    ExecutorUnavailable,   // unavailable: "executor unavailable"
    AgentAnswer,           // refused: why the agent's answer is refused (`detail`)
  };
  Case which = Case::NotHostedHere;
  std::string device_id;  // NotHostedHere
  std::string chat_id;    // NotHostedHere
  std::string detail;     // AgentAnswer: the refusal's sentence

  static CallRefusal of(Case which) { return {which, {}, {}, {}}; }
};

std::string to_string(const CallRefusal& refusal);

// The refusal as the call's error, answered with its case's kind.
engine::EngineError refusal_error(CallRefusal refusal);

}  // namespace rovedizi::dochost
