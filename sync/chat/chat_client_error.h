// The chat sync client's error. Only the sign-in case exists so far: the chat sync requests
// need an edge access token and fail with it when there is none.
#pragma once

#include <string>

namespace rovedizi::sync {

struct ChatClientError {
  enum class Kind { Auth };
  Kind kind = Kind::Auth;
  std::string text;

  static ChatClientError auth(std::string text) { return {Kind::Auth, std::move(text)}; }
  // "auth: " followed by the text.
  std::string display() const { return "auth: " + text; }

  bool operator==(const ChatClientError&) const = default;
};

}  // namespace rovedizi::sync
