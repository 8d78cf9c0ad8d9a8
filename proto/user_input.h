#pragma once

// The questions an agent asks the user in the middle of a turn and the user's answers. Adapters
// build them, the session runs carry them, and the chat document stores them as they are.

#include <optional>
#include <string>
#include <vector>

namespace rovedizi::proto {

// Extra text for one offered option.
struct UserInputOptionDetail {
  std::optional<std::string> description;
  std::optional<std::string> preview;

  bool operator==(const UserInputOptionDetail&) const = default;
};

// One question an agent asks the user.
struct UserInputQuestion {
  std::string id;
  std::string header;
  std::string question;
  std::vector<std::string> options;
  bool multi_select = false;
  std::optional<std::string> prefill;
  bool multiline = false;
  std::vector<UserInputOptionDetail> option_details;

  bool operator==(const UserInputQuestion&) const = default;
};

// The user's answer to one question.
struct UserInputAnswer {
  std::string question_id;
  std::vector<std::string> labels;

  bool operator==(const UserInputAnswer&) const = default;
};

}  // namespace rovedizi::proto
