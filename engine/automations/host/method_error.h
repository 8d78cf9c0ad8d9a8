#pragma once

// `MethodError`: why an automation method refused a call or could not finish it. A refusal is
// the user's sentence alone ("Automation not found"); a definition the checks refuse shows their
// sentence; a failure of the store shows its StoreFault's text.

#include <optional>
#include <string>

#include "engine/automations/host/store_fault.h"
#include "engine/automations/validation.h"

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
    Invalid,            // the definition checks' refusal, in `refusal`
    InvalidDefinition,  // the definition reader's error, in `record`
    Failed,             // the store's failure, in `fault`
  };
  Case which;
  std::string detail;
  std::optional<StoreFault> fault;
  std::optional<ValidationError> refusal;
  std::optional<RecordError> record;

  static MethodError refused(Case which) { return {which, {}, {}, {}, {}}; }
  static MethodError invalid(ValidationError refusal) {
    return {Case::Invalid, {}, {}, std::move(refusal), {}};
  }
  static MethodError invalid_definition(RecordError error) {
    return {Case::InvalidDefinition, {}, {}, {}, std::move(error)};
  }
  static MethodError failed(StoreFault fault) {
    return {Case::Failed, {}, std::move(fault), {}, {}};
  }
};

std::string to_string(const MethodError& error);

}  // namespace rovedizi::automations
