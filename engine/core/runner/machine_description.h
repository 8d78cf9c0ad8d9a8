// The description of the Cloud machine an engine runs on for one chat: `cloud-machine.json`
// beside `runner.json` ({chatId, repositoryUrl, checkoutPath, baseBranch}), read at boot on a
// runner only.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace rovedizi::runner {

struct CloudMachineSpec {
  std::string chat_id;
  std::optional<std::string> repository;
  std::optional<std::filesystem::path> checkout_path;
  std::optional<std::string> base_branch;
};

// Why `cloud-machine.json` is unusable: it could not be read, or what it holds is not a
// description. `path` is the file's; the texts are written by `to_string`.
struct MachineSpecError {
  enum class Case {
    Unreadable,     // "cannot read the cloud machine description <path>: <os error>"
    Syntax,         // not JSON: the parser's reason in `subject`
    NotObject,      // "expected a JSON object"
    MissingChatId,  // "missing field `chatId`"
    NotText,        // "invalid type for `<subject>`: expected a string"
  };
  Case what = Case::Unreadable;
  std::filesystem::path path;
  std::string subject;
  std::error_code error;  // Unreadable
};

// Unreadable as above; every other case "invalid cloud machine description <path>: <why>".
std::string to_string(const MachineSpecError& error);

// Nothing when there is no `cloud-machine.json`; why not when it is unusable. Blocking.
std::expected<std::optional<CloudMachineSpec>, MachineSpecError> read_cloud_machine_spec(
    const std::filesystem::path& data_dir);

// "rovedizi/cloud-" and the first 12 ASCII letters and digits of the chat id.
std::string session_branch(std::string_view chat_id);

}  // namespace rovedizi::runner
