#pragma once

// The failure of a run-journal operation: the file system or the JSON of a journal line.

#include <string>
#include <system_error>
#include <variant>

namespace rovedizi::engine::journal {

struct JournalError {
  struct Io {
    std::error_code error;
    bool operator==(const Io&) const = default;
  };
  // The JSON reader's or writer's message.
  struct Json {
    std::string message;
    bool operator==(const Json&) const = default;
  };

  std::variant<Io, Json> value;

  static JournalError io(std::error_code error) { return {Io{error}}; }
  static JournalError json(std::string message) { return {Json{std::move(message)}}; }

  bool operator==(const JournalError&) const = default;
};

// "io: " or "json: " followed by the inner error's text.
inline std::string to_string(const JournalError& error) {
  if (const auto* io = std::get_if<JournalError::Io>(&error.value)) {
    return "io: " + io->error.message();
  }
  return "json: " + std::get<JournalError::Json>(error.value).message;
}

}  // namespace rovedizi::engine::journal
