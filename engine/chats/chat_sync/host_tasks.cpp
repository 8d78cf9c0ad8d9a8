#include "engine/chats/chat_sync/host_tasks.h"

#include <utility>

#include "engine/chats/chat_sync/migration.h"
#include "engine/chats/chat_sync/salvage.h"

namespace rovedizi::chat_sync {

namespace asio = boost::asio;

namespace {

// A seed as a task: it logs its own outcome, so its failure ends here.
asio::awaitable<void> seed_task(std::weak_ptr<dochost::DocHost> host, std::string chat_id,
                                chat_doc::ChatDocPtr doc) {
  auto seeding = seed_chat_sync_room(std::move(host), std::move(chat_id), std::move(doc));
  (void)co_await std::move(seeding);
}

}  // namespace

dochost::ChatSyncTasks host_tasks() {
  dochost::ChatSyncTasks tasks;
  tasks.reopen_after_cutover = reopen_after_cutover;
  tasks.migration_sweep = sweep_s2_migration;
  tasks.seed_when_quiet = await_quiet_then_seed;
  tasks.seed = seed_task;
  tasks.salvage = run_transcript_salvage;
  return tasks;
}

}  // namespace rovedizi::chat_sync
