#pragma once

// `RecordError`: why an automation record (a definition, the definitions file, a run, a run's
// payload) does not read. `subject` is what the input showed (the key, the value as described,
// the word, the length) and `expected` what the reader wanted there; text that is not JSON keeps
// the JSON reader's error. The texts are written in one place.

#include <string>

#include "util/json_read.h"

namespace rovedizi::automations {

struct RecordError {
  enum class Case {
    MissingField,    // the key, in `subject`
    DuplicateField,  // the key, in `subject`
    InvalidType,     // the value as described, in `subject`
    InvalidValue,    // the value as described, in `subject`
    InvalidLength,   // the length, in `subject`
    UnknownVariant,  // the word, in `subject`
    NoVariant,       // the untagged enum's name, in `subject`
    BadInstant,      // a text that is no RFC 3339 instant
    Syntax,          // not JSON; the reader's error in `syntax`
  };
  Case which = Case::Syntax;
  std::string subject;
  std::string expected;
  util::JsonReadError syntax = {};  // Syntax

  static RecordError of(Case which, std::string subject = {}, std::string expected = {}) {
    return {which, std::move(subject), std::move(expected)};
  }
  static RecordError not_json(util::JsonReadError error) {
    return {Case::Syntax, {}, {}, std::move(error)};
  }
};

// "missing field `k`", "duplicate field `k`", "invalid type: <found>, expected <what>", "invalid
// value: ...", "invalid length <n>, expected <what>", "unknown variant `w`, expected <words>",
// "data did not match any variant of untagged enum <name>", "input contains invalid
// characters", or the JSON reader's text.
std::string to_string(const RecordError& error);

}  // namespace rovedizi::automations
