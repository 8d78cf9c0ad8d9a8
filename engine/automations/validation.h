#pragma once

// The one validation every definition passes before it is saved or proposed: tools, name,
// project, prompt, triggers, the chat of a message_chat action, the sandbox of agents that
// cannot sandbox themselves, policy limits, quiet hours and preflight. The first failure is the
// user's message, unprefixed. Blocking (it may read the prompt file): call it on the pool.

#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "engine/automations/automation.h"

namespace rovedizi::automations {

// A project of this device, as the host's project lookup gives it.
struct ProjectInfo {
  std::string id;
  std::string name;                       // the display name
  std::string folder;                     // absolute
  std::optional<std::string> githubRepo;  // "owner/name"
  bool operator==(const ProjectInfo&) const = default;
};

struct ChatInfo {
  std::optional<std::string> folder;
  bool archived = false;
  std::optional<std::string> branch;
};

struct ValidationLookups {
  std::function<std::optional<ProjectInfo>(const std::string&)> project_of;
  std::function<std::optional<ChatInfo>(const std::string&)> chat_info;
};

// Trims the automation's name and each tool's name in place; nothing else is rewritten.
std::expected<void, std::string> validate_automation(Automation& automation, Instant now,
                                                     const ValidationLookups& lookups);
std::expected<void, std::string> validate_schedule(const ScheduleTrigger& trigger, Instant now);
std::expected<void, std::string> validate_filter(const proto::Filter& filter);

}  // namespace rovedizi::automations
