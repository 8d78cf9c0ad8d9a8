#pragma once

// What the automation host needs of the rest of the engine, as one interface of eleven
// operations in a fixed order, and its clock. The engine core implements both; tests may give
// their own. The host holds them shared and calls them from its tasks, the RPC handlers and the
// blocking pool: operations 1, 2, 6, 8 and 9 must be safe to call from any thread. A failure is
// a RunChatError, which keeps the failing part's own error whole.

#include <boost/asio/awaitable.hpp>

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/automations/host/run_chat_error.h"
#include "engine/automations/validation.h"

namespace rovedizi::automations {

// Everything needed to open a run's chat and its first turn; its content is the launcher's.
struct RunChatRequest {
  std::string chat_id;
  std::string project_id;
  std::string project_folder;
  std::string title;
  std::string prompt;
  std::string harness;  // the agent family's word
  std::optional<std::string> model;
  std::optional<std::string> reasoning;
  std::string sandbox = "workspace-write";
  bool auto_approve = false;
  // The commit a worktree of the chat's own starts from; none works in the project folder.
  std::optional<std::string> worktree_base;
  // Told the folder of the chat's own worktree once it is made and before the chat is, so that
  // a run whose chat a crash loses still knows what it left on disk. A failure stops the start
  // (the worktree is removed again).
  std::function<boost::asio::awaitable<std::expected<void, RunChatError>>(std::string)>
      worktree_made;
};

// How the turn of a run's chat ended: as the agent ended it, or cut off by an engine restart
// and not taken up again.
enum class EndedTurn { Completed, Interrupted, Errored, CutOffByRestart };

class AutomationHostHooks {
 public:
  virtual ~AutomationHostHooks() = default;
  // 1. The project of this device with the id (its space row), or none.
  virtual std::optional<ProjectInfo> project_of(const std::string& project_id) = 0;
  // 2. The chat's folder and archived flag, or none for an unknown chat.
  virtual std::optional<ChatInfo> chat_info(const std::string& chat_id) = 0;
  // 3. Creates the run's chat, titles it and queues its first command.
  virtual boost::asio::awaitable<std::expected<void, RunChatError>> start_run_chat(
      RunChatRequest request) = 0;
  // 4. Queues a prompt into an existing chat (a steer while its agent works); the chat's turn
  // marker, when it has one.
  virtual boost::asio::awaitable<std::expected<std::optional<std::string>, RunChatError>>
  send_to_chat(std::string chat_id, std::string prompt, bool auto_approve) = 0;
  // 5. Queues an interrupt into the chat; a failure is only logged.
  virtual boost::asio::awaitable<void> interrupt_run(std::string chat_id) = 0;
  // 6. Archives the chat; a failure is only logged.
  virtual void archive_run_chat(const std::string& chat_id) = 0;
  // 7. Removes the worktree and its branch.
  virtual boost::asio::awaitable<std::expected<void, RunChatError>> remove_worktree(
      std::string repo_folder, std::string worktree_folder) = 0;
  // 8. Posts a desktop notice when the user's settings allow it.
  virtual void notify(const std::string& title, const std::string& body,
                      const std::optional<std::string>& chat_id) = 0;
  // 9. Starts the registry replica unless it runs already.
  virtual void ensure_registry_replica() = 0;
  // 10. Opens a run's chat found at start so its stored prompt runs; whether the chat holds a
  // prompt still to run or a turn it started (none when a crash came between the chat's save
  // and its prompt's, or its prompt was refused).
  virtual boost::asio::awaitable<bool> resume_run_chat(std::string chat_id);
  // 11. How the turn of a run found at start ended, once its chat tells: no prompt left to run,
  // no agent working, and the chat's prompt since `since` answered by a turn that ended. None
  // while the chat does not tell (its turn runs, waits, or is resumed after the restart). A turn
  // the restart cut off after its whole reply was stored completed.
  virtual boost::asio::awaitable<std::optional<EndedTurn>> ended_turn(std::string chat_id,
                                                                      Instant since);
};

class AutomationClock {
 public:
  virtual ~AutomationClock() = default;
  virtual Instant now() const = 0;
};

// The system clock.
std::shared_ptr<AutomationClock> system_clock();

}  // namespace rovedizi::automations
