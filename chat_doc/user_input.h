#pragma once

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "util/json_error.h"

namespace rovedizi::chat_doc {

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

  static boost::json::value serialize(const UserInputQuestion& q);
  static std::expected<UserInputQuestion, util::JsonError> deserialize(const boost::json::value& v);
};

// The user's answer to one question.
struct UserInputAnswer {
  std::string question_id;
  std::vector<std::string> labels;

  bool operator==(const UserInputAnswer&) const = default;

  static boost::json::value serialize(const UserInputAnswer& a);
  static std::expected<UserInputAnswer, util::JsonError> deserialize(const boost::json::value& v);
};

// Lists travel as JSON arrays in element order; one bad element fails the whole list.
boost::json::value write_questions(std::span<const UserInputQuestion> questions);
std::expected<std::vector<UserInputQuestion>, util::JsonError> read_questions(
    const boost::json::value& v);
boost::json::value write_answers(std::span<const UserInputAnswer> answers);
std::expected<std::vector<UserInputAnswer>, util::JsonError> read_answers(
    const boost::json::value& v);

}  // namespace rovedizi::chat_doc
