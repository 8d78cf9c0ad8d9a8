/*
 * Turns a refusal into its text and into an engine error. Both functions switch over the case with
 * no default, so a compiler that checks enum switches points out a case added without an answer.
 */
#include "engine/chats/dochost/call_refusal.h"

namespace rovedizi::dochost {

std::string to_string(const CallRefusal& refusal) {
  using Case = CallRefusal::Case;
  switch (refusal.which) {
    case Case::NotHostedHere:
      return "device " + refusal.device_id + " does not host chat " + refusal.chat_id;
    case Case::ShuttingDown:
      return "engine shutting down";
    case Case::MessageBlocked:
      return "queued message is blocked for editing or review";
    case Case::AttachmentsMidTurn:
      return "messages with attachments cannot be steered mid-turn";
    case Case::AttachmentsNotLanded:
      return "attachments not landed yet";
    case Case::ExecutorUnavailable:
      return "executor unavailable";
    case Case::AgentAnswer:
      return refusal.detail;
  }
  // Reached only by a value outside the enum, as each case above returns.
  return "call refused";
}

engine::EngineError refusal_error(CallRefusal refusal) {
  using Case = CallRefusal::Case;
  using Kind = engine::EngineError::Call::Kind;
  Kind kind = Kind::Refused;
  switch (refusal.which) {
    case Case::NotHostedHere:
    case Case::AttachmentsMidTurn:
    case Case::AgentAnswer:
      kind = Kind::Refused;
      break;
    case Case::ShuttingDown:
    case Case::ExecutorUnavailable:
      kind = Kind::Unavailable;
      break;
    // Busy marks what may succeed on a later try: the message can be released and the files can
    // still arrive.
    case Case::MessageBlocked:
    case Case::AttachmentsNotLanded:
      kind = Kind::Busy;
      break;
  }
  return engine::EngineError::from(std::move(refusal), kind);
}

}  // namespace rovedizi::dochost
