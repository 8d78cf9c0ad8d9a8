#include "engine/chats/journal/journal_errors.h"

#include <cerrno>

namespace rovedizi::run_journal {

std::string to_string(const LineError& error) {
  using Case = LineError::Case;
  switch (error.which) {
    case Case::Json:
      if (const auto* json = std::get_if<util::JsonReadError>(&error.cause)) return json->message;
      return "invalid JSON";
    case Case::NotAnObject:
      return "invalid type: expected a journal line object";
    case Case::Repeated:
      if (const auto* key = std::get_if<std::string>(&error.cause))
        return "duplicate field `" + *key + "`";
      return "duplicate field";
    case Case::NoSeq:
      return "missing field `seq`";
    case Case::SeqNotUnsigned:
      return "invalid type for `seq`: expected an unsigned integer";
    case Case::NoEvent:
      return "missing field `event`";
    case Case::EventNotObject:
      return "invalid type for `event`: expected object";
    case Case::Event:
      if (const auto* event = std::get_if<harness::EventReadError>(&error.cause))
        return harness::to_string(*event);
      return "invalid agent event";
    case Case::ToolCall:
      if (const auto* call = std::get_if<util::JsonError>(&error.cause))
        return "call: " + call->message;
      return "call: invalid tool call";
  }
  return "invalid journal line";
}

AppendError AppendError::of_errno(Case which) {
  return {which, std::error_code(errno, std::generic_category())};
}

namespace {

std::string cause_text(const AppendError::Cause& cause) {
  if (const auto* io = std::get_if<std::error_code>(&cause)) return io->message();
  if (const auto* read = std::get_if<engine::journal::JournalError>(&cause)) {
    return engine::journal::to_string(*read);
  }
  return {};
}

}  // namespace

std::string to_string(const AppendError& error) {
  using Case = AppendError::Case;
  switch (error.which) {
    case Case::OpenJournal:
      return "open journal: " + cause_text(error.cause);
    case Case::StatJournal:
      return "stat journal: " + cause_text(error.cause);
    case Case::ReadTail:
      return "read journal tail: " + cause_text(error.cause);
    case Case::TailShrank:
      return "read journal tail: file shrank";
    case Case::ReadNewest:
      return cause_text(error.cause);
    case Case::OpenForAppending:
      return "open journal for appending: " + cause_text(error.cause);
    case Case::WriteLine:
      return "write journal line: " + cause_text(error.cause);
  }
  return "journal append failed";
}

}  // namespace rovedizi::run_journal
