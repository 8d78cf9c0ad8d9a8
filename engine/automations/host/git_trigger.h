#pragma once

// The git trigger: one watcher task per watched repository folder notices branches that move and
// tags that appear (file-system events under the refs, a re-read every minute, an optional
// background fetch), compares the refs with the last seen set (kept in a state file, so changes
// made while the engine was off are found at start) and hands the changes to the host task,
// which fires the automations whose git triggers match them.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/automations/automation.h"
#include "engine/automations/host/git_refs.h"
#include "engine/automations/host/host.h"

namespace rovedizi::automations::triggers {

using RefMap = std::map<std::string, std::string>;  // full ref name → object id

// "<ref> <object id>": none for a line without a blank or a ref ending in "/HEAD".
std::optional<std::pair<std::string, std::string>> parse_ref_line(std::string_view line);
// The ref map of for-each-ref's output.
RefMap parse_refs(std::string_view output);
// What moved from `before` to `after`, in ref order: new or moved branches and remote branches,
// new tags; deletions and moved tags are not changes.
std::vector<RefChange> ref_changes(const RefMap& before, const RefMap& after);

// The state file of a watcher: <folder>/<kind>-<16 hex digits of the key's SHA-256>.json.
std::filesystem::path state_file_path(const std::filesystem::path& folder, std::string_view kind,
                                      std::string_view key);

// The watcher of one repository folder; runs until the host is gone or the task is cancelled.
boost::asio::awaitable<void> poll_git_refs(std::weak_ptr<AutomationHost> host, std::string repo,
                                           std::filesystem::path state_file,
                                           std::optional<std::chrono::minutes> fetch_interval);

// Starts the watchers the active automations' git triggers ask for and stops the ones no longer
// asked for or whose fetch interval changed. Engine thread.
boost::asio::awaitable<void> setup_git_watchers(AutomationHostPtr host);

// True when the change matches the trigger: its event is asked for; a tag matches an empty tag
// list or one of its patterns; a remote branch only one of the branch patterns; a local branch
// one of the patterns, or an empty list unless it is one of the engine's own run branches
// ("rovedizi/…", whose commits would otherwise fire their own automation again).
bool change_matches(const GitTrigger& trigger, const RefChange& change);

// Fires one run per matching (automation, trigger, change) of the report.
boost::asio::awaitable<void> intake_git_event(AutomationHostPtr host, GitRefsReport report);

}  // namespace rovedizi::automations::triggers
