#pragma once

// The models of the Claude Code family: the built-in list (seven entries plus the models the
// user's Claude settings name) and the merge of the program's own "initialize" answer into
// it. Pure apart from reading the environment and the settings file; thread-safe.

#include <expected>
#include <filesystem>
#include <vector>

#include <boost/json/value.hpp>

#include "harness/harness_error.h"
#include "harness/model.h"
#include "util/env.h"

namespace rovedizi::harness::claude {

// The settings file the built-in list reads: CLAUDE_CONFIG_DIR when set and non-empty, else
// ".claude" in the home folder, then "settings.json".
std::filesystem::path catalog_settings_path(const util::EnvLookup& env = util::process_env());

std::vector<Model> builtin_models(const util::EnvLookup& env = util::process_env());

// The built-in list with the answer's models merged in, or "Claude returned an empty model
// catalog".
std::expected<std::vector<Model>, HarnessError> catalog_from_initialize(
    const boost::json::value& answer, const util::EnvLookup& env = util::process_env());

}  // namespace rovedizi::harness::claude
