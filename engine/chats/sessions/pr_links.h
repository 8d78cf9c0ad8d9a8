#pragma once

// Pull requests an agent opened from its shell ("gh pr create"): the command-output hook the
// run task calls after every shell command links them to the chat. A URL printed by the
// command is linked at once; otherwise, for a single create whose folder is known, the pull
// request of the branch checked out there is looked up (by the pull-request service, when the
// engine has one).
//
// Engine-thread calls; parsing runs inline, the lookup belongs to the linker.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "proto/pull_request.h"

namespace rovedizi::sessions {

struct PullRequestLinker {
  // Links the pull request to the chat with the source "created".
  std::function<void(const std::string& chat_id, const proto::PullRequestRef& pr)> link;
  // Starts the lookup of the pull request of the branch checked out in `folder` and links
  // it; absent: no lookup is made.
  std::function<void(const std::string& chat_id, const std::string& folder)> link_for_folder;
};

// The folder a single "gh pr create" of the line ran in, when it can be known from the line;
// none when the line has no create, names its repository or branch, or changes folder in a way
// that cannot be followed.
std::optional<std::string> pr_create_folder(std::string_view command_line,
                                            const std::string& working_folder);

// After a successful command: printed URLs, else the folder lookup.
void link_from_commands(const PullRequestLinker& linker, const std::string& chat_id,
                        const std::string& working_folder, std::string_view command_line,
                        std::string_view output);
// After a failed command: only the printed URLs.
void link_printed_urls(const PullRequestLinker& linker, const std::string& chat_id,
                       std::string_view command_line, std::string_view output);

// The hook the sessions engine calls: chat, folder, command line, output, error flag.
using CommandOutputHook =
    std::function<void(const std::string&, const std::string&, const std::string&,
                       const std::optional<std::string>&, bool)>;
CommandOutputHook make_command_output_hook(PullRequestLinker linker);

}  // namespace rovedizi::sessions
