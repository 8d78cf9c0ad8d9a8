#pragma once

// `MethodError`: why an automation method refused a call or could not finish it. A refusal is
// the user's sentence alone ("Automation not found"); a definition the checks refuse shows their
// sentence; a failure of the run store or a file shows what failed.

#include <string>

namespace rovedizi::automations {

struct MethodError {
  enum class Case {
    AutomationNotFound,
    RunNotFound,
    FullAccessUnconfirmed,
    TooManyAutomations,
    RunIdRequired,
    ConcurrencyOutOfRange,
    ChatIsNoRun,
    IdRequired,
    MemoryOff,
    MemoryTooLarge,
    ProjectNotFound,
    AutomationOrIdRequired,
    TooManyPending,
    ChangeNotPending,
    RunFinished,
    ReportOutsideRun,
    OutcomeUnknown,
    RescheduleOutsideRun,
    RescheduleNotAllowed,
    RescheduleOutOfRange,
    ChatIsNoRunningRun,
    Stopping,
    Invalid,            // the definition checks' sentence, in `detail`
    InvalidDefinition,  // the definition reader's text, in `detail`
    Failed,             // the store's or the file's failure, in `detail`
  };
  Case which;
  std::string detail;

  static MethodError refused(Case which) { return {which, {}}; }
  static MethodError invalid(std::string sentence) { return {Case::Invalid, std::move(sentence)}; }
  static MethodError failed(std::string what) { return {Case::Failed, std::move(what)}; }
};

std::string to_string(const MethodError& error);

}  // namespace rovedizi::automations
