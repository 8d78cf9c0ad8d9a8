/*
 * Puts a command into a new temporary file whose life is tied to an ActionScript object.
 * create_action_script tries random names until an exclusive create succeeds, and script_dialect
 * supplies the suffix and the line that sources the file through ROVEDIZI_ACTION_SCRIPT.
 */
#include "engine/checkouts/terminals/action_script.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "engine/checkouts/terminals/terminal_error.h"
#include "util/random.h"

namespace rovedizi::terminals {

namespace fs = std::filesystem;

namespace {

constexpr int kMaxAttempts = 65536;

std::string random_name_part() {
  static constexpr std::string_view kChars =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::string bytes = util::random_bytes(6);
  std::string out;
  // The cast keeps bytes above 127 from becoming negative indexes. Byte 200 gives 200 % 62 = 14,
  // the letter 'O'.
  for (char b : bytes) out.push_back(kChars[static_cast<unsigned char>(b) % kChars.size()]);
  return out;
}

}  // namespace

ActionScript::~ActionScript() {
  if (fd_ >= 0) ::close(fd_);
  std::error_code ec;
  // The error_code overload does not throw on a failed removal, such as a file that is already
  // gone.
  fs::remove(path_, ec);
}

ScriptDialect script_dialect(std::string_view shell_name) {
  if (shell_name == "fish") return {".fish", "source \"$ROVEDIZI_ACTION_SCRIPT\"\r"};
  return {".sh", ". \"$ROVEDIZI_ACTION_SCRIPT\"\r"};
}

std::expected<std::unique_ptr<ActionScript>, engine::EngineError> create_action_script(
    const fs::path& dir, std::string_view suffix, std::string_view command) {
  std::error_code ec;
  fs::path base = dir.empty() ? fs::temp_directory_path(ec) : dir;
  if (ec) return std::unexpected(engine::EngineError::io(ec));
  base = fs::absolute(base, ec);
  if (ec) return std::unexpected(engine::EngineError::io(ec));
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    fs::path path = base / ("rovedizi-action-" + random_name_part() + std::string(suffix));
    // O_EXCL turns an existing name, even a symbolic link, into EEXIST, which only costs another
    // attempt.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected(engine::EngineError::last_os_error());
    }
    // Owns the file before the first write, so a failed write closes and deletes it on return.
    auto script = std::make_unique<ActionScript>(path, fd);
    std::string_view rest = command;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(engine::EngineError::last_os_error());
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    return script;
  }
  return std::unexpected(engine::EngineError::io(temporary_names_exhausted()));
}

}  // namespace rovedizi::terminals
