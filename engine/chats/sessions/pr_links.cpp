/*
 * Turns a finished shell command into pull-request links for a chat. The error flag picks the
 * path: a failed command can only link addresses found in its output, while a successful one
 * without any falls back to a lookup by folder. That folder is worked out from the command text
 * alone, and a doubt about it yields none instead of a guess. Nothing is remembered between
 * commands.
 */
#include "engine/chats/sessions/pr_links.h"

#include <filesystem>
#include <sstream>

#include "proto/gh_pr_command.h"
#include "proto/shell_words.h"
#include "util/same_path.h"

namespace rovedizi::sessions {

namespace fs = std::filesystem;

namespace {

std::size_t count_creates(const std::vector<proto::SimpleCommand>& commands) {
  std::size_t n = 0;
  for (const auto& c : commands) n += proto::is_pr_create_invocation(c) ? 1 : 0;
  return n;
}

// -R and -H match by prefix because their value may be attached, as in "-Ho:branch". With such a
// flag the request need not belong to the branch checked out in the folder.
bool names_repo_or_branch(const proto::SimpleCommand& words) {
  for (auto w : words) {
    if (w == "--repo" || w == "--head" || w.starts_with("--repo=") || w.starts_with("--head=") ||
        w.starts_with("-R") || w.starts_with("-H"))
      return true;
  }
  return false;
}

void link_all(const PullRequestLinker& linker, const std::string& chat_id,
              const std::vector<proto::PullRequestRef>& found) {
  if (!linker.link) return;
  for (const auto& pr : found) linker.link(chat_id, pr);
}

}  // namespace

std::optional<std::string> pr_create_folder(std::string_view command_line,
                                            const std::string& working_folder) {
  const std::string unwrapped = proto::normalize_shell_command(command_line);
  {
    std::istringstream tokens(unwrapped);
    std::string token;
    while (tokens >> token) {
      // GH_REPO points gh at a repository of its own, so the folder no longer tells which one was
      // used.
      if (token.starts_with("GH_REPO=")) return std::nullopt;
    }
  }
  const auto commands = proto::split_simple_commands(unwrapped);
  fs::path folder = working_folder;
  for (const auto& words : commands) {
    if (words.empty()) continue;
    if (words[0] == "cd" || words[0] == "pushd") {
      // Where a bare "cd", "cd $DIR" or "cd ~/x" leads depends on the shell's environment, which
      // the text does not show.
      if (words.size() != 2 || !proto::is_literal_shell_word(words[1])) return std::nullopt;
      folder = folder / std::string(words[1]);  // an absolute argument replaces the folder
      continue;
    }
    if (words[0] == "popd") return std::nullopt;
    if (proto::is_pr_create_invocation(words)) {
      // A cd inside parentheses ends with its subshell. Once the folder has changed, a "("
      // anywhere in the line therefore gives up, even for "(cd web && gh pr create)".
      if (!util::same_lexical_path(folder.string(), working_folder) &&
          unwrapped.find('(') != std::string::npos)
        return std::nullopt;
      if (names_repo_or_branch(words)) return std::nullopt;
      // The first create decides, so a later "popd" does not matter: "pushd web; gh pr create;
      // popd" run in /work/repo gives /work/repo/web.
      return folder.lexically_normal().string();
    }
  }
  return std::nullopt;
}

void link_from_commands(const PullRequestLinker& linker, const std::string& chat_id,
                        const std::string& working_folder, std::string_view command_line,
                        std::string_view output) {
  const std::string unwrapped = proto::normalize_shell_command(command_line);
  const std::size_t creates = count_creates(proto::split_simple_commands(unwrapped));
  if (creates == 0) return;
  auto found = proto::detect_gh_pr_command(command_line, output);
  if (!found.empty()) {
    link_all(linker, chat_id, found);
    return;
  }
  auto folder = pr_create_folder(command_line, working_folder);
  // One lookup covers one folder, so a line with two creates and no printed address links nothing.
  if (!folder || creates != 1 || !linker.link_for_folder) return;
  linker.link_for_folder(chat_id, *folder);
}

void link_printed_urls(const PullRequestLinker& linker, const std::string& chat_id,
                       std::string_view command_line, std::string_view output) {
  link_all(linker, chat_id, proto::detect_gh_pr_command(command_line, output));
}

CommandOutputHook make_command_output_hook(PullRequestLinker linker) {
  return [linker](const std::string& chat_id, const std::string& folder,
                  const std::string& command_line, const std::optional<std::string>& output,
                  bool is_error) {
    // An absent output reads as empty text; the view borrows from the argument and is valid for
    // this call only.
    const std::string_view text = output ? std::string_view(*output) : std::string_view();
    if (is_error)
      link_printed_urls(linker, chat_id, command_line, text);
    else
      link_from_commands(linker, chat_id, folder, command_line, text);
  };
}

}  // namespace rovedizi::sessions
