#pragma once

#include <expected>
#include <span>
#include <vector>

#include <boost/json/value.hpp>

#include "proto/user_input.h"
#include "util/json_error.h"

namespace rovedizi::chat_doc {

using proto::UserInputAnswer;
using proto::UserInputOptionDetail;
using proto::UserInputQuestion;

// One question or answer as its JSON object.
boost::json::value write_question(const UserInputQuestion& q);
std::expected<UserInputQuestion, util::JsonError> read_question(const boost::json::value& v);
boost::json::value write_answer(const UserInputAnswer& a);
std::expected<UserInputAnswer, util::JsonError> read_answer(const boost::json::value& v);

// Lists travel as JSON arrays in element order; one bad element fails the whole list.
boost::json::value write_questions(std::span<const UserInputQuestion> questions);
std::expected<std::vector<UserInputQuestion>, util::JsonError> read_questions(
    const boost::json::value& v);
boost::json::value write_answers(std::span<const UserInputAnswer> answers);
std::expected<std::vector<UserInputAnswer>, util::JsonError> read_answers(
    const boost::json::value& v);

}  // namespace rovedizi::chat_doc
