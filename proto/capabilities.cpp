/*
 * Supplies the built-in capability ids and decides whether mesh settings forbid agent work on a
 * target device, returning the text to show or nothing when it is allowed.
 */
#include "proto/capabilities.h"

namespace rovedizi::proto {

std::vector<std::string> default_capabilities() {
  return {
      "composer-references-v1",
      "message-queue-v1",
      "message-queue-actions-v1",
      "message-queue-attachments-v1",
      "message-queue-clean-attachment-text-v1",
      "message-queue-edit-lease-v1",
      "harness-updates-v1",
      "projectless-scratch-v1",
      "sidebar-section-order-v1",
      "provider-switch-v1",
      "voice-client-media-v1",
  };
}

std::optional<std::string> mesh_refusal_message(bool agents_allowed,
                                                std::span<const std::string> refusing_device_ids,
                                                std::string_view target_id,
                                                std::string_view target_name) {
  // Tested before the device list, so the global switch wins and its message names no device.
  if (!agents_allowed) {
    return "Agents can't start work on your other devices: Mesh is off in Settings → Devices.";
  }
  for (const auto& id : refusing_device_ids) {
    // Matching is byte for byte on the id; the name only goes into the message.
    if (id == target_id) {
      return std::string(target_name) +
             " doesn't take work from agents on other devices (Settings → Devices → Mesh).";
    }
  }
  return std::nullopt;
}

}  // namespace rovedizi::proto
