#pragma once

// `ChatRowError`: why a chat's row could not be made sure of before a run: the stored row does
// not read as a chat. Shown as the reading error's text.

#include <string>

#include "util/json_error.h"

namespace rovedizi::registry {

struct ChatRowError {
  util::JsonError unreadable;
};

inline std::string to_string(const ChatRowError& error) {
  return error.unreadable.message;
}

}  // namespace rovedizi::registry
