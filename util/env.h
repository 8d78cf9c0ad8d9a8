#pragma once

// Reading environment variables. The lookup is a parameter so that configuration readers can
// be fed a table in tests; `process_env()` reads the real environment.

#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace rovedizi::util {

// The variable's raw bytes, or nothing when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

EnvLookup process_env();

// The value when it is set and valid UTF-8.
std::optional<std::string> env_text(const EnvLookup& env, const std::string& name);

// The value with white space removed at both ends; nothing when unset, not valid UTF-8 or
// holding only white space.
std::optional<std::string> env_trimmed(const EnvLookup& env, const std::string& name);

// The raw value when it is set and not empty (paths and program overrides need not be UTF-8).
std::optional<std::string> env_nonempty(const EnvLookup& env, const std::string& name);

// The user's home folder: HOME, else USERPROFILE, else "/" (an empty value counts as unset).
std::filesystem::path home_folder(const EnvLookup& env);

}  // namespace rovedizi::util
