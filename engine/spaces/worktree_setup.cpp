/*
 * Starts a project's setup action in a newly made worktree and keeps the result until it is taken.
 * check_project_worktree drives it: start_setup_action verifies the project folder on a blocking
 * worker, picks an action, opens its terminal and tags it with the chat, and the outcome goes into
 * WorktreeSetupTable under the command id. Failures travel as text inside the outcome rather than
 * as errors of the coroutine. The table's mutex is not held across any co_await.
 */
#include "engine/spaces/worktree_setup.h"

#include <filesystem>
#include <mutex>
#include <system_error>
#include <utility>

#include "registry/chats.h"
#include "util/blocking.h"

namespace rovedizi::spaces {
namespace fs = std::filesystem;

WorktreeSetupTable::WorktreeSetupTable(Clock clock) : clock_(std::move(clock)) {
  // An empty std::function would throw when called, so record and take can rely on clock_ being
  // set.
  if (!clock_) clock_ = [] { return std::chrono::steady_clock::now(); };
}

// The caller holds mutex_. The comparison includes the limit: a record 599 s old stays, one 600 s
// old goes.
void WorktreeSetupTable::prune_locked(std::chrono::steady_clock::time_point now) {
  std::erase_if(records_,
                [&](const auto& entry) { return now - entry.second.made >= kSetupRecordLife; });
}

void WorktreeSetupTable::record(std::string command_id, std::string chat_id, SetupOutcome outcome) {
  // Read before locking, so a supplied clock does not run under the mutex.
  auto now = clock_();
  std::lock_guard lock(mutex_);
  prune_locked(now);
  // A repeated command id replaces chat, outcome and time together, so its 600 s start again.
  records_.insert_or_assign(std::move(command_id),
                            WorktreeSetupRecord{std::move(chat_id), std::move(outcome), now});
}

std::optional<WorktreeSetupRecord> WorktreeSetupTable::take(std::string_view command_id,
                                                            std::string_view chat_id) {
  auto now = clock_();
  std::lock_guard lock(mutex_);
  prune_locked(now);
  auto found = records_.find(command_id);
  // A command id paired with the wrong chat leaves the record for a later take with the right one.
  if (found == records_.end() || found->second.chat_id != chat_id) return std::nullopt;
  // Moved out before the erase, which destroys the entry that found points to.
  WorktreeSetupRecord taken = std::move(found->second);
  records_.erase(found);
  return taken;
}

std::size_t WorktreeSetupTable::size() const {
  std::lock_guard lock(mutex_);
  // Does not prune, so records past their life still count until the next record or take.
  return records_.size();
}

namespace {

// The project root of the space when it is this device's and its folder is the repository the
// worktree was made from, or the text of why not. Blocking: canonicalizes both folders.
std::expected<std::string, std::string> project_root_for(const registry::RegistryHandle& handle,
                                                         const std::string& device_id,
                                                         const std::string& space_id,
                                                         const std::string& repo_path) {
  std::optional<registry::Space> space;
  {
    // Held only while the space is copied out; the folder lookups below touch the disk and run
    // without the registry lock.
    std::lock_guard lock(handle.shared->mutex);
    space = registry::get_space(handle.shared->replica, space_id);
  }
  if (!space) return std::unexpected("Project not found");
  if (space->device_id != device_id) return std::unexpected("Project belongs to another device");
  std::error_code error;
  // Canonical paths resolve symbolic links and dot segments, so /a/link and /a/repo match when the
  // first links to the second. A folder that does not exist fails here.
  fs::path project = fs::canonical(space->path, error);
  if (error) return std::unexpected(error.message());
  fs::path repo = fs::canonical(repo_path, error);
  if (error) return std::unexpected(error.message());
  if (project != repo) return std::unexpected("Project path does not match worktree repository");
  // Answers the path as the registry stores it, not the canonical one used for the comparison.
  return space->path;
}

// Needs spec.space_id to be set; the caller checks that. The arguments are taken by value so they
// live in the coroutine frame across each suspension.
boost::asio::awaitable<SetupOutcome> start_setup_action(WorktreeSetupContext context,
                                                        std::string chat_id,
                                                        chat_doc::WorktreeSpec spec,
                                                        std::string worktree) {
  if (!context.registry) co_return std::string("workspace host not wired");
  // Copies what the check needs, so the worker does not refer to this coroutine's variables.
  auto lookup = [handle = *context.registry, device = context.device_id, space = *spec.space_id,
                 repo = spec.repo_path] { return project_root_for(handle, device, space, repo); };
  auto root = co_await util::run_blocking(std::move(lookup));
  if (!root) co_return std::move(root.error());
  // Having no services, like having no marked action, is an empty outcome and not a failure text.
  if (!context.projects) co_return SetupOutcome{};
  // Each awaited call is built first, so no argument is a temporary inside the co_await.
  auto listing = context.projects->actions_for_project(*spec.space_id, *root);
  auto actions = co_await std::move(listing);
  if (!actions) co_return std::move(actions.error());
  // Points into *actions, which must stay unchanged until the terminal has been opened. The first
  // marked action wins; later ones are ignored.
  const ProjectAction* chosen = nullptr;
  for (const auto& action : *actions) {
    if (action.run_on_worktree_create) {
      chosen = &action;
      break;
    }
  }
  if (!chosen) co_return SetupOutcome{};
  auto opening = context.projects->open_action_terminal(*chosen, *root, worktree, 120, 32);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened.error());
  // Tagging needs the terminal's id, so it follows the opening. If it fails, the outcome carries
  // the text in place of the terminal, as the variant holds one of them.
  if (auto tagged = context.projects->tag_terminal(opened->id, chat_id); !tagged) {
    co_return std::move(tagged.error());
  }
  co_return std::move(*opened);
}

}  // namespace

boost::asio::awaitable<void> check_project_worktree(WorktreeSetupContext context,
                                                    std::string command_id, std::string chat_id,
                                                    chat_doc::WorktreeSpec spec,
                                                    std::optional<std::string> created_worktree) {
  // Asked once, before any work; a stop that begins during the setup does not keep the record from
  // being stored.
  if (context.stopping && context.stopping()) co_return;
  SetupOutcome outcome;
  if (created_worktree && spec.space_id) {
    // Passes copies of context and chat_id, because both are needed again for the record below.
    auto starting = start_setup_action(context, chat_id, spec, *created_worktree);
    outcome = co_await std::move(starting);
  }
  // Reached without a created worktree or space too, so a taker can tell a command that started
  // nothing from one with no record. The table pointer must be set.
  context.table->record(std::move(command_id), std::move(chat_id), std::move(outcome));
}

}  // namespace rovedizi::spaces
