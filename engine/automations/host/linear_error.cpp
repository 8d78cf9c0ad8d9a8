/*
 * Puts each LinearError into words, picking the sentence by its case and filling it from the one
 * field that case uses.
 */
#include "engine/automations/host/linear_error.h"

#include "util/http/status.h"

namespace rovedizi::automations::linear {

// The optional parts are tested before use, so an error built with of(), which leaves them empty,
// still gives a sentence with nothing in that place.
std::string to_string(const LinearError& error) {
  using Case = LinearError::Case;
  switch (error.which) {
    case Case::Unanswered:
      return "Linear didn't answer: " + (error.unanswered ? error.unanswered->message : "");
    case Case::Unreadable:
      return "Linear sent an unreadable reply: " +
             (error.unreadable ? error.unreadable->message : "");
    case Case::Said:
      return "Linear: " + error.detail;
    case Case::Status:
      return "Linear answered " + util::http::status_text(error.status);
    case Case::SignInRefused:
      return "Linear refused the sign-in (" + util::http::status_text(error.status) +
             "): " + error.detail;
    case Case::SignInTimedOut:
      return "The sign-in timed out. Try again.";
    case Case::NotConnected:
      return "Linear isn't connected";
    case Case::SignInExpired:
      return "Linear's sign-in expired. Connect Linear again.";
    case Case::RefreshFailed:
      // Calls itself for the wrapped error: a cause of Said with detail "denied" gives "Linear's
      // sign-in expired (Linear: denied). Connect Linear again."
      return "Linear's sign-in expired (" + (error.cause ? to_string(*error.cause) : "") +
             "). Connect Linear again.";
    case Case::UnknownIntegration:
      return "Unknown integration " + error.detail;
    case Case::KeyMissing:
      return "Paste a Linear API key";
    case Case::PortInUse:
      // Here `status` holds the callback port, so it is printed as a plain number.
      return "Port " + std::to_string(error.status) + " for Linear's sign-in is in use (" +
             (error.listener ? util::http::to_string(*error.listener) : std::string()) +
             "). Use an API key instead.";
    case Case::ShuttingDown:
      return "Rovedizi is shutting down";
    case Case::StoreFailed:
      return error.fault ? to_string(*error.fault) : error.detail;
  }
  // Reached only if `which` holds no listed value.
  return "Linear failed";
}

}  // namespace rovedizi::automations::linear
