#pragma once

// What the sessions engine fixtures share: the chat row a test chat needs in the registry, and
// (engine_options.h) the engine's options over the agent families, journal, registry and
// scratch folder a fixture made.

#include <filesystem>
#include <mutex>
#include <string>

#include <gtest/gtest.h>

#include "engine/chats/sessions/testing/engine_options.h"

namespace rovedizi::sessions::testing {

// Adds chat `chat_id` of this device ("device-a"), on `kind`, working in `cwd`.
inline void add_chat_row(registry::SharedRegistry& shared, const std::string& chat_id,
                         proto::HarnessKind kind, const std::filesystem::path& cwd) {
  std::lock_guard lock(shared.mutex);
  ASSERT_TRUE(
      registry::create_chat(shared.replica, chat_row_input(chat_id, kind, cwd)).has_value());
}

}  // namespace rovedizi::sessions::testing
