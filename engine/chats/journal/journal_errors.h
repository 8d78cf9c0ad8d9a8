#pragma once

// The run journal's own failures: a line whose text does not read (`LineError`) and a line that
// could not be appended (`AppendError`). Each case has one fixed text (`to_string`); what a case
// names (the reader's message, the operating system's error, the reader's
// error) travels in its fields. Pure and thread-safe.

#include <string>
#include <system_error>
#include <variant>

#include "engine/error/journal_error.h"
#include "harness/agent_event.h"
#include "util/json_error.h"
#include "util/json_read.h"

namespace rovedizi::run_journal {

struct LineError {
  enum class Case {
    Json,            // not one JSON object by the line's rules: the reader's message
    NotAnObject,     // "invalid type: expected a journal line object"
    Repeated,        // "duplicate field `seq`" or "duplicate field `event`" (`cause`: the key)
    NoSeq,           // "missing field `seq`"
    SeqNotUnsigned,  // "invalid type for `seq`: expected an unsigned integer"
    NoEvent,         // "missing field `event`"
    EventNotObject,  // "invalid type for `event`: expected object"
    Event,           // the event does not read: the event reader's error (`cause`)
    // A tool call of the event (or of an event nested in it) is not one a chat document
    // accepts: "call: " and the document's tool-call reader's error (`cause`)
    ToolCall,
  };
  using Cause = std::variant<std::monostate, util::JsonReadError, harness::EventReadError,
                             util::JsonError, std::string>;

  Case which = Case::Json;
  Cause cause;  // Json: the JSON reader's error; Event: the event reader's; ToolCall: the
                // tool-call reader's; Repeated: the key

  static LineError of(Case which) { return {which, {}}; }
};

std::string to_string(const LineError& error);

struct AppendError {
  enum class Case {
    OpenJournal,       // "open journal: <os error>"
    StatJournal,       // "stat journal: <os error>"
    ReadTail,          // "read journal tail: <os error>"
    TailShrank,        // "read journal tail: file shrank"
    ReadNewest,        // the newest line could not be read back: the reader's error
    OpenForAppending,  // "open journal for appending: <os error>"
    WriteLine,         // "write journal line: <os error>"
  };
  using Cause = std::variant<std::monostate, std::error_code, engine::journal::JournalError>;

  Case which = Case::WriteLine;
  Cause cause;

  // The case with the operating system's error of the call that just failed (errno).
  static AppendError of_errno(Case which);
};

std::string to_string(const AppendError& error);

}  // namespace rovedizi::run_journal
