#pragma once

// The settings every git the engine runs is started with, so that a repository's own
// configuration (which an agent may have written) never names a program or a hook that the
// engine would then start as itself, outside any sandbox:
//   core.fsmonitor=false          no file-system monitor program
//   core.hooksPath=/dev/null      no hook: nothing can be found under a path that is no folder
//   core.pager=cat                no pager
//   protocol.allow=never, and always for https, http, ssh and git, user for file
//                                 no transport but those (no remote helper: "ext::", "fd::",
//                                 "<name>::", nor a scheme git hands to a helper); a local path
//                                 where the engine names it, not where a submodule does
//   log.showSignature=false       no signature program when history is read
//   submodule.recurse=false, fetch.recurseSubmodules=false, push.recurseSubmodules=no
//                                 no checkout, fetch or push of a submodule, under its own
//                                 configuration
// and, for the commands that show changes (diff, log, show), --no-ext-diff and --no-textconv:
// neither diff.external nor a diff driver's command or text conversion runs.
//
// What the repository's own configuration (local and worktree scope, with the files it
// includes) sets for a program is put back to what the user's own configuration (system,
// global, command line) says, or to git's default (one table in the .cpp): filter and merge
// drivers, core.sshCommand, core.askPass, core.alternateRefsCommand, the editors, the signing
// programs (gpg.program, gpg.<format>.program, gpg.ssh.defaultKeyCommand), credential
// helpers and the file git keeps cookies in (http.cookieFile, http.saveCookies, in general and
// per URL: a file git would write); its remote.<name>.uploadpack and receivepack give way to git's
// own programs, and its core.gitProxy to a direct connection (or, past one of the user's own, to no
// git protocol). git offers no switch against a repository's attributes naming its drivers, so the
// driver names are read from its configuration (reading runs nothing) before each run: an include
// may follow the branch, so no file's identity tells that the answer still holds. The values go
// through the environment (--config-env), since a driver's name may hold "=", which "-c" would
// split on.
//
// The commands that compare a work tree with the index or a commit (status, diff, commit, ...)
// run a status in each submodule whose work tree is there, under the submodule's own
// configuration: the submodules are read from the index and their configuration too, and their
// drivers are overridden in the same settings, which git hands on to a submodule's git. Their
// changes still show.
//
// An allow list in the child's environment (GIT_ALLOW_PROTOCOL), which git reads instead of any
// protocol setting, keeps only the transports above.
//
// A repository's core.worktree would move the engine's reads and writes to another folder:
// GIT_WORK_TREE names the folder holding the ".git" git finds instead (a submodule's own
// core.worktree names just that folder); where git is told its repository and so finds none,
// the git is refused.
//
// Keys a repository can set that start nothing here: pager.<cmd> (no git the engine runs writes
// to a terminal), remote.<name>.vcs and url.<base>.insteadOf (they pick only among the remote
// helpers installed, as a URL can, and only the transports above are allowed),
// uploadpack.packObjectsHook (git reads it only from the user's own configuration), the tools of
// commands the engine never runs (difftool, mergetool, send-email, web--browse, help).

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "process/child_command.h"

namespace rovedizi::process {

// Where the subcommand stands in `args` (what follows "git"): after git's own options, "-C" and
// "-c" with their value; args.size() when there is none. Pure.
std::size_t subcommand_at(const std::vector<std::string>& args);

// Whether git reaches `url` (a clone source or a remote's URL) over a transport the settings
// above allow: an https, http, ssh ("git+ssh", "ssh+git"), git or file URL, the scp-like
// "[user@]host:path", or a local path. Refused: a remote helper ("<transport>::<address>"), a URL
// of any other scheme, a text git would read as an option (a leading "-") and the empty text.
// Pure.
bool allowed_git_url(std::string_view url);

// `args` (what follows "git") with the settings above in front and the diff switches after the
// subcommand when it shows changes. Pure.
std::vector<std::string> guarded_git_args(std::vector<std::string> args);

// One setting given to git on its command line.
struct GitSetting {
  std::string key;
  std::string value;
  bool operator==(const GitSetting&) const = default;
};

// What a repository's own configuration must be overridden with, from the listing
// `git config -z --show-scope --includes --get-regexp <the keys above>` writes: settings, and
// whether fetch, pull and ls-remote need --upload-pack and push --receive-pack (git keeps the
// first such program a remote is given, so no later setting overrides it). Pure.
struct RepositoryOverrides {
  std::vector<GitSetting> settings;
  bool upload_pack = false;
  bool receive_pack = false;
  // The repository names its own proxy command and the user none: GIT_PROXY_COMMAND="".
  bool direct_connect = false;
  // The repository names its own work tree (core.worktree).
  bool own_work_tree = false;
};
RepositoryOverrides repository_overrides(std::string_view listing);

// Why a git cannot be run guarded: the repository's configuration could not be read, it
// names its own upload program for a fetch of several remotes (which no switch reaches), or it
// names its own work tree where no folder holding its ".git" stands for it.
enum class GitGuardError : std::uint8_t { Unreadable, OwnUploadProgram, OwnWorkTree };
std::error_code make_error_code(GitGuardError error);

// The git `command` names (its args what follows "git", its folder and environment as it will
// run), guarded: its args with the settings above and the repository's overrides, and the
// environment entries that carry the overrides' values (and GIT_WORK_TREE, see above).
// Blocking: runs one guarded `git config` in the command's folder and environment, and for a
// command that looks into submodules one `git ls-files` and one `git config` per submodule. The
// error is why a read failed, or OwnWorkTree.
struct GuardedGit {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};
std::expected<GuardedGit, std::error_code> guarded_git(const ChildCommand& command);

// For a program that runs git itself (gh) as `command`: the environment entries that give
// every git it starts the settings above and the overrides of the repository in the command's
// folder (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_<n>, GIT_CONFIG_VALUE_<n>, after any the
// environment already holds), and, since no switch reaches those gits, the local transport
// refused when the repository names its own upload or receive program. Blocking: runs the
// reads guarded_git runs for a command that looks into submodules, where the command runs.
// The error is why a read failed, or OwnWorkTree.
std::expected<std::vector<std::pair<std::string, std::string>>, std::error_code> guarded_git_env(
    const ChildCommand& command);

}  // namespace rovedizi::process

template <>
struct std::is_error_code_enum<rovedizi::process::GitGuardError> : std::true_type {};
