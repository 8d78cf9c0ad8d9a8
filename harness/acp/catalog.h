#pragma once

// An ACP session's model advertisement (a "model" config option or a `models` list) read into
// catalog models, and a run's settings turned back into the config option values to send.
// Pure data work.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>

#include "harness/model.h"

namespace rovedizi::harness::acp {

// The ASCII letters and digits of `text`, lower-cased.
std::string normalize_token(std::string_view text);
std::optional<ReasoningEffort> parse_reasoning_word(std::string_view word);

// The models of one session, labelled from the built-in models where they match.
std::vector<Model> catalog_from_session(const boost::json::object& setup,
                                        const std::vector<Model>& builtin);

// The advertised value that stands for `model`, or none.
std::optional<std::string> normalize_model_alias(std::string_view model,
                                                 const std::vector<std::string>& allowed,
                                                 bool one_m);

// None when the session's model select (type "select", category "model") holds a value that
// stands for `target`, or when it has none; else the failure text that names the values.
std::optional<std::string> unadvertised_model(const boost::json::object& setup,
                                              const std::string& target,
                                              const boost::json::object& model_options);

// True when the config option `id` has the category "model".
bool is_model_option(const boost::json::object& setup, std::string_view id);

// The `session/set_config_option` values that bring the session to the run's settings, in the
// order of `configOptions`. A permission mode is only picked by itself when `auto_approve`
// (the chat runs with full access or bypasses permissions); otherwise only a "mode" named in
// the model options is set.
std::vector<std::pair<std::string, boost::json::object>> map_config_options(
    const boost::json::object& setup, const std::optional<std::string>& model,
    const std::vector<std::string>& reasoning_candidates, const boost::json::object& model_options,
    bool auto_approve);

}  // namespace rovedizi::harness::acp
