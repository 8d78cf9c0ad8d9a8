#pragma once

// Project actions: named shell commands kept per project (a space of this device) in the
// engine's store `project-actions.json`, and the actions a repository's own `rovedizi.json`
// offers for import. Also the pending setup results of worktrees made for chat commands.
//
// One ProjectActionsService per engine, shared. Thread-safe: the store and the pending table
// each have their own lock, since the RPC handlers run the store operations on the blocking
// pool. Memory is authoritative: every change is saved before it is taken.

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "engine/checkouts/project_actions/file_errors.h"
#include "engine/error/engine_error.h"

namespace rovedizi::project_actions {

enum class ProjectActionIcon : std::uint8_t { play, test, lint, configure, build, debug };

// Why a project-actions call was refused, each case with its fixed text.
enum class ProjectActionError {
  NameRequired,      // "Action name is required"
  NameTooLong,       // "Action name must not exceed 80 characters"
  CommandRequired,   // "Action command is required"
  CommandTooLong,    // "Action command must not exceed 16384 bytes"
  StoreHasNoParent,  // "Project Actions store has no parent"
  IdentityChanged,   // "Project identity no longer matches its stored action configuration"
  TooManyActions,    // "A project can have at most 50 actions"
  NotFound,          // "Project action not found"
};

std::string to_string(ProjectActionError error);

std::string_view icon_word(ProjectActionIcon icon);
std::optional<ProjectActionIcon> icon_from_word(std::string_view word);

struct ProjectAction {
  std::string id;
  std::string name;
  std::string command;
  ProjectActionIcon icon = ProjectActionIcon::play;
  bool run_on_worktree_create = false;
  bool operator==(const ProjectAction&) const = default;
};

// An action without its id: an UpsertProjectAction draft or an action of the project file.
struct ActionDraft {
  std::string name;
  std::string command;
  ProjectActionIcon icon = ProjectActionIcon::play;
  bool run_on_worktree_create = false;
};

struct StoredProjectActions {
  std::string project_root;
  std::vector<ProjectAction> actions;
};
using Projects = std::map<std::string, StoredProjectActions>;

struct ProjectActionList {
  std::string space_id;
  std::vector<ProjectAction> actions;
  std::vector<ActionDraft> importable;
  std::optional<ProjectFileError> project_file_issue;
};
// {spaceId, actions, importableActions, projectFileIssue}, every key written.
boost::json::object list_json(const ProjectActionList& list);

// What a worktree made for a chat command recorded about its setup action. Both optional
// fields are absent when no setup action was needed.
struct SetupOutcome {
  std::string chat_id;
  std::optional<boost::json::object> setup_action;  // the run record
  std::optional<engine::EngineError> setup_error;   // why the setup action did not start
};

// The trimmed action, or "Action name is required", "Action name must not exceed 80
// characters", "Action command is required", "Action command must not exceed 16384 bytes".
std::expected<ActionDraft, engine::EngineError> validate_action(ActionDraft action);

inline constexpr std::size_t kMaxActionId = 96;

// A new id from the name: lower-cased letters and digits, other runs one hyphen ("Run Tests
// (fast)!" gives "run-tests-fast"), "action" when nothing is left, and "-2", "-3", … after a
// base already taken; never longer than kMaxActionId bytes, the suffix included.
std::string make_action_id(std::string_view name, const std::vector<ProjectAction>& taken);
// `text` cut to at most `limit` bytes on a character boundary, without trailing hyphens.
std::string truncate_id(std::string_view text, std::size_t limit);

// The store file, pretty-printed; written through an exclusive temporary sibling, synced, moved
// over the target and the folder synced. Blocking.
std::expected<void, engine::EngineError> save_store(const std::filesystem::path& path,
                                                    const Projects& projects);

class ProjectActionsService {
 public:
  // Reads the store, project-actions.json in `folder` (the workspace profile's folder); an
  // unreadable or other-version file is logged and the store starts empty. Fails only when the
  // folder cannot be made or the file cannot be read for another reason than its absence.
  // Blocking.
  static std::expected<std::shared_ptr<ProjectActionsService>, engine::EngineError> open_store(
      const std::filesystem::path& folder);

  // Blocking (they read the project file or save the store).
  std::expected<ProjectActionList, engine::EngineError> list_actions(
      const std::string& space_id, const std::filesystem::path& project_root);
  std::expected<ProjectActionList, engine::EngineError> upsert_action(
      const std::string& space_id, const std::filesystem::path& project_root,
      const std::optional<std::string>& action_id, ActionDraft action);
  std::expected<ProjectActionList, engine::EngineError> delete_action(
      const std::string& space_id, const std::filesystem::path& project_root,
      const std::string& action_id);
  std::expected<std::vector<ProjectAction>, engine::EngineError> stored_actions(
      const std::string& space_id, const std::filesystem::path& project_root);

  // The pending setups, keyed by command id; a record replaces one of the same command id.
  // Both calls first drop the records stored 600 s ago or earlier.
  void record_setup(const std::string& command_id, SetupOutcome outcome);
  // The outcome recorded for the command when it belongs to `chat_id`; taken out once read.
  // A record of another chat stays.
  std::optional<SetupOutcome> take_setup(const std::string& chat_id, const std::string& command_id);
  std::size_t pending_setups();

  // The monotonic clock the pending setups age by (steady: it stops while the computer
  // sleeps). Tests move it; set before the service is shared.
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  void set_setup_clock(Clock clock) { clock_ = std::move(clock); }

  explicit ProjectActionsService(std::filesystem::path path, Projects projects)
      : path_(std::move(path)), projects_(std::move(projects)) {}

 private:
  std::filesystem::path path_;
  std::mutex store_lock_;
  Projects projects_;  // guarded by store_lock_
  struct PendingSetup {
    SetupOutcome outcome;
    std::chrono::steady_clock::time_point recorded_at;
  };
  // Drops the records 600 s old or more; called with pending_lock_ held.
  void prune_setups(std::chrono::steady_clock::time_point now);
  Clock clock_ = [] { return std::chrono::steady_clock::now(); };
  std::mutex pending_lock_;
  std::map<std::string, PendingSetup> pending_;  // guarded by pending_lock_
};

inline constexpr std::chrono::seconds kPendingSetupLife{600};

// The project file's actions not in the store yet, or the issue that kept it from being used.
ProjectActionList read_project_file(const std::string& space_id,
                                    const std::filesystem::path& project_root,
                                    std::vector<ProjectAction> stored);

}  // namespace rovedizi::project_actions
