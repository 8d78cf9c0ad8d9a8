#pragma once

// Worktree setup of session commands: when a run's new worktree belongs to a project (a space)
// of this device, the project's first action marked runOnWorktreeCreate starts in a terminal in
// that worktree. Each command leaves one record (its chat and the outcome) in the setup table
// for the application to take; records 600 s old or more are dropped by the next record or take.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat_doc/command_payload.h"
#include "registry/handle.h"

namespace rovedizi::spaces {

struct ProjectAction {
  std::string id;
  std::string name;
  std::string command;
  std::string icon;
  bool run_on_worktree_create = false;
};

struct StartedTerminal {
  std::string id;
  bool operator==(const StartedTerminal&) const = default;
};

// What the setup needs of the project actions and terminals services. Called on the engine
// thread; implementations must not block it.
class ProjectSetupServices {
 public:
  virtual ~ProjectSetupServices() = default;
  // The project's actions in order; fails with the service's text.
  virtual boost::asio::awaitable<std::expected<std::vector<ProjectAction>, std::string>>
  actions_for_project(std::string space_id, std::string project_path) = 0;
  // Opens a terminal of `columns` x `rows` running `action` with ROVEDIZI_PROJECT_ROOT and
  // ROVEDIZI_WORKTREE_PATH set; fails with the terminals service's text.
  virtual boost::asio::awaitable<std::expected<StartedTerminal, std::string>> open_action_terminal(
      ProjectAction action, std::string project_root, std::string worktree_path,
      std::uint16_t columns, std::uint16_t rows) = 0;
  // Tags the open terminal with the chat; "Terminal not found" when it is gone.
  virtual std::expected<void, std::string> tag_terminal(std::string terminal_id,
                                                        std::string chat_id) = 0;
};

// No outcome, the started terminal, or the text of the failure that prevented it.
using SetupOutcome = std::variant<std::monostate, StartedTerminal, std::string>;

struct WorktreeSetupRecord {
  std::string chat_id;
  SetupOutcome outcome;
  std::chrono::steady_clock::time_point made;
};

inline constexpr std::chrono::seconds kSetupRecordLife{600};

// Thread-safe: one mutex, and every prune happens in the same critical section as the insert
// or take that follows it.
class WorktreeSetupTable {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  explicit WorktreeSetupTable(Clock clock = {});

  // Drops old records, then stores this one (replacing one of the same command id).
  void record(std::string command_id, std::string chat_id, SetupOutcome outcome);
  // Drops old records, then removes and answers the command's record when its chat is
  // `chat_id`; otherwise answers nothing and leaves it.
  std::optional<WorktreeSetupRecord> take(std::string_view command_id, std::string_view chat_id);
  std::size_t size() const;

 private:
  void prune_locked(std::chrono::steady_clock::time_point now);

  Clock clock_;  // constant after construction
  mutable std::mutex mutex_;
  std::map<std::string, WorktreeSetupRecord, std::less<>> records_;  // guarded by mutex_
};

struct WorktreeSetupContext {
  std::shared_ptr<WorktreeSetupTable> table;
  // Empty while the registry is closing.
  std::optional<registry::RegistryHandle> registry;
  std::string device_id;
  std::shared_ptr<ProjectSetupServices> projects;
  // The host's stopping flag; empty reads as running.
  std::function<bool()> stopping;
};

// Records the setup of command `command_id` of `chat_id`: with `created_worktree` (absent when
// the chat's worktree was reused) and a spec naming a space, starts the project's setup action
// and stores its terminal or failure text; otherwise stores a record without outcome. A
// stopping host records nothing. Never fails.
boost::asio::awaitable<void> check_project_worktree(WorktreeSetupContext context,
                                                    std::string command_id, std::string chat_id,
                                                    chat_doc::WorktreeSpec spec,
                                                    std::optional<std::string> created_worktree);

}  // namespace rovedizi::spaces
