// The description of the Cloud machine an engine runs on for one chat: `cloud-machine.json`
// beside `runner.json` ({chatId, repositoryUrl, checkoutPath, baseBranch}), read at boot on a
// runner only.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace rovedizi::runner {

struct CloudMachineSpec {
  std::string chat_id;
  std::optional<std::string> repository;
  std::optional<std::filesystem::path> checkout_path;
  std::optional<std::string> base_branch;
};

// Nothing when there is no `cloud-machine.json`; the error text when it is unusable. Blocking.
std::expected<std::optional<CloudMachineSpec>, std::string> read_cloud_machine_spec(
    const std::filesystem::path& data_dir);

// "rovedizi/cloud-" and the first 12 ASCII letters and digits of the chat id.
std::string session_branch(std::string_view chat_id);

}  // namespace rovedizi::runner
