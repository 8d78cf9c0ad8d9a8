#pragma once

// The second-generation event vocabulary ({type, data}: executions, steps, text and reasoning
// streams, tool calls, forms) translated into first-generation events ({type, properties}), so
// that one handler serves both generations. Pure; the two maps belong to the event stream.

#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace rovedizi::harness::opencode {

struct V2Maps {
  // (session, assistant message, tool id) to the tool's name, while the tool runs.
  std::map<std::tuple<std::string, std::string, std::string>, std::string> open_tools;
  // Session to (provider, model) of its latest step.
  std::map<std::string, std::pair<std::string, std::string>> session_models;
};

std::vector<boost::json::object> handle_v2_event(const boost::json::value& event, V2Maps& maps);

// A second-generation form of kind "question" as a "question.asked" event; none otherwise.
std::optional<boost::json::object> form_to_question_event(const boost::json::value& form);

}  // namespace rovedizi::harness::opencode
