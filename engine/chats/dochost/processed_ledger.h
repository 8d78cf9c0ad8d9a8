// The processed-command ledger's bound: a command lives 24 hours unless it says otherwise, so a
// row older than 30 days guards nothing and is deleted. The core trims the ledger at each start,
// and every new row trims it again, so it stays bounded in an engine that runs for months.
//
// Blocking (SQLite): run on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "chat_doc/session_command.h"
#include "store/docs_store.h"

namespace rovedizi::dochost {

inline constexpr std::int64_t kLedgerRetentionMs = 30LL * 86'400'000;

// Deletes the ledger rows recorded before now_ms − kLedgerRetentionMs; the number deleted.
std::expected<std::uint64_t, store::StoreError> prune_processed_ledger(store::DocsStore& store,
                                                                       std::int64_t now_ms);

// Records the command in the ledger at now_ms (true when this call added the row: the claim),
// then deletes the rows past retention. A failed trim is logged and does not fail the claim.
store::StoreResult<bool> record_processed(store::DocsStore& store, std::string_view command_id,
                                          std::int64_t now_ms);

// Records the command's outcome on its ledger row, replacing any there; true when the row was
// there.
store::StoreResult<bool> record_outcome(store::DocsStore& store, std::string_view command_id,
                                        chat_doc::SessionCommandStatus status,
                                        const std::optional<std::string>& resolution);

}  // namespace rovedizi::dochost
