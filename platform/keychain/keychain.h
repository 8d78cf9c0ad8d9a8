#pragma once

// The system keychain (macOS's `security` tool) as the agent accounts use it: Claude Code's
// credentials item and Antigravity's token item. Linux has no such store the agent programs
// use, so every call answers Unavailable and callers take the file path the programs themselves
// use here.

#include <expected>
#include <string>
#include <vector>

namespace rovedizi::platform::keychain {

// Why the keychain tool did not run.
enum class KeychainError {
  Unavailable,  // "not available on this platform"
};
std::string to_string(KeychainError error);

// What one run of the keychain tool gave.
struct SecurityOutput {
  std::string stdout_text;
  std::string stderr_text;
  bool exited_normally = false;
  int exit_code = 0;
};

// Whether this platform has the keychain at all.
bool available();

// Runs the keychain tool with exactly these arguments; here always Unavailable.
std::expected<SecurityOutput, KeychainError> run_security(const std::vector<std::string>& args);

}  // namespace rovedizi::platform::keychain
