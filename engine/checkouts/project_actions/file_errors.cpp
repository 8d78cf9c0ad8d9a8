/*
 * Errors from two kinds of file are turned into message text here. A project file error gets a
 * fixed prefix, and its JSON reader cases go through `reader_text`, which adds the position where
 * one is known. Store file errors get a bare message without prefix or position.
 */
#include "engine/checkouts/project_actions/file_errors.h"

namespace rovedizi::project_actions {

namespace {

std::string position_text(const TextPosition& at) {
  if (at.line == 0) return {};
  return " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
}

std::string reader_text(const ProjectFileError& error) {
  using Case = ProjectFileError::Case;
  switch (error.what) {
    case Case::NotRecord:
      return "invalid type: expected " + error.subject + position_text(error.at);
    case Case::UnknownField:
      return "unknown field `" + error.subject + "`, expected " + error.expected +
             position_text(error.at);
    case Case::MissingField:
      return "missing field `" + error.subject + "`" + position_text(error.at);
    case Case::NotSequence:
      return "invalid type: expected a sequence" + position_text(error.at);
    case Case::WrongType:
      return "invalid type for `" + error.subject + "`: expected " + error.expected +
             position_text(error.at);
    case Case::UnknownIcon:
      return "unknown variant for `icon`, expected " + error.expected + position_text(error.at);
    // Of the cases from here on, `to_string` passes in just Syntax, whose message comes from the
    // parser. Listing the others and leaving out a default lets the compiler warn when a new case
    // is not handled.
    case Case::Syntax:
    case Case::Unreadable:
    case Case::NotRegular:
    case Case::TooLarge:
    case Case::TooManyActions:
    case Case::InvalidAction:
      break;
  }
  return error.syntax.message;
}

}  // namespace

ProjectFileError ProjectFileError::of(Case what, std::string subject, std::string expected,
                                      TextPosition at) {
  // The members not set here keep their defaults; Syntax, Unreadable and InvalidAction take their
  // text from such members, so their creator has to fill them in.
  ProjectFileError made;
  made.what = what;
  made.subject = std::move(subject);
  made.expected = std::move(expected);
  made.at = at;
  return made;
}

std::string to_string(const ProjectFileError& error) {
  using Case = ProjectFileError::Case;
  std::string detail;
  switch (error.what) {
    case Case::Unreadable:
      detail = "could not read file: " + error.error.message();
      break;
    case Case::NotRegular:
      detail = "could not read file: expected a regular file";
      break;
    case Case::TooLarge:
      // The limits in this text and the next case are written out, so a changed limit needs a
      // change here too.
      detail = "file exceeds the 262144 byte limit";
      break;
    case Case::TooManyActions:
      detail = "file contains more than 50 actions";
      break;
    case Case::InvalidAction:
      // Without a refusal the detail is empty and the message ends after the prefix.
      detail = error.refusal ? engine::to_string(*error.refusal) : std::string();
      break;
    case Case::Syntax:
    case Case::NotRecord:
    case Case::UnknownField:
    case Case::MissingField:
    case Case::NotSequence:
    case Case::WrongType:
    case Case::UnknownIcon:
      detail = "invalid JSON: " + reader_text(error);
      break;
  }
  return "Invalid rovedizi.json: " + detail;
}

StoreFileError StoreFileError::of(Case what, std::string subject) {
  StoreFileError made;
  made.what = what;
  made.subject = std::move(subject);
  return made;
}

std::string to_string(const StoreFileError& error) {
  using Case = StoreFileError::Case;
  switch (error.what) {
    case Case::Syntax:
      return error.syntax.message;
    case Case::NotRecord:
      return "invalid type: expected " + error.subject;
    case Case::MissingField:
      return "missing field `" + error.subject + "`";
    case Case::WrongType:
      return "invalid type for `" + error.subject + "`";
    case Case::UnsupportedVersion:
      return "unsupported version";
    case Case::InvalidAction:
      return "invalid ProjectAction";
    // Leaves the switch for the return below it, which also gives the function a result for a
    // value outside the enumeration.
    case Case::UnknownIcon:
      break;
  }
  return "unknown icon";
}

}  // namespace rovedizi::project_actions
