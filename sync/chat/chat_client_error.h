// The chat sync client's error: the chat room client and its HTTP transport fail with one of
// seven kinds, each shown with its own prefix.
#pragma once

#include <string>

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
  std::string text;  // unused for ShutDown

  static ChatClientError web_socket(std::string text) { return {Kind::WebSocket, std::move(text)}; }
  static ChatClientError protocol(std::string text) { return {Kind::Protocol, std::move(text)}; }
  static ChatClientError join_refused(std::string text) {
    return {Kind::JoinRefused, std::move(text)};
  }
  static ChatClientError document(std::string text) { return {Kind::Document, std::move(text)}; }
  static ChatClientError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
  static ChatClientError temporarily_unavailable(std::string text) {
    return {Kind::TemporarilyUnavailable, std::move(text)};
  }
  static ChatClientError shut_down() { return {Kind::ShutDown, {}}; }

  // "websocket: ", "protocol: ", "join refused: ", "crdt document: ", "auth: " or
  // "temporarily unavailable: " followed by the text; "client is shut down".
  std::string display() const {
    switch (kind) {
      case Kind::WebSocket:
        return "websocket: " + text;
      case Kind::Protocol:
        return "protocol: " + text;
      case Kind::JoinRefused:
        return "join refused: " + text;
      case Kind::Document:
        return "crdt document: " + text;
      case Kind::Auth:
        return "auth: " + text;
      case Kind::TemporarilyUnavailable:
        return "temporarily unavailable: " + text;
      case Kind::ShutDown:
        return "client is shut down";
    }
    return text;
  }

  bool operator==(const ChatClientError&) const = default;
};

}  // namespace rovedizi::sync
