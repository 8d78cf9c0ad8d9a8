#pragma once

// The settings every git the engine runs is started with, so that a repository's own
// configuration (which an agent may have written) never names a program or a hook that the
// engine would then start as itself, outside any sandbox:
//   core.fsmonitor=false          no file-system monitor program
//   core.hooksPath=/dev/null      no hook: nothing can be found under a path that is no folder
//   core.pager=cat                no pager
//   protocol.ext.allow=never      no remote helper that is a shell command ("ext::")
//   log.showSignature=false       no signature program when history is read
// and, for the commands that show changes (diff, log, show), --no-ext-diff and --no-textconv:
// neither diff.external nor a diff driver's command or text conversion runs. Programs that reach
// a remote for fetch, push and clone (core.sshCommand, credential helpers) stay the user's.
// Pure.

#include <string>
#include <vector>

namespace rovedizi::process {

// `args` (what follows "git") with the settings above in front and the diff switches after the
// subcommand when it shows changes.
std::vector<std::string> guarded_git_args(std::vector<std::string> args);

}  // namespace rovedizi::process
