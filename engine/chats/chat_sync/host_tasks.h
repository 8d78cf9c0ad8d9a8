#pragma once

// The migration and salvage tasks as the document host runs them (the host's ChatSyncTasks):
// the core assembly hands them to the host with its edge sync settings.

#include "engine/chats/dochost/chat_sync_port.h"

namespace rovedizi::chat_sync {

// Every task filled in: the cutover reopen and the migration sweep (migration.h), the seed
// watcher and the seed, and the transcript salvage (salvage.h).
dochost::ChatSyncTasks host_tasks();

}  // namespace rovedizi::chat_sync
