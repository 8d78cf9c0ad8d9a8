#pragma once

// The PATH and the few variables an agent child (or installer, sign-in or tool command) gets
// on top of the engine's own environment: the program's folder, the engine's PATH and the
// login shell's PATH, the login shell's allow-listed variables the engine lacks, and a UTF-8
// locale when none exists anywhere.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "process/child_command.h"
#include "util/env.h"

namespace rovedizi::process {

// The entries of a PATH value split at ":", empty ones included; none for an absent value.
std::vector<std::string_view> split_path_list(const std::optional<std::string>& path);

// True when `path` is absent or names only system folders (empty entries ignored).
bool is_system_path(const std::optional<std::string>& path);

// `dirs`, then the entries of both PATH values (the login shell's first when the engine's PATH
// is a system PATH), without empty entries and without repeats of the same normalized path.
std::vector<std::string> path_entries(const std::vector<std::string>& dirs,
                                      const std::optional<std::string>& engine_path,
                                      const std::optional<std::string>& login_path);

// The variables `apply_child_env` adds, from the login shell's variables and the engine's
// own environment (`lookup` answers the engine's value of a name).
std::vector<std::pair<std::string, std::string>> child_env_additions(
    const std::vector<std::pair<std::string, std::string>>& login_vars,
    const util::EnvLookup& lookup);

// Adds those variables to `command`, leaving alone any the command sets or removes itself.
// May wait for the one-time login-shell capture: call it where blocking is allowed.
void apply_child_env(ChildCommand& command);

// Sets the command's PATH from the program's folder (when `program` has one), the engine's PATH
// and the login PATH, unless an entry holds ":" (the inherited PATH stays); then
// `apply_child_env`.
void child_path(ChildCommand& command, const std::optional<std::filesystem::path>& program);

// Sets TEMP, TMP and TMPDIR to `dir`.
void set_temp_dirs(ChildCommand& command, const std::string& dir);

// Makes the child lead a new process group and removes the variables a surrounding Claude Code
// session sets.
void isolate_command(ChildCommand& command);

}  // namespace rovedizi::process
