// The self-updater's error: a message with the chain of causes below it, outer message first,
// and the lowest cause kept as the value it came as. People see the whole chain joined by ": ".
#pragma once

#include <string>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "util/http/types.h"
#include "util/json_read.h"
#include "util/kept_error.h"

namespace rovedizi::update {

struct UpdateError {
  // The lowest cause, kept whole below the chain: the system's error, the HTTP client's failure,
  // the JSON reader's error or another module's error value.
  using Cause = std::variant<std::monostate, std::error_code, util::http::Failure,
                             util::JsonReadError, util::KeptError>;

  std::vector<std::string> chain;  // outer message first; empty only when a cause is kept
  Cause cause = {};

  explicit UpdateError(std::string message) { chain.push_back(std::move(message)); }
  UpdateError(std::string message, std::string cause) {
    chain.push_back(std::move(message));
    chain.push_back(std::move(cause));
  }
  // `message` that the system's error, the HTTP client's failure, the JSON reader's error or
  // another module's error caused.
  UpdateError(std::string message, Cause lower) : cause(std::move(lower)) {
    chain.push_back(std::move(message));
  }
  // The system's error alone.
  explicit UpdateError(std::error_code code) : cause(code) {}
  // Another module's error alone.
  explicit UpdateError(util::KeptError lower) : cause(std::move(lower)) {}

  // This error as the cause of a new outer message.
  UpdateError wrapped(std::string outer) const {
    UpdateError out(std::move(outer));
    out.chain.insert(out.chain.end(), chain.begin(), chain.end());
    out.cause = cause;
    return out;
  }
  // The outer message: the chain's first, else the cause's text.
  std::string message() const { return chain.empty() ? cause_text() : chain.front(); }
  // The chain then the cause, joined by ": ".
  std::string text() const {
    std::string out;
    for (const auto& part : chain) {
      if (!out.empty()) out += ": ";
      out += part;
    }
    if (!std::holds_alternative<std::monostate>(cause)) {
      if (!out.empty()) out += ": ";
      out += cause_text();
    }
    return out;
  }

 private:
  std::string cause_text() const {
    if (const auto* code = std::get_if<std::error_code>(&cause)) return code->message();
    if (const auto* failure = std::get_if<util::http::Failure>(&cause)) return failure->message;
    if (const auto* json = std::get_if<util::JsonReadError>(&cause)) return json->message;
    if (const auto* kept = std::get_if<util::KeptError>(&cause)) return kept->display();
    return {};
  }
};

// The text an update error is shown by: its chain, outer message first.
inline std::string to_string(const UpdateError& error) {
  return error.text();
}

}  // namespace rovedizi::update
