// What the core trims once at each start, so that nothing of a chat grows for ever: the
// processed-command ledger keeps its rows for 30 days (a command lives 24 hours unless it says
// otherwise, so an older row guards nothing; each new row trims it again while the engine
// runs), and the run journal files of chats the registry holds as deleted are removed.
//
// Blocking (SQLite and file work): run on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>

#include "engine/chats/dochost/processed_ledger.h"
#include "registry/registry.h"
#include "store/docs_store.h"

namespace rovedizi::engine {

using dochost::kLedgerRetentionMs;
using dochost::prune_processed_ledger;

// Removes the journal, its stop, shutdown and resume markers of every chat the registry holds
// as deleted; the number of files removed. Live chats and chats the registry does not know are
// left alone.
std::uint64_t remove_deleted_chat_journals(const std::filesystem::path& journals,
                                           registry::SharedRegistry& shared);

}  // namespace rovedizi::engine
