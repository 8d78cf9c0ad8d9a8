#pragma once

// The chats automation runs are driving right now, for the whole process: the sessions engine
// asks before it starts an agent (such agents get ROVEDIZI_AUTOMATION_RUN=1) and the run-tools
// method serves only these chats. Not persisted: the store's opening fills it again.
// Thread-safe.

#include <string>

namespace rovedizi::automations {

void mark_automation_chat(const std::string& chat_id, bool present);
bool is_automation_chat(const std::string& chat_id);

}  // namespace rovedizi::automations
