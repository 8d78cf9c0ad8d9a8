/*
 * Turns a MethodError into the one sentence shown to the user. Plain refusals map straight from
 * their case to fixed text, while the three cases that wrap another layer's error pass on that
 * error's own text. The optional members are tested before use, so an error built by hand with
 * only `detail` still yields its text.
 */
#include "engine/automations/host/method_error.h"

namespace rovedizi::automations {

std::string to_string(const MethodError& error) {
  using Case = MethodError::Case;
  switch (error.which) {
    case Case::AutomationNotFound:
      return "Automation not found";
    case Case::RunNotFound:
      return "Run not found";
    case Case::FullAccessUnconfirmed:
      return "Full access needs a second confirmation: the agent can change anything on this "
             "computer.";
    case Case::TooManyAutomations:
      // This number is written out by hand and must match the bound in save_blocking; the same
      // goes for the other limits named in these sentences.
      return "A device can have at most 100 automations";
    case Case::RunIdRequired:
      return "runId is required";
    case Case::ConcurrencyOutOfRange:
      return "Run between 1 and 10 automations at once";
    case Case::ChatIsNoRun:
      return "This chat is not an automation run";
    case Case::IdRequired:
      return "id is required";
    case Case::MemoryOff:
      return "Memory is off for this automation";
    case Case::MemoryTooLarge:
      // 16 KiB is the 16384 bytes that set_automation_memory compares against.
      return "Memory holds at most 16 KiB; summarize older notes";
    case Case::ProjectNotFound:
      return "Project not found on this device";
    case Case::AutomationOrIdRequired:
      return "automation or automationId is required";
    case Case::TooManyPending:
      return "Too many changes are waiting for approval";
    case Case::ChangeNotPending:
      return "That change is no longer pending";
    case Case::RunFinished:
      return "The run already finished";
    case Case::ReportOutsideRun:
      return "report_result is only for automation runs";
    case Case::OutcomeUnknown:
      return "status must be done, blocked, failed or no_action";
    case Case::RescheduleOutsideRun:
      return "Only a running automation can move its next run";
    case Case::RescheduleNotAllowed:
      return "This automation doesn't allow runs to reschedule it";
    case Case::RescheduleOutOfRange:
      return "Pick a time within the next 31 days";
    case Case::ChatIsNoRunningRun:
      return "This chat is not a running automation";
    case Case::Stopping:
      return "the engine is stopping";
    case Case::Invalid:
      return error.refusal ? to_string(*error.refusal) : error.detail;
    case Case::Failed:
      return error.fault ? to_string(*error.fault) : "automation store failed";
    // The only wrapped error that gets a prefix; the parentheses make it apply to both branches.
    case Case::InvalidDefinition:
      return "invalid automation: " + (error.record ? to_string(*error.record) : error.detail);
  }
  // Reached only when `which` holds a value outside the enumerators, as the switch has no default.
  return error.detail;
}

}  // namespace rovedizi::automations
