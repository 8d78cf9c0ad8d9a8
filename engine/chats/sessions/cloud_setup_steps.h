// A Cloud machine's setup steps as the tool parts of the first reply of its chat: started or
// woken, cloned, checked out, each with its command and outcome.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chat_doc/message_part.h"
#include "engine/accounts/cloud_setup/cloud_setup.h"

namespace rovedizi::sessions {

// The tool parts of `steps` for the message `message_id`; `elapsed_ms` is how long the setup
// message has existed, when known ("ready after …" on the machine step).
std::vector<chat_doc::MessagePart> cloud_setup_parts(
    const std::vector<cloud_setup::CloudSetupStep>& steps, const std::string& message_id,
    std::optional<std::int64_t> elapsed_ms);

}  // namespace rovedizi::sessions
