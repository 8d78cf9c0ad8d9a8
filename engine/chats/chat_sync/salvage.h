#pragma once

// Transcript salvage into the chat sync lineage. A chat moved onto chat sync whose live
// document has an empty transcript while its rollback copy ("<chat>.pre-chat2", or its own
// snapshot still of the earlier generation) holds messages gets those messages back, but only
// once its room has settled with the edge server, so history the room holds is not doubled.
//
// One background task of the document host: 5 s after start it tries every chat hosted here at
// roomGen 2 or more that has a non-empty run journal; a failed try becomes a "recovery" job,
// and every 30 s the task retries the next recovery job (one per period, in chat id order).

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/chats/chat_sync/migration.h"

namespace rovedizi::dochost {
class DocHost;
}

namespace rovedizi::chat_sync {

inline constexpr std::string_view kRecoveryJob = "recovery";
inline constexpr std::chrono::seconds kSalvageDelay{5};
inline constexpr std::chrono::seconds kRecoveryPeriod{30};
inline constexpr std::chrono::milliseconds kConvergenceDeadline{90'000};

// The start-up candidates, in row order: rows hosted by `device_id` at roomGen 2 or more whose
// run journal (`run_journal::journal_path` in `journals`) exists and is not empty.
std::vector<std::string> salvage_candidates(const std::vector<MigrationRow>& rows,
                                            std::string_view device_id,
                                            const std::filesystem::path& journals);

// One chat's salvage; success when it copied the messages or found nothing to do. With edge
// settings it waits up to `convergence` for the chat's room to settle, else fails NotConverged.
boost::asio::awaitable<std::expected<void, MigrationError>> salvage_transcript(
    std::weak_ptr<dochost::DocHost> host, std::string chat_id,
    std::chrono::milliseconds convergence = kConvergenceDeadline);

boost::asio::awaitable<void> run_transcript_salvage(std::weak_ptr<dochost::DocHost> host,
                                                    std::filesystem::path journals);

}  // namespace rovedizi::chat_sync
