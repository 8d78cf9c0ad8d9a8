#pragma once

// Why a project's `rovedizi.json` offers no actions (`ProjectFileError`) and why the engine's
// store `project-actions.json` was not used (`StoreFileError`): each a case with its fixed text;
// the key, the record or the position a case names travels in its fields, and the lower part's
// error (the JSON reader's, the operating system's, the action's refusal) is kept whole. Pure.

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>

#include "engine/error/engine_error.h"
#include "util/json_read.h"

namespace rovedizi::project_actions {

// Where in the file's text a key first stands: 1-based line, and the column just after the key.
// Line 0 is no position.
struct TextPosition {
  std::size_t line = 0;
  std::size_t column = 0;
  bool operator==(const TextPosition&) const = default;
};

struct ProjectFileError {
  enum class Case {
    Unreadable,      // "could not read file: <os error>"
    NotRegular,      // "could not read file: expected a regular file"
    TooLarge,        // "file exceeds the 262144 byte limit"
    TooManyActions,  // "file contains more than 50 actions"
    InvalidAction,   // an action's refusal, with its own text (`refusal`)
    // The strict reader's faults, each "invalid JSON: " and:
    Syntax,        // the parser's reason (`syntax`)
    NotRecord,     // "invalid type: expected <subject>" (struct ProjectFile, struct
                   // ProjectFileAction) and the position after the value
    UnknownField,  // "unknown field `<subject>`, expected <expected>" and the position
    MissingField,  // "missing field `<subject>`" and the position after its object
    NotSequence,   // "invalid type: expected a sequence" and the position of `actions`
    WrongType,     // "invalid type for `<subject>`: expected <expected>" and the position
    UnknownIcon,   // "unknown variant for `icon`, expected <expected>" and the position
  };
  Case what = Case::Syntax;
  std::string subject;
  std::string expected;  // what the reader wanted, as the text shows it
  TextPosition at;
  std::error_code error;                       // Unreadable
  util::JsonReadError syntax;                  // Syntax
  std::optional<engine::EngineError> refusal;  // InvalidAction

  static ProjectFileError of(Case what, std::string subject = {}, std::string expected = {},
                             TextPosition at = {});
};

// "Invalid rovedizi.json: " and the case's text; a position reads " at line L column C".
std::string to_string(const ProjectFileError& error);

struct StoreFileError {
  enum class Case {
    Syntax,              // the parser's reason (`syntax`)
    NotRecord,           // "invalid type: expected <subject>"
    MissingField,        // "missing field `<subject>`"
    WrongType,           // "invalid type for `<subject>`"
    UnsupportedVersion,  // "unsupported version"; `subject` is the version as written
    InvalidAction,       // "invalid ProjectAction"
    UnknownIcon,         // "unknown icon"
  };
  Case what = Case::Syntax;
  std::string subject;
  util::JsonReadError syntax;  // Syntax

  static StoreFileError of(Case what, std::string subject = {});
};

std::string to_string(const StoreFileError& error);

}  // namespace rovedizi::project_actions
