#pragma once

// MCP elicitation forms ("mcpServer/elicitation/request"): a flat schema of fields turned into
// questions, or one accept-or-decline confirmation when it has no properties, and the user's
// answers turned back into typed content. Pure functions.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "harness/run_context.h"

namespace rovedizi::harness::codex {

struct ElicitationOptions {
  std::vector<std::string> values;
  std::vector<std::string> labels;
};
std::optional<ElicitationOptions> schema_to_options(const boost::json::value& schema);

enum class FieldKind { Text, Number, Boolean, Choice, MultiChoice };

struct ElicitationField {
  std::string name;
  std::string question_id;
  std::optional<boost::json::value> default_value;
  FieldKind kind = FieldKind::Text;
  bool integer = false;
  ElicitationOptions options;
  bool required = false;
};

struct ElicitationForm {
  std::vector<ElicitationField> fields;
  std::vector<UserInputQuestion> questions;
  bool confirmation = false;
};

// The form to ask, or none when it must be declined at once.
std::optional<ElicitationForm> read_elicitation(const boost::json::value& params);
boost::json::value elicitation_decline();
boost::json::value elicitation_result(const ElicitationForm& form,
                                      const std::optional<std::vector<UserInputAnswer>>& answers);

}  // namespace rovedizi::harness::codex
