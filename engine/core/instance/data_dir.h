#pragma once

// The data directory: the one folder per user that holds all of the engine's state.

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "util/env.h"

namespace rovedizi::instance {

// Why the data directory has no path.
struct DataDirError {
  enum class Case {
    NoHome,  // "HOME not set"
  };
  Case what = Case::NoHome;
};

std::string to_string(const DataDirError& error);

// `ROVEDIZI_DATA_DIR` taken as a path whatever it holds (empty included), else ".rovedizi" in
// `HOME`. Only computes the path; creates nothing.
std::expected<std::filesystem::path, DataDirError> data_dir(const util::EnvLookup& env);

// Creates `dir` and its missing parents. Folders created here are private to the user (0700),
// since transcripts, tokens and sessions live inside; an existing folder is left as it is. Each
// folder created is flushed into its parent, so what is stored inside stays after a power loss.
std::expected<void, std::error_code> create_private_dir(const std::filesystem::path& dir);

}  // namespace rovedizi::instance
