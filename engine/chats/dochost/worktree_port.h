#pragma once

// What the document host needs of the repositories layer for a run that asks for its own git
// worktree: the worktree the run uses (the chat's existing one, or a new one stamped into the
// chat's row), and the project setup recorded for the command. The engine core implements it
// over the repositories context, the registry and the project actions; until it is wired, such
// a run is refused with "repos engine not wired".
//
// Called on the engine thread; implementations must not block it.

#include <expected>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "chat_doc/command_payload.h"
#include "chat_doc/session_command.h"
#include "engine/error/engine_error.h"

namespace rovedizi::dochost {

struct RunWorktree {
  std::string cwd;                     // the folder the run works in
  std::optional<std::string> created;  // the worktree made for this run; absent when reused
};

class WorktreePort {
 public:
  virtual ~WorktreePort() = default;
  // The chat's worktree when its row's folder is a linked worktree of the requested repository;
  // otherwise a new worktree as requested, whose path and branch become the chat row's cwd and
  // branch (when the row exists). Fails with the worktree creation's error. For a run an agent
  // asked for (`agent`), the repository the request leads to is checked first against the
  // chat's folders again, as it stands now; one outside them is refused.
  virtual boost::asio::awaitable<std::expected<RunWorktree, engine::EngineError>> resolve_worktree(
      std::string chat_id, chat_doc::WorktreeSpec spec,
      std::optional<chat_doc::AgentOrigin> agent) = 0;
  // Starts the project's setup action in a worktree made for the command and records the
  // outcome for TakeProjectActionSetup. Never fails.
  virtual boost::asio::awaitable<void> check_project_worktree(
      std::string command_id, std::string chat_id, chat_doc::WorktreeSpec spec,
      std::optional<std::string> created) = 0;
};

}  // namespace rovedizi::dochost
