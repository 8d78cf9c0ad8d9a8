// The chat sync client's error: the chat room client and its HTTP transport fail with one of
// seven kinds, each shown with its own prefix. After the prefix stands either the client's own
// words or the error of the part that failed under it (the token source, the HTTP transport),
// kept whole as that part's value: a caller that must tell such failures apart asks the cause
// for its value instead of reading its text. `to_string` writes every text.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "sync/budget/admission_refused.h"
#include "util/kept_error.h"

namespace rovedizi::sync {

struct ChatClientError {
  enum class Kind {
    WebSocket,
    Protocol,
    JoinRefused,
    Document,
    Auth,
    TemporarilyUnavailable,
    ShutDown
  };
  Kind kind = Kind::Protocol;
  std::string text;                      // the client's own words, when there is no cause
  std::optional<util::KeptError> cause;  // the lower part's error, when it is the reason

  static ChatClientError web_socket(std::string text) {
    return {Kind::WebSocket, std::move(text), std::nullopt};
  }
  static ChatClientError protocol(std::string text) {
    return {Kind::Protocol, std::move(text), std::nullopt};
  }
  static ChatClientError join_refused(std::string text) {
    return {Kind::JoinRefused, std::move(text), std::nullopt};
  }
  static ChatClientError document(std::string text) {
    return {Kind::Document, std::move(text), std::nullopt};
  }
  static ChatClientError auth(std::string text) {
    return {Kind::Auth, std::move(text), std::nullopt};
  }
  static ChatClientError temporarily_unavailable(std::string text) {
    return {Kind::TemporarilyUnavailable, std::move(text), std::nullopt};
  }
  static ChatClientError shut_down() { return {Kind::ShutDown, {}, std::nullopt}; }
  // The sync budget refused the admission: temporarily unavailable, in the budget's words.
  static ChatClientError not_admitted(const budget::AdmissionRefused& refused) {
    return temporarily_unavailable(budget::to_string(refused));
  }
  // A failure of `kind` whose reason is a lower part's error, shown by its own type after the
  // kind's prefix.
  static ChatClientError of(Kind kind, util::KeptError cause) {
    return {kind, {}, std::move(cause)};
  }

  // The text after the kind's prefix: the cause's own text, or the client's words; empty for
  // ShutDown.
  std::string detail() const { return cause ? cause->display() : text; }
  // to_string(*this).
  std::string display() const;
};

// "websocket: ", "protocol: ", "join refused: ", "crdt document: ", "auth: " or
// "temporarily unavailable: " followed by the detail; "client is shut down".
inline std::string to_string(const ChatClientError& error) {
  using Kind = ChatClientError::Kind;
  switch (error.kind) {
    case Kind::WebSocket:
      return "websocket: " + error.detail();
    case Kind::Protocol:
      return "protocol: " + error.detail();
    case Kind::JoinRefused:
      return "join refused: " + error.detail();
    case Kind::Document:
      return "crdt document: " + error.detail();
    case Kind::Auth:
      return "auth: " + error.detail();
    case Kind::TemporarilyUnavailable:
      return "temporarily unavailable: " + error.detail();
    case Kind::ShutDown:
      return "client is shut down";
  }
  return error.detail();
}

inline std::string ChatClientError::display() const {
  return to_string(*this);
}

}  // namespace rovedizi::sync
