/*
 * Remembers, for the life of the process, which chat ids are marked as automation chats; one mutex
 * guards both changes and lookups.
 */
#include "engine/automations/run_chats.h"

#include <mutex>
#include <set>

namespace rovedizi::automations {

namespace {

struct ChatSet {
  std::mutex mutex;
  std::set<std::string> chats;  // guarded by mutex
};

// Built on the first call, which C++ makes thread-safe, and empty at each start.
ChatSet& chat_set() {
  static ChatSet set;
  return set;
}

}  // namespace

void mark_automation_chat(const std::string& chat_id, bool present) {
  auto& set = chat_set();
  std::lock_guard lock(set.mutex);
  if (present) {
    set.chats.insert(chat_id);
  } else {
    set.chats.erase(chat_id);
  }
}

bool is_automation_chat(const std::string& chat_id) {
  auto& set = chat_set();
  std::lock_guard lock(set.mutex);
  return set.chats.contains(chat_id);
}

}  // namespace rovedizi::automations
