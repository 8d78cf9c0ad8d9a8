#pragma once

// Moving chats of the earlier sync generation ("s2") onto their chat sync rooms ("chat2").
//
// A chat hosted here whose registry row is not yet at roomGen 2 is armed: a watcher reads the
// open document's version every 500 ms and, after four unchanged reads in a row, seeds the
// chat once: the room gets a first checkpoint of the whole transcript (seqCovered=0), the
// stored snapshot keeps a rollback copy under "<chat>.pre-chat2" and becomes the seed's
// (cursor 0, epoch 2), and the registry row is flipped to roomGen 2. Every check that could
// make the flip unsafe (someone else holds the document, a pending command not yet executed,
// a change since the seed started) runs after the upload and before anything local changes.
//
// Two long-lived tasks of the document host finish the move: the cutover reopen drops open s2
// documents of chats whose row reached roomGen 2 (reopening them here in the chat sync lineage when
// they are hosted here) and arms those still held elsewhere; the migration sweep, every 30 s, arms
// or opens one s2 chat hosted here that it has not tried in the last 600,000 ms.
//
// Engine-thread tasks of the document host's tracker; they hold the host's weak handle and lock
// it for one step at a time.

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "chat_doc/chat_doc.h"
#include "engine/chats/chat_sync/migration_error.h"
#include "engine/chats/dochost/chat_sync_port.h"
#include "engine/chats/dochost/open_chat_doc.h"
#include "store/docs_store.h"

namespace rovedizi::dochost {
class DocHost;
}

namespace rovedizi::chat_sync {

inline constexpr std::chrono::milliseconds kQuietCheck{500};
inline constexpr std::chrono::seconds kSweepPeriod{30};
inline constexpr std::int64_t kSweepRetryMs = 600'000;

// The host's facts of the migration (chat_sync_port.h).
using dochost::ChangeWait;
using dochost::MigrationRow;
using dochost::rollback_key;

// Ids of the document's pending commands, in list order; nothing when the commands cannot be
// read.
std::optional<std::vector<std::string>> pending_command_ids(chat_doc::ChatDoc& doc);
// Whether the processed-command ledger holds every one of `ids` (a failed read counts as not):
// the hosting device has taken up each of those commands. Blocking.
bool ledger_holds_all(store::DocsStore& store, const std::vector<std::string>& ids);

// The quiet test of an armed chat: fed one encoded version per read, it answers true at the
// fourth unchanged read after the last change.
class QuietCounter {
 public:
  bool observe(std::string version);

 private:
  std::optional<std::string> last_;
  std::uint32_t unchanged_ = 0;
};

// The sweep's pick: the first row, in registry order, hosted by `device_id`, below roomGen 2
// and not attempted in the last 600,000 ms (`attempts`: chat id → Unix ms of its last attempt).
std::optional<std::string> pick_sweep_chat(
    const std::vector<MigrationRow>& rows, std::string_view device_id,
    const std::unordered_map<std::string, std::int64_t>& attempts, std::int64_t now_ms);

// The armed chat's watcher; ends without a seed when the document leaves or is flipped.
boost::asio::awaitable<void> await_quiet_then_seed(std::weak_ptr<dochost::DocHost> host,
                                                   std::string chat_id,
                                                   std::weak_ptr<dochost::OpenChatDoc> entry);

// One seed of the chat from its s2 document; logs its outcome and answers why it failed.
// A shutdown during the upload ends it silently, with nothing changed.
boost::asio::awaitable<std::expected<void, MigrationError>> seed_chat_sync_room(
    std::weak_ptr<dochost::DocHost> host, std::string chat_id, chat_doc::ChatDocPtr doc);

// What opening a chat with durable sync work found, as the sync admission takes it.
enum class SyncWorkOpen {
  chat_sync,  // a document of the chat sync lineage: it may have a room
  // An earlier-generation chat hosted here (its document held, or flipped, included): its seed
  // is armed instead.
  seed_armed,
  // An earlier-generation chat another device hosts, its row still below roomGen 2: there is
  // nothing to sync from here, so its wake is done.
  hosted_elsewhere,
  // An earlier-generation document still open (held) of a chat another device hosts whose row
  // has reached roomGen 2: no room until it reopens in the chat sync lineage, and the wake stays
  // for that room.
  moved_elsewhere,
};

// Opens a chat with durable sync work through the host (an open document as it is) and judges
// it; the open's error (ChatUnopened), or that the host is closing (HostClosing), otherwise.
boost::asio::awaitable<std::expected<SyncWorkOpen, MigrationError>> open_for_sync_work(
    std::weak_ptr<dochost::DocHost> host, std::string chat_id);

boost::asio::awaitable<void> reopen_after_cutover(std::weak_ptr<dochost::DocHost> host,
                                                  ChangeWait changed);
boost::asio::awaitable<void> sweep_s2_migration(std::weak_ptr<dochost::DocHost> host);

}  // namespace rovedizi::chat_sync
