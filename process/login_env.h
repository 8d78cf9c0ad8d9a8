#pragma once

// The PATH and a short allow-list of variables from the user's login shell, captured once per
// engine process and kept for every later child. Capturing runs shells (up to about 10 s), so
// `login_env` blocks: call it on the blocking pool.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace rovedizi::process {

struct LoginEnv {
  // Allow-listed names only, each once, values non-empty; never PATH.
  std::vector<std::pair<std::string, std::string>> vars;
  // The login shell's PATH, never empty.
  std::string path;
};

// The names taken from the login shell besides PATH, in this order.
const std::vector<std::string_view>& allowed_names();

struct CaptureSettings {
  // The shells to try; empty means $SHELL, the user database's shell, /bin/zsh, /bin/bash,
  // /bin/sh (filtered: a regular executable file, not "false" or "nologin", each once).
  std::vector<std::string> shells;
  std::chrono::milliseconds overall = std::chrono::seconds(10);
  std::chrono::milliseconds per_attempt = std::chrono::seconds(5);
  std::chrono::milliseconds drain_after_exit = std::chrono::milliseconds(250);
};

// One capture; nothing when ROVEDIZI_NO_LOGIN_SHELL is set non-empty or no shell gave a PATH.
std::optional<LoginEnv> capture_login_env(const CaptureSettings& settings = {});

// The process-wide result: the first call captures, concurrent callers wait for it, later
// calls return at once. Null when the capture gave nothing (not retried).
const LoginEnv* login_env();
// The PATH of `login_env`.
std::optional<std::string> login_path();

// ---- pieces of the capture, exposed for tests ----

// The candidate shells after filtering, in order.
std::vector<std::string> candidate_shells(const std::vector<std::string>& raw);
// The flag sets to try for a shell, in order ("-c" last in each).
std::vector<std::vector<std::string>> shell_attempt_flags(std::string_view shell_file_name);
// The script for a shell: prints the begin marker, the environment NUL-separated, and the end
// marker. `nonce` makes the markers unique to this attempt.
std::string shell_script(std::string_view shell_file_name, std::string_view nonce);
// The begin and end markers for `nonce`.
std::string begin_marker(std::string_view nonce);
std::string end_marker(std::string_view nonce);
// Reads the dump after the last begin marker up to the first end marker.
std::optional<LoginEnv> parse_shell_output(std::string_view output, std::string_view nonce);

}  // namespace rovedizi::process
