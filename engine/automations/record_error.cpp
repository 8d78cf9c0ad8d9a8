/*
 * Words a RecordError as one line of text, choosing the sentence by its case and filling in the
 * subject and expected texts as they stand.
 */
#include "engine/automations/record_error.h"

namespace rovedizi::automations {

std::string to_string(const RecordError& error) {
  using Case = RecordError::Case;
  // With no default label, compilers that check enum switches can point out a newly added case.
  // Syntax leaves the switch for the final return, which hands back the JSON reader's own message.
  switch (error.which) {
    case Case::MissingField:
      return "missing field `" + error.subject + "`";
    case Case::DuplicateField:
      return "duplicate field `" + error.subject + "`";
    case Case::InvalidType:
      return "invalid type: " + error.subject + ", expected " + error.expected;
    case Case::InvalidValue:
      return "invalid value: " + error.subject + ", expected " + error.expected;
    case Case::InvalidLength:
      return "invalid length " + error.subject + ", expected " + error.expected;
    case Case::UnknownVariant:
      return "unknown variant `" + error.subject + "`, expected " + error.expected;
    case Case::NoVariant:
      return "data did not match any variant of untagged enum " + error.subject;
    case Case::BadInstant:
      return "input contains invalid characters";
    case Case::Syntax:
      break;
  }
  return error.syntax.message;
}

}  // namespace rovedizi::automations
