#pragma once

// Pull requests that an agent's shell command created with the GitHub command-line program:
// "gh pr create" in the command line, and pull-request addresses printed alone on an output
// line that no other command in the line could have named. When in doubt, nothing.

#include <string_view>
#include <vector>

#include "proto/pull_request.h"
#include "proto/shell_words.h"

namespace rovedizi::proto {

// True when the text after the word's last "/" is exactly "gh".
bool is_gh_program(std::string_view word);

// "gh pr create ..." without "--help", "-h" or "--dry-run".
bool is_pr_create_invocation(const SimpleCommand& command);

// Every word of every command that is not a pr create, in order.
std::vector<std::string_view> other_command_words(const std::vector<SimpleCommand>& commands);

// The pull requests `command_line` created, read from its `output`, in output order.
std::vector<PullRequestRef> detect_gh_pr_command(std::string_view command_line,
                                                 std::string_view output);

}  // namespace rovedizi::proto
