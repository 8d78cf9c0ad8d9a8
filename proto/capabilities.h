#pragma once

// The capability ids every device advertises by default, and the refusal texts shown when
// the user's mesh settings forbid agents to start work on another device.

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace rovedizi::proto {

// A fresh list of the 11 default ids, "composer-references-v1" first.
std::vector<std::string> default_capabilities();

// The refusal for starting work on device `target_id` (shown as `target_name`), or none.
// `agents_allowed` and `refusing_device_ids` are the mesh settings' `agents` and `refusing`.
std::optional<std::string> mesh_refusal_message(bool agents_allowed,
                                                std::span<const std::string> refusing_device_ids,
                                                std::string_view target_id,
                                                std::string_view target_name);

}  // namespace rovedizi::proto
