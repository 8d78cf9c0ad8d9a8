#pragma once

// The temporary file that holds a project action's command while its terminal runs it: created
// exclusively, owner-only, deleted when the terminal exits, is closed or is killed, and when the
// open fails after it was made.

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "engine/error/engine_error.h"

namespace rovedizi::terminals {

class ActionScript {
 public:
  ActionScript(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
  ~ActionScript();
  ActionScript(const ActionScript&) = delete;
  ActionScript& operator=(const ActionScript&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  int fd_ = -1;
};

// The script's suffix and the line typed into the shell, by the shell's file name: fish sources
// a ".fish" file, every other shell dots a ".sh" file.
struct ScriptDialect {
  std::string suffix;
  std::string source_line;  // ends with a carriage return
};
ScriptDialect script_dialect(std::string_view shell_name);

// Writes `command` exactly as given into "rovedizi-action-XXXXXX<suffix>" in `dir` (the system's
// temporary folder when empty), made absolute. Blocking.
std::expected<std::unique_ptr<ActionScript>, engine::EngineError> create_action_script(
    const std::filesystem::path& dir, std::string_view suffix, std::string_view command);

}  // namespace rovedizi::terminals
