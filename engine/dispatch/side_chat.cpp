/*
 * Creates a side chat by copying a conversation's finished part into a new document and then
 * adding a registry row for it. The handler first settles the refusals from the registry, then
 * reads the source document, fills and stores the target document, and only then writes, announces
 * and saves the row. That order means a listed side chat already has its stored history. A
 * repeated call finds the row and skips the copying, but still waits for a save before it answers.
 */
#include "engine/dispatch/side_chat.h"

#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "chat_doc/transcript_read.h"
#include "engine/chats/dochost/chat_edits.h"
#include "engine/wire/rpc_types/chat_results.h"
#include "engine/wire/rpc_types/write_result.h"
#include "registry/chat_rows.h"
#include "registry/chats.h"
#include "store/fault_points.h"
#include "util/time.h"
#include "util/utf8.h"

namespace rovedizi::dispatch {

namespace asio = boost::asio;
using chat_doc::SessionMessageEntry;

namespace {

// The marker's id is derived from the new chat's id, so chat "side" gets the entry "fork:side".
constexpr std::string_view kForkPrefix = "fork:";

Reply refuse_fork(SideChatError error) {
  return std::unexpected(engine::EngineError::from(error));
}

Reply chat_reply(const registry::Chat& chat) {
  auto written = rpc_types::write_result(rpc_types::chat_result(chat));
  if (!written) return std::unexpected(engine::EngineError::from(written.error()));
  return rpc_types::result_value(*written);
}

// The source entries up to and including the last completed response; nothing without one.
std::optional<std::vector<SessionMessageEntry>> copied_history(
    std::vector<SessionMessageEntry> all) {
  // The test runs before the decrement, so the unsigned index never wraps and an empty history
  // skips the loop. With u1, a1 (complete), u2, a2 (streaming), the scan from the end stops at
  // index 1 and the resize to 2 keeps u1 and a1.
  for (std::size_t i = all.size(); i-- > 0;) {
    if (all[i].role == chat_doc::EntryRole::Assistant &&
        all[i].status == chat_doc::EntryStatus::Complete) {
      all.resize(i + 1);
      return all;
    }
  }
  return std::nullopt;
}

SessionMessageEntry fork_marker(const std::string& chat_id, const registry::Chat& source,
                                const std::string& device_id) {
  // A title that is set wins even when it is empty; the preview is used only when no title exists.
  std::string title =
      source.title ? *source.title : source.last_message_preview.value_or("New session");
  SessionMessageEntry marker;
  marker.id = std::string(kForkPrefix) + chat_id;
  marker.role = chat_doc::EntryRole::System;
  marker.status = chat_doc::EntryStatus::Complete;
  marker.created_at = util::now_unix_ms();
  marker.device_id = device_id;
  // The part repeats the marker's id, so the id has to be assigned before this line.
  marker.parts.push_back(
      chat_doc::MessagePart{chat_doc::MessagePart::Fork{marker.id, source.id, std::move(title)}});
  return marker;
}

// Works on its own copy of the source row: fields not touched here, such as the device, cwd and
// harness, carry over. The session id and session cwd are cleared because they belong to the
// source's session, which the side chat must not point at.
registry::Chat side_chat_row(registry::Chat row, const std::string& chat_id,
                             const std::string& parent) {
  row.id = chat_id;
  row.parent_chat_id = parent;
  row.title.reset();
  row.last_message_preview.reset();
  row.last_message_at.reset();
  row.last_seen_at.reset();
  row.harness_session_id.reset();
  row.harness_session_cwd.reset();
  row.archived = false;
  row.created_at = registry::time_from_millis(util::now_unix_ms());
  row.room_gen = 2;
  return row;
}

}  // namespace

std::string to_string(SideChatError error) {
  switch (error) {
    case SideChatError::SourceGone:
      return "Source chat no longer exists";
    case SideChatError::NotOnSourceDevice:
      return "Fork must be created on the source device";
    case SideChatError::ChatIdTaken:
      return "Chat id already exists";
    case SideChatError::NoCompletedResponse:
      return "Wait for a completed response before starting a side chat";
  }
  return "side chat refused";
}

asio::awaitable<Reply> handle_fork_side_chat(dochost::DocHost& host,
                                             registry::RegistryHandle registry,
                                             rpc_types::ForkParams params) {
  // A blank parent counts as absent, so "   " makes the source itself the parent.
  const std::string parent = params.parentChatId && !util::is_blank(*params.parentChatId)
                                 ? *params.parentChatId
                                 : params.sourceChatId;
  // Two levels are told apart here: an error means the row exists but does not read, an empty
  // optional means there is no row.
  auto found = registry::find_chat_row(registry, params.sourceChatId);
  if (!found)
    co_return std::unexpected(engine::EngineError::doc(crdt::DocError::json(found.error())));
  // Refers into `found`, which lives in the coroutine's frame and so stays valid across the waits
  // below.
  const std::optional<registry::Chat>& source = *found;
  if (!source) co_return refuse_fork(SideChatError::SourceGone);
  if (source->device_id != host.device_id()) {
    co_return refuse_fork(SideChatError::NotOnSourceDevice);
  }
  // A row of the new id that does not read here is some chat's all the same: it is never
  // overwritten by the side chat.
  auto taken = registry::find_chat_row(registry, params.chatId);
  if (!taken)
    co_return std::unexpected(engine::EngineError::doc(crdt::DocError::json(taken.error())));
  // The answer promises the side chat: its row is on disk before it goes out, also when a
  // retry or a concurrent fork of the same side chat finds the row already written.
  auto persist_row = [&registry]() -> asio::awaitable<std::expected<void, engine::EngineError>> {
    // A handle without a persist function has nothing to wait for, which counts as saved.
    if (!registry.persist) co_return std::expected<void, engine::EngineError>{};
    auto saving = registry.persist();
    auto saved = co_await std::move(saving);
    if (!saved) co_return std::unexpected(engine::EngineError::from(std::move(saved.error())));
    co_return std::expected<void, engine::EngineError>{};
  };
  if (const std::optional<registry::Chat>& existing = *taken) {
    // The parent tells a repeat from a clash: a row with the same parent is answered again without
    // touching its document, and one with another parent or none is refused.
    if (existing->parent_chat_id != parent) co_return refuse_fork(SideChatError::ChatIdTaken);
    const registry::Chat answered = *existing;
    auto saving = persist_row();
    if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(saved.error());
    co_return chat_reply(answered);
  }

  // From here on the side chat has no row yet. Each failure before the upsert returns without one,
  // so a retry goes through the copying path again.
  auto source_doc = co_await host.get_chat_doc(params.sourceChatId);
  if (!source_doc) co_return std::unexpected(source_doc.error());
  auto source_entries = chat_doc::schema::read_messages(*(*source_doc)->doc);
  if (!source_entries) co_return std::unexpected(engine::EngineError::doc(source_entries.error()));
  auto history = copied_history(std::move(*source_entries));
  if (!history) co_return refuse_fork(SideChatError::NoCompletedResponse);
  const registry::Chat row = side_chat_row(*source, params.chatId, parent);

  auto target = co_await host.get_chat_doc(params.chatId);
  if (!target) co_return std::unexpected(target.error());
  auto copied = dochost::append_forked_history(
      **target, std::move(*history), fork_marker(params.chatId, *source, host.device_id()));
  if (!copied) co_return std::unexpected(engine::EngineError::doc(copied.error()));
  // The side chat is answered only once its document is stored.
  auto storing = host.store_doc_snapshot(*target);
  auto stored = co_await std::move(storing);
  if (!stored) co_return std::unexpected(std::move(stored.error()));
  {
    // The lock covers only the write and ends with this block. A mutex held across the co_await of
    // the save could block other users of the registry or be released on another thread.
    std::lock_guard lock(registry.shared->mutex);
    if (auto written = registry::upsert_chat(registry.shared->replica, row); !written) {
      co_return std::unexpected(engine::EngineError::doc(written.error()));
    }
  }
  // The row is announced before it is saved, so listeners may hear of a side chat whose save then
  // fails; the retry finds that row in memory and saves again.
  registry.announce();
  auto saving = persist_row();
  if (auto saved = co_await std::move(saving); !saved) co_return std::unexpected(saved.error());
  store::kill_point("side-chat-answered");
  co_return chat_reply(row);
}

}  // namespace rovedizi::dispatch
