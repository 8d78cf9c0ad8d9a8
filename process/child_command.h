#pragma once

// A child process to be started: program, arguments, working directory, standard streams and
// the explicit environment changes on top of the engine's own environment.

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace rovedizi::process {

enum class Stdio { Null, Pipe, Inherit };

struct ChildCommand {
  std::string program;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  Stdio stdin_mode = Stdio::Null;
  Stdio stdout_mode = Stdio::Pipe;
  Stdio stderr_mode = Stdio::Pipe;
  // Start the child as the leader of a new process group (its pid is the group id).
  bool new_process_group = false;
  // Start the child as the leader of a new session (and so of a new group).
  bool new_session = false;
  // The child gets SIGKILL when the thread that started it ends, so that an engine killed
  // without its stop leaves no agent server behind (the engine's threads live as long as it
  // does). Only for children the engine stops itself: never one that must outlive it.
  bool killed_with_parent = false;
  // Explicit changes in the order made: a value sets the variable, none removes it.
  std::vector<std::pair<std::string, std::optional<std::string>>> env_changes;

  explicit ChildCommand(std::string program_path = {}) : program(std::move(program_path)) {}

  ChildCommand& arg(std::string value) {
    args.push_back(std::move(value));
    return *this;
  }
  // Sets `name`, replacing an earlier change of the same name.
  ChildCommand& set_env(const std::string& name, std::string value);
  // Removes `name` from the child's environment, replacing an earlier change of it.
  ChildCommand& remove_env(const std::string& name);
  // True when the command sets or removes `name` itself.
  bool has_env_change(const std::string& name) const;
  // The explicit value set for `name`, if any.
  const std::optional<std::string>* env_change(const std::string& name) const;
};

}  // namespace rovedizi::process
