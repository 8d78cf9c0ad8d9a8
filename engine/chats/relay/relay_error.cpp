/*
 * Turns a relay failure into its log or reply text and sorts failures into final and retryable for
 * attachments. Both functions switch on `which` alone; `subject` and `cause` only fill in the
 * text, so a cause of the wrong type never changes the outcome.
 */
#include "engine/chats/relay/relay_error.h"

namespace rovedizi::relay {

std::string to_string(const RelayError& error) {
  using Case = RelayError::Case;
  switch (error.which) {
    case Case::PeersNotWired:
      return "peer links not wired";
    case Case::UploadsNotWired:
      return "uploads not wired";
    case Case::PeerLink:
      if (const auto* link = std::get_if<dochost::PeerLinkError>(&error.cause)) {
        return "peer link: " + to_string(*link);
      }
      // Without a link error in `cause`, the text of a default-constructed one stands in, where
      // std::get would throw.
      return "peer link: " + to_string(dochost::PeerLinkError{});
    case Case::NotStaged:
      return "staged attachment missing: " + error.subject + ": not in the upload cache";
    case Case::StagedUnread: {
      const auto* io = std::get_if<std::error_code>(&error.cause);
      // With no error code held, the text ends after the subject: "u1/a.png" gives "staged
      // attachment missing: u1/a.png: ".
      return "staged attachment missing: " + error.subject + ": " + (io ? io->message() : "");
    }
    case Case::ChunkTimedOut:
      return "chunk push timed out; peer link suspect";
    case Case::ChunkRefused:
      return "host refused chunk: " + error.subject;
    case Case::ChunkFailed:
      return "chunk push failed: " + error.subject;
    case Case::CommitTimedOut:
      return "commit timed out; peer link suspect";
    case Case::CommitRefused:
      return "host refused commit: " + error.subject;
    case Case::CommitFailed:
      return "commit failed: " + error.subject;
    case Case::NoRelaySupport:
      return "host does not support relay delivery (version gate)";
    case Case::CallTimedOut:
      return "relay call timed out; peer link suspect";
    case Case::CallRefused:
      return "host refused: " + error.subject;
    case Case::CallFailed:
      return "relay call failed: " + error.subject;
  }
  // Reached only by a value outside the enumerators, since each case above returns.
  return "relay delivery failed";
}

bool gives_up_attachments(const RelayError& error) {
  using Case = RelayError::Case;
  switch (error.which) {
    case Case::PeersNotWired:
    case Case::UploadsNotWired:
    case Case::NotStaged:
    case Case::StagedUnread:
    case Case::ChunkRefused:
    case Case::CommitRefused:
      return true;
    // Timeouts, lost calls, PeerLink and NoRelaySupport land here, as does any enumerator added
    // without its own label.
    default:
      return false;
  }
}

}  // namespace rovedizi::relay
